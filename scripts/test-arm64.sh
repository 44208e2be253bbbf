#!/usr/bin/env bash
# The arm64 stage: cross-builds the project and its tests for arm64 Linux with
# Debian's cross compiler (cmake/linux-arm64.cmake) and runs the suite under
# the user-mode emulator, the Vulkan tests on the arm64 build of Mesa's
# software driver. The tools are not built.
#
#   scripts/test-arm64.sh [BUILD_DIR]      (default: build-arm64)
#
# Installs what is missing: the cross compiler, qemu-user-static, the
# googletest sources, and (unless ORVIK_ARM64_VULKAN=0) Debian's arm64 Vulkan
# loader, lavapipe and validation layer as foreign-architecture packages.
# googletest is built for arm64 once, inside the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-arm64}
jobs=${ORVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}
vulkan=${ORVIK_ARM64_VULKAN:-1}
triple=aarch64-linux-gnu

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
else
  SUDO=(sudo)
fi

arm64_packages=()
if [ "$vulkan" != 0 ]; then
  # The arm64 packages sit beside the host's (multiarch). Adding the
  # architecture makes apt fetch arm64 indexes as well; if that fails, the
  # architecture is taken out again so that the host's own installs keep
  # working, and the stage stops.
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "[test-arm64] adding the arm64 package architecture"
    "${SUDO[@]}" dpkg --add-architecture arm64
    if ! "${SUDO[@]}" apt-get update -qq; then
      "${SUDO[@]}" dpkg --remove-architecture arm64
      echo "[test-arm64] apt-get update failed with arm64 added; architecture removed again" >&2
      echo "[test-arm64] (ORVIK_ARM64_VULKAN=0 runs the stage without the arm64 Vulkan packages)" >&2
      exit 1
    fi
  fi
  arm64_packages=(libvulkan-dev:arm64 mesa-vulkan-drivers:arm64 vulkan-validationlayers:arm64
                  libstdc++6:arm64)
fi
"$root/scripts/install-deps.sh" "g++-$triple" qemu-user-static googletest "${arm64_packages[@]}"

toolchain=$root/cmake/linux-arm64.cmake

# googletest for arm64 from Debian's sources, rebuilt only when the sources or
# the cross compiler change.
gtest=$build/googletest
stamp="googletest+gmock $(dpkg-query -W -f='${Version}' googletest) $("$triple-g++" -dumpfullversion)"
if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ] ||
   [ "$(cat "$gtest/stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "[test-arm64] building googletest for arm64"
  rm -rf "$gtest"
  cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=ON -DCMAKE_INSTALL_PREFIX="$gtest/install" >/dev/null
  cmake --build "$gtest/build" -j "$jobs" >/dev/null
  cmake --install "$gtest/build" >/dev/null
  echo "$stamp" >"$gtest/stamp"
fi

vk_option=OFF
[ "$vulkan" != 0 ] && vk_option=ON
echo "[test-arm64] cross build (arm64, Vulkan $vk_option)"
"$root/scripts/build.sh" "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_WERROR=ON -DORVIK_BUILD_TOOLS=OFF \
  -DORVIK_WITH_VULKAN=$vk_option -DORVIK_WITH_SPIRV_TOOLS=OFF -DGTest_ROOT="$gtest/install"

# Everything runs but vulkan_perf's program runs: emulated, a full run of the
# benchmark takes minutes and measures nothing (its parts are tested here all
# the same, and the program runs natively in the plain stage).
export ORVIK_ALLOW_SOFTWARE_VULKAN=1
echo "[test-arm64] ctest under the emulator"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -E '^VulkanPerfProgram\.'
