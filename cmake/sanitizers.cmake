# Exceptions to the sanitizer build, each for exactly the files that need it.

# clang 14 cannot emit the -fsanitize=function prologue data for coroutines:
# the split coroutine bodies land in other sections and the assembler stops
# with "Cannot represent a difference across sections". That one check is
# switched off in every translation unit that defines a coroutine, either
# itself or through an inline coroutine of a project header it includes
# (collectors/base.h, the test fakes) or through Asio's co_spawn, whose
# header defines one; every other check stays on there, and every check stays
# on everywhere else.
# TRUE in out_var when the file defines a coroutine itself, includes
# co_spawn, or includes one of the headers named in marked_headers.
function(dorvane_defines_coroutine file marked_headers out_var)
  file(READ ${file} text)
  if(text MATCHES "co_(await|return|yield)" OR text MATCHES "#include <boost/asio/co_spawn.hpp>")
    set(${out_var} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(name ${marked_headers})
    string(FIND "${text}" "#include \"${name}\"" at)
    if(NOT at EQUAL -1)
      set(${out_var} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out_var} FALSE PARENT_SCOPE)
endfunction()

function(dorvane_files_defining_coroutines out_var)
  set(roots src tools tests fuzz)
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
      # The tests' shared helpers are included by their bare names.
      string(REGEX REPLACE "^support/" "" include_name ${include_name})
      if(include_name IN_LIST marked)
        continue()
      endif()
      dorvane_defines_coroutine(${header} "${marked}" defines)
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
      dorvane_defines_coroutine(${source} "${marked}" defines)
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
