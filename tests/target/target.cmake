# Cross build of the test suite: Debian's GoogleTest package holds host
# libraries only, so GoogleTest is built from its sources for the target.
# Only unit tests are built, and they run under the emulator
# (CMAKE_CROSSCOMPILING_EMULATOR, qemu-arm-static): tests that start other
# target programs would need the emulator registered with the kernel, so
# they stay with the host build.
set(QB_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built for the target")
if(NOT EXISTS ${QB_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${QB_GOOGLETEST_SOURCE} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${QB_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
  if(TARGET ${lib} AND NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# The unit tests that run on the target. Each is a qb_test() binary of its
# area; the others are skipped in this build. Death tests re-execute the
# test binary, and whole-program tests start target programs: both need the
# emulator registered with the kernel, so they are filtered out.
set(QB_TARGET_TESTS
  common_test        # result lines and console prefixes
  script_test        # configuration image reader and writer
  modem_test         # AT answers and the AT channel on a pty
  iio_unit_test      # scan record decoding and formatting
  input_unit_test    # the 16-byte event record, member tables, sysfs writes
)
set(QB_TARGET_FILTER "-*DeathTest*")
set(QB_TARGET_FILTER_script_test "-*DeathTest*:Quillscript.*")
set(QB_TARGET_FILTER_modem_test "AtAnswer.*:AtChannelTest.*")
