# Toolchain for arm64 Linux with Debian's cross compiler, run through the
# user-mode emulator (scripts/test-arm64.sh drives it):
#
#   apt-get install g++-aarch64-linux-gnu qemu-user-static
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/linux-arm64.cmake -DORVIK_BUILD_TOOLS=OFF \
#     -DGTest_ROOT=<googletest built with this toolchain>
#   cmake --build build-arm64 && ctest --test-dir build-arm64
#
# Debian's cross compiler searches the multiarch directories (/usr/include,
# /usr/lib/aarch64-linux-gnu), so arm64 libraries installed as foreign-
# architecture packages (libvulkan-dev:arm64) are found without a separate
# sysroot. CMake derives CMAKE_LIBRARY_ARCHITECTURE=aarch64-linux-gnu from the
# compiler and so never picks up the host's /usr/lib/x86_64-linux-gnu.
#
# Programs built here run on the host through CMAKE_CROSSCOMPILING_EMULATOR:
# CTest prefixes it to every test command, gtest_discover_tests lists tests
# through it, and the program tests pass it on to the binaries they start.
#
# The emulated dynamic loader and the C library it loads must come from the
# same glibc build: the cross loader with the foreign-architecture libc.so.6
# (which the host's ld.so.cache lists once libc6:arm64 is installed) hangs in
# the first pthread_create. So where Debian's arm64 C library is installed as
# a foreign-architecture package (libc6:arm64, with libstdc++6:arm64; the
# arm64 Vulkan packages pull both in), /lib/ld-linux-aarch64.so.1 exists and
# the emulator runs programs as they are, finding everything in the multiarch
# directories; otherwise -L takes the loader and the C and C++ runtimes from
# the cross compiler's copy in /usr/aarch64-linux-gnu. Set
# -DORVIK_ARM64_SYSROOT=<dir> to choose, or to "" for no prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ORVIK_ARM64_TRIPLE aarch64-linux-gnu CACHE STRING "Prefix of the cross tools (<triple>-gcc)")
set(CMAKE_C_COMPILER ${ORVIK_ARM64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORVIK_ARM64_TRIPLE}-g++)

find_program(ORVIK_ARM64_EMULATOR NAMES qemu-aarch64-static qemu-aarch64
             DOC "User-mode emulator that runs arm64 programs on the host")
# Decided at every configure (not cached), so that installing libc6:arm64
# later switches an existing build directory over.
if(DEFINED ORVIK_ARM64_SYSROOT)
  set(_orvik_arm64_sysroot "${ORVIK_ARM64_SYSROOT}")
elseif(EXISTS /lib/ld-linux-aarch64.so.1)
  set(_orvik_arm64_sysroot "")
else()
  set(_orvik_arm64_sysroot /usr/${ORVIK_ARM64_TRIPLE})
endif()
if(ORVIK_ARM64_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVIK_ARM64_EMULATOR})
  if(_orvik_arm64_sysroot)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L ${_orvik_arm64_sysroot})
  endif()
else()
  message(WARNING "linux-arm64.cmake: no qemu-aarch64(-static) on PATH; the build works, "
                  "its tests cannot run (apt-get install qemu-user-static)")
endif()
