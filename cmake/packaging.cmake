# Packages: a tarball and a Debian package holding what `cmake --install`
# installs (the programs in <prefix>/bin, the examples in
# <prefix>/share/quillbench/examples, quillbench(1) in
# <prefix>/share/man/man1). The example plan names no `bin`: quillbench
# finds the programs beside itself, wherever the package went.
#
#   cmake --build build/armhf --target package       # or: cd build/armhf && cpack
#   cmake --install build/armhf --prefix /opt/quillbench
#
# The Debian package installs below /usr unless CPACK_PACKAGING_INSTALL_PREFIX
# says otherwise (-DCPACK_PACKAGING_INSTALL_PREFIX=/opt/quillbench).

install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quillbench/examples
        USE_SOURCE_PERMISSIONS)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/docs/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# Debian's name for the target architecture.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(qb_deb_arch armhf)
else()
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE qb_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE qb_dpkg_result)
  if(NOT qb_dpkg_result EQUAL 0 OR qb_deb_arch STREQUAL "")
    set(qb_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()

set(CPACK_PACKAGE_NAME quillbench)
set(CPACK_PACKAGE_VENDOR "quillbench")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Board-test programs: launcher, modem, sensor and storage testers")
set(CPACK_PACKAGE_CONTACT "quillbench maintainers <quillbench@localhost>")
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME quillbench-${PROJECT_VERSION}-${qb_deb_arch})
if(QB_STATIC)
  string(APPEND CPACK_PACKAGE_FILE_NAME "-static")
endif()

if(NOT DEFINED CPACK_PACKAGING_INSTALL_PREFIX)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${qb_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps cannot look into a cross build, so the dependencies of the
# dynamically linked programs are stated here; a host build asks it, so
# that every library the programs link is a dependency of its package.
if(CMAKE_CROSSCOMPILING)
  if(NOT QB_STATIC)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# Two packages on a host: quillbench (the programs, run, check, demo,
# report) and quillbench-line (the store, the station and its service,
# the MES link), which needs quillbench of the same version. The board's build has the
# first only, as it always had.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL board)
if(TARGET qb_store OR TARGET qb_station OR TARGET qb_mes)
  list(APPEND CPACK_COMPONENTS_ALL line)
endif()
set(CPACK_DEBIAN_BOARD_PACKAGE_NAME quillbench)
set(CPACK_DEBIAN_LINE_PACKAGE_NAME quillbench-line)
set(CPACK_COMPONENT_LINE_DESCRIPTION "quillbench for a factory line: the results store, the station and its service, the MES link")
set(CPACK_DEBIAN_LINE_PACKAGE_DEPENDS "quillbench (= ${PROJECT_VERSION}), adduser")
set(CPACK_DEBIAN_LINE_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/service/postinst)
# The tarball stays one, with everything the build made.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)

# The tarball holds bin/ and share/ at its top, to unpack under any prefix.
set(qb_cpack_options ${CMAKE_CURRENT_BINARY_DIR}/quillbench-cpack-options.cmake)
file(WRITE ${qb_cpack_options} [=[
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
endif()
]=])
set(CPACK_PROJECT_CONFIG_FILE ${qb_cpack_options})

include(CPack)
