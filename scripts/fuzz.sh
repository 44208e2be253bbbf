#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, asserts on) and runs each
# for as long as asked, starting from its seed corpus in tests/fuzz/corpus/:
#
#   scripts/fuzz.sh [seconds] [targets...]     (default: 60 seconds, every target)
#
# Targets run side by side, ORVIK_JOBS at a time. What a run learns is kept in
# <build>/fuzz/corpus/<target>/ (ORVIK_FUZZ_CORPUS_DIR puts it elsewhere) and
# the next run starts from it; a crash leaves its input in
# <build>/fuzz/artifacts/<target>/ and makes the script fail. Reproduce one
# with: <build>/fuzz/<target> <crash file>.
# ORVIK_FUZZ_BUILD names the build directory (default build-fuzz);
# ORVIK_FUZZ_FLAGS adds libFuzzer options (for example -fork=4).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [seconds] [targets...]" >&2
  exit 2
fi
build=${ORVIK_FUZZ_BUILD:-$root/build-fuzz}
jobs=${ORVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}

"$root/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVIK_BUILD_FUZZERS=ON -DORVIK_BUILD_TESTS=OFF -DORVIK_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target orvik_fuzzers

# name <tab> program <tab> seed corpus, one target a line.
declare -A program seeds
names=()
while IFS=$'\t' read -r name prog seed; do
  [ -n "$name" ] || continue
  program[$name]=$prog
  seeds[$name]=$seed
  names+=("$name")
done <"$build/fuzz/fuzzers.txt"
# Python targets, tests/fuzz/fuzz_*.py: atheris (libFuzzer's options) in a
# virtual environment made from python/requirements-fuzz.txt; where atheris
# does not install, Debian's interpreter runs the same harness as a seeded
# mutation loop in pure Python.
declare -A interp
py_targets=("$root"/tests/fuzz/fuzz_*.py)
if [ -e "${py_targets[0]}" ]; then
  if ! py=$(ORVIK_VENV_REQUIREMENTS=$root/python/requirements-fuzz.txt "$root/scripts/venv.sh" "$build/venv"); then
    echo "[fuzz] atheris did not install; the Python targets run their pure-Python mutation loop" >&2
    py=${ORVIK_VENV_PYTHON:-/usr/bin/python3}
  fi
  for script in "${py_targets[@]}"; do
    name=$(basename "$script" .py)
    program[$name]=$script
    interp[$name]=$py
    seeds[$name]=$root/tests/fuzz/corpus/$name
    names+=("$name")
  done
fi
if [ $# -gt 0 ]; then
  for t in "$@"; do
    if [ -z "${program[$t]:-}" ]; then
      echo "[fuzz] no target $t (have: ${names[*]})" >&2
      exit 2
    fi
  done
  names=("$@")
fi

corpus_root=${ORVIK_FUZZ_CORPUS_DIR:-$build/fuzz/corpus}
logs=$build/fuzz/logs
mkdir -p "$logs"

run_one() {
  local name=$1 work=$corpus_root/$1 artifacts=$build/fuzz/artifacts/$1/
  mkdir -p "$work" "$artifacts"
  # A unit that runs for 30 s is a hang; the address sanitizer's leak check
  # and halting on UBSan's first report are on.
  local status=0
  local cmd=("${program[$name]}")
  [ -z "${interp[$name]:-}" ] || cmd=("${interp[$name]}" "${program[$name]}")
  # shellcheck disable=SC2086
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "${cmd[@]}" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$artifacts" ${ORVIK_FUZZ_FLAGS:-} "$work" "${seeds[$name]}" \
      >"$logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$logs/$name.status"
}

# Side by side, at most $jobs at once.
running=0
for name in "${names[@]}"; do
  rm -f "$logs/$name.status"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
wait
failed=()
for name in "${names[@]}"; do
  [ "$(cat "$logs/$name.status" 2>/dev/null)" = "0" ] || failed+=("$name")
done

stat() { sed -n "s/^stat::$2: *//p" "$logs/$1.log" | tail -1; }
for name in "${names[@]}"; do
  runs=$(stat "$name" number_of_executed_units)
  rate=$(stat "$name" average_exec_per_sec)
  verdict="0 crashes"
  [[ " ${failed[*]} " == *" $name "* ]] && verdict="FAILED"
  echo "[fuzz] $name: ${runs:-?} runs in $seconds s (${rate:-?}/s), $verdict"
done
if [ ${#failed[@]} -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "[fuzz] $name failed; the end of $logs/$name.log:" >&2
    tail -n 40 "$logs/$name.log" >&2
    echo "[fuzz] inputs it saved: $(ls "$build/fuzz/artifacts/$name/" 2>/dev/null | tr '\n' ' ')" >&2
  done
  exit 1
fi
