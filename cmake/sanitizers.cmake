# Exceptions to the sanitizer build, each for exactly the files that need it.

# clang 14 cannot emit the -fsanitize=function prologue data for coroutines:
# the split coroutine bodies land in other sections and the assembler stops
# with "Cannot represent a difference across sections". That one check is
# switched off in every translation unit that defines a coroutine, either
# itself or through an inline coroutine of a project header it includes
# (collectors/base.h, the test fakes); every other check stays on there, and
# every check stays on everywhere else.
function(dorvane_files_defining_coroutines out_var)
  set(roots src tools tests fuzz)
  set(pattern "co_(await|return|yield)")
  set(headers)
  foreach(root ${roots})
    file(GLOB_RECURSE found ${PROJECT_SOURCE_DIR}/${root}/*.h)
    list(APPEND headers ${found})
  endforeach()

  # Include names ("collectors/base.h", "fake_connection.h") of headers that
  # define a coroutine or include one that does, to a fixed point.
  set(marked)
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    foreach(header ${headers})
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${header})
      string(FIND ${relative} "/" slash)  # the root folder is not part of the name
      math(EXPR slash "${slash} + 1")
      string(SUBSTRING ${relative} ${slash} -1 include_name)
      if(include_name IN_LIST marked)
        continue()
      endif()
      file(READ ${header} text)
      set(defines FALSE)
      if(text MATCHES "${pattern}")
        set(defines TRUE)
      else()
        foreach(name ${marked})
          string(FIND "${text}" "#include \"${name}\"" at)
          if(NOT at EQUAL -1)
            set(defines TRUE)
            break()
          endif()
        endforeach()
      endif()
      if(defines)
        list(APPEND marked ${include_name})
        set(changed TRUE)
      endif()
    endforeach()
  endwhile()

  set(sources)
  foreach(root ${roots})
    file(GLOB_RECURSE found ${PROJECT_SOURCE_DIR}/${root}/*.cpp)
    foreach(source ${found})
      file(READ ${source} text)
      set(defines FALSE)
      if(text MATCHES "${pattern}")
        set(defines TRUE)
      else()
        foreach(name ${marked})
          string(FIND "${text}" "#include \"${name}\"" at)
          if(NOT at EQUAL -1)
            set(defines TRUE)
            break()
          endif()
        endforeach()
      endif()
      if(defines)
        list(APPEND sources ${source})
      endif()
    endforeach()
  endforeach()
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

# Called once every target is defined: source properties belong to the
# directories whose targets compile the files.
function(dorvane_sanitizer_exceptions)
  set(directories ${PROJECT_SOURCE_DIR})
  foreach(dir tools tests fuzz)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      list(APPEND directories ${PROJECT_SOURCE_DIR}/${dir})
    endif()
  endforeach()
  dorvane_files_defining_coroutines(coroutine_sources)
  set_source_files_properties(${coroutine_sources} DIRECTORY ${directories}
                              PROPERTIES COMPILE_OPTIONS -fno-sanitize=function)

  # RapidJSON 1.1.0 (internal/stack.h) advances its stack pointer while the
  # stack is still null at the start of every parse ("applying non-zero
  # offset to null pointer"); the pointer is never read. Only json.cpp
  # includes RapidJSON, and only the pointer-overflow check is off there.
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/core/json.cpp APPEND PROPERTY COMPILE_OPTIONS
               -fno-sanitize=pointer-overflow)
endfunction()
