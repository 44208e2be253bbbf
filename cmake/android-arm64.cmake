# Toolchain wrapper for Android arm64 (vulkan_route_probe on a device):
#
#   cmake -S . -B build-android -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/android-arm64.cmake \
#     -DANDROID_NDK=/path/to/android-ndk -DORVIK_BUILD_TESTS=OFF -DORVIK_BUILD_TOOLS=OFF
#   cmake --build build-android --target vulkan_route_probe
#   cmake --install build-android --prefix build-android/out
#   adb push build-android/out/bin /data/local/tmp/orvik
#   adb shell /data/local/tmp/orvik/vulkan_route_probe
#
# The probe finds the tensor layer (libggml-base.so, libggml-cpu.so,
# libggml-vulkan.so) through its run path $ORIGIN/lib, so bin/ and bin/lib/
# travel together. The NDK provides libvulkan.so and the Vulkan headers in its
# sysroot and glslc under shader-tools/; pass -DORVIK_GLSLC=<ndk>/shader-tools/
# <host>/glslc when it is not on PATH. ANDROID_PLATFORM defaults to android-28
# (Vulkan 1.1 loader; the device driver must offer Vulkan 1.2).
if(NOT ANDROID_NDK)
  if(DEFINED ENV{ANDROID_NDK_HOME})
    set(ANDROID_NDK $ENV{ANDROID_NDK_HOME})
  elseif(DEFINED ENV{ANDROID_NDK_ROOT})
    set(ANDROID_NDK $ENV{ANDROID_NDK_ROOT})
  else()
    message(FATAL_ERROR "android-arm64.cmake: set ANDROID_NDK (or ANDROID_NDK_HOME) to the NDK directory")
  endif()
endif()
set(ANDROID_ABI arm64-v8a CACHE STRING "Android ABI")
set(ANDROID_PLATFORM android-28 CACHE STRING "Android API level")
set(ANDROID_STL c++_static CACHE STRING "C++ runtime")
include(${ANDROID_NDK}/build/cmake/android.toolchain.cmake)
# CMake reads this file again in every try_compile project (the compiler
# checks), where only the variables named here are set: without ANDROID_NDK
# there, a directory given as -DANDROID_NDK would be missing. Appended after
# the NDK's file, which sets the list itself.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ANDROID_NDK)
