# Cross build for the 32-bit ARM board (Debian armhf, little-endian) with
# Debian's gcc-arm-linux-gnueabihf / g++-arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Unit tests built for the target run under qemu-arm-static.
find_program(QB_QEMU_ARM qemu-arm-static)
if(QB_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QB_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
endif()
# Header-only libraries (nlohmann-json for the front end) keep their CMake
# files in the architecture-independent /usr/share; they serve the target
# build as they are. toml++ is used through its header alone.
if(NOT nlohmann_json_DIR AND EXISTS /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake)
  set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH "CMake files of the header-only nlohmann-json" FORCE)
endif()
