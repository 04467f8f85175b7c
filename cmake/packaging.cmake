# Installation layout and the Debian package.
#
#   cmake --install build              the agent and its system files in their places
#   cpack --config build/CPackConfig.cmake -G DEB
#                                      build/dorvane-agent_<version>_<arch>.deb
#
# The executable goes to /usr/bin through the top-level install rule (the
# default prefix here is /usr), the systemd unit to /lib/systemd/system, the
# update helper to /usr/sbin, the sudoers drop-in to /etc/sudoers.d, the
# manual page, the bash completion, the example configuration and the Grafana
# dashboard under /usr/share. The maintainer scripts in packaging/deb create
# the service account, its directories and the compatibility link for the
# default helper path.

get_filename_component(_dorvane_root "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
set(DORVANE_PACKAGING_DIR "${_dorvane_root}/packaging" CACHE PATH
    "Directory holding the systemd unit, the update helper, the sudoers drop-in, the manual page, bash-completion/, examples/, grafana/ and deb/ (maintainer scripts)")
set(DORVANE_PACKAGE_MAINTAINER "Dorvane agent maintainers <agent-maintainers@dorvane.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

# An operator's `cmake --install` puts the agent where the package would.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()

install(FILES "${DORVANE_PACKAGING_DIR}/dorvane-agent.service" DESTINATION /lib/systemd/system)
install(PROGRAMS "${DORVANE_PACKAGING_DIR}/dorvane-update-helper" DESTINATION sbin)
# sudo ignores a drop-in that others can write; Debian ships them read-only, 0440.
install(FILES "${DORVANE_PACKAGING_DIR}/sudoers.d/dorvane-agent" DESTINATION /etc/sudoers.d
        PERMISSIONS OWNER_READ GROUP_READ)

# The manual page, compressed as Debian installs manual pages. It is made
# when the build is configured (an edit of the source configures again), so
# that cpack finds it without a build step; -n keeps the source's name and
# time out of the archive, so equal sources give equal files.
find_program(DORVANE_GZIP gzip REQUIRED)
set(_dorvane_man_source "${DORVANE_PACKAGING_DIR}/dorvane-agent.1")
set(_dorvane_man_page "${CMAKE_CURRENT_BINARY_DIR}/man/dorvane-agent.1")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_dorvane_man_source}")
file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/man")
execute_process(COMMAND "${DORVANE_GZIP}" -9 -n -c "${_dorvane_man_source}"
                OUTPUT_FILE "${_dorvane_man_page}.gz"
                RESULT_VARIABLE _dorvane_gzip_status)
if(NOT _dorvane_gzip_status EQUAL 0)
  message(FATAL_ERROR "could not compress ${_dorvane_man_source}: ${_dorvane_gzip_status}")
endif()
install(FILES "${_dorvane_man_page}.gz" DESTINATION share/man/man1)
install(FILES "${DORVANE_PACKAGING_DIR}/bash-completion/dorvane-agent" DESTINATION share/bash-completion/completions)
install(FILES "${DORVANE_PACKAGING_DIR}/examples/agent.yaml" DESTINATION share/doc/dorvane-agent/examples)
install(FILES "${DORVANE_PACKAGING_DIR}/grafana/dorvane-agent.json" DESTINATION share/dorvane-agent/grafana)

# dpkg keeps an operator's edits of the drop-in across upgrades only when it
# is listed as a conffile.
set(_dorvane_conffiles "${CMAKE_CURRENT_BINARY_DIR}/deb/conffiles")
file(WRITE "${_dorvane_conffiles}" "/etc/sudoers.d/dorvane-agent\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorvane-agent)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR Dorvane)
set(CPACK_PACKAGE_CONTACT "${DORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitoring agent for Linux GPU servers")
# The summary is the Description field's first line; CPack indents each line of the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Samples CPU, memory, operating-system identity, disks, network interfaces
and NVIDIA GPUs, keeps the samples in a local SQLite queue and streams them
over an authenticated WebSocket to a Dorvane backend. Runs as the systemd
service dorvane-agent under the system user dorvane.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS sudo)
find_program(DORVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DORVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the shared libraries' packages join Depends
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${DORVANE_PACKAGING_DIR}/deb/postinst"
    "${DORVANE_PACKAGING_DIR}/deb/prerm"
    "${DORVANE_PACKAGING_DIR}/deb/postrm"
    "${_dorvane_conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Absolute destinations (/lib, /etc) land inside the package only through
# DESTDIR; the prefix inside it is /usr whatever CMAKE_INSTALL_PREFIX says.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
