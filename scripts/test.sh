#!/usr/bin/env bash
# Installs what is missing, then builds and runs the test suite in stages,
# with warnings as errors wherever the stage compiles:
#   1. plain build: every test;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build: every test, the
#      Python module's included (built instrumented and run under Debian's
#      interpreter with the ASan runtime preloaded; tests/python says how);
#   3. fuzz smoke: each libFuzzer target a few seconds on its seed corpus plus
#      mutations (scripts/fuzz.sh runs them longer);
#   4. ThreadSanitizer: the threaded tests (CPU backend at several thread
#      counts, concurrent TCQ quantisation, the thread check programs);
#   5. clang build: the whole tree but the tools, warnings as errors, and its tests;
#   6. arm64: cross-built and run under qemu-user (scripts/test-arm64.sh).
# `scripts/test.sh --quick` runs the plain build only. Each stage says how
# long it took.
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

plain() {
  # The Python runner's tests run in the project's virtual environment.
  local venv_python
  venv_python=$("$root/scripts/venv.sh" "$root/build/venv")
  "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_WERROR=ON \
    -DORVIK_VENV_PYTHON="$venv_python"
  ctest --test-dir "$root/build" --output-on-failure -j "$jobs"
}

sanitized() {
  "$root/scripts/build.sh" "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DORVIK_WERROR=ON \
    -DORVIK_SANITIZE=ON -DORVIK_BUILD_TOOLS=OFF -DORVIK_BUILD_PYTHON=ON
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs"
}

fuzz_smoke() {
  # A fresh corpus every time, so the stage costs the same on every machine.
  local corpus
  corpus=$(mktemp -d)
  local status=0
  ORVIK_FUZZ_CORPUS_DIR=$corpus "$root/scripts/fuzz.sh" "${ORVIK_FUZZ_SMOKE_SECONDS:-5}" || status=$?
  rm -rf "$corpus"
  return $status
}

tsan() {
  local build=$root/build-tsan
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_WERROR=ON \
    -DORVIK_SANITIZE_THREAD=ON -DORVIK_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target test_graph_ops test_graph_flash_attn test_cpu_pool codec_test_tcq \
    test_check_programs qjl_thread_check cpu_polar_attn_probe test_kv_model
  # Side by side; any report ends that program with a failure.
  local logs=$build/tsan-logs failed=0 name
  mkdir -p "$logs"
  local -a runs=(
    "tests/graph/test_graph_ops"
    "tests/graph/test_graph_flash_attn"
    "tests/graph/test_cpu_pool"
    "tests/codec/codec_test_tcq --gtest_filter=TcqBlock.ConcurrentQuantisersMatchOneThread"
    "tests/cpu_checks/test_check_programs"
    "tests/cache/test_kv_model"
  )
  for run in "${runs[@]}"; do
    name=$(basename "${run%% *}")
    (
      status=0
      # shellcheck disable=SC2086
      cd "$build" && TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
        ./$run >"$logs/$name.log" 2>&1 || status=$?
      echo "$status" >"$logs/$name.status"
    ) &
  done
  wait
  for run in "${runs[@]}"; do
    name=$(basename "${run%% *}")
    if [ "$(cat "$logs/$name.status")" = "0" ]; then
      echo "[test] tsan: $name passed"
    else
      echo "[test] tsan: $name FAILED; the end of $logs/$name.log:" >&2
      tail -n 60 "$logs/$name.log" >&2
      failed=1
    fi
  done
  return $failed
}

clang_build() {
  local build=$root/build-clang
  # Without SPIRV-Tools here, so that vulkan_perf's structural check of
  # kernel files is what its tests exercise in this build; the tools and
  # the Python package are the plain stage's.
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVIK_WERROR=ON -DORVIK_WITH_SPIRV_TOOLS=OFF -DORVIK_BUILD_TOOLS=OFF -DORVIK_BUILD_PYTHON=OFF >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
}

run_stage() {
  local title=$1
  shift
  echo "[test] $title"
  local start=$SECONDS
  "$@"
  echo "[test] $title: passed in $((SECONDS - start)) s"
}

run_stage "plain build" plain
[ $quick -eq 1 ] && exit 0
run_stage "sanitized build (ASan + UBSan)" sanitized
run_stage "fuzz smoke" fuzz_smoke
run_stage "thread sanitizer" tsan
run_stage "clang build" clang_build
run_stage "arm64 (cross-built, run under qemu-user)" "$root/scripts/test-arm64.sh"
