#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a plain build and an AddressSanitizer + UndefinedBehaviorSanitizer build,
# both with warnings as errors. `scripts/test.sh --quick` runs the plain build only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1

"$root/scripts/install-deps.sh"
jobs=${ORVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Vulkan tests run on Mesa's software device (lavapipe); the programs refuse it
# unless this switch is set, so the test run sets it and says so.
export ORVIK_ALLOW_SOFTWARE_VULKAN=1
echo "[test] ORVIK_ALLOW_SOFTWARE_VULKAN=1: Vulkan tests run on the software device"

echo "[test] plain build"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_WERROR=ON
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

if [ $quick -eq 0 ]; then
  echo "[test] sanitized build (ASan + UBSan)"
  "$root/scripts/build.sh" "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DORVIK_WERROR=ON \
    -DORVIK_SANITIZE=ON -DORVIK_BUILD_TOOLS=OFF
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs"
fi
if [ $quick -eq 0 ]; then "$root/scripts/test-arm64.sh"; fi
