#!/usr/bin/env bash
# Instructions the arm64 kernels execute, per row (codec kernels) or per token
# (the CPU backend's attention and QJL scoring, four query heads on one KV
# head), at the neon level beside the portable one. Emulated time means
# nothing, so this counts instead: tools/insn_counts runs a kernel N times
# under qemu-user with one instruction per translation block and the
# execution trace on; the trace's lines of two runs, differenced, divided by
# the difference in N, are the count with start-up and set-up cancelled.
#
#   scripts/arm64-insn-counts.sh [BUILD_DIR]   (default: build-arm64-counts)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-arm64-counts}
jobs=${ORVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}
triple=aarch64-linux-gnu
"$root/scripts/install-deps.sh" "g++-$triple" qemu-user-static >/dev/null

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/linux-arm64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_BUILD_TESTS=OFF -DORVIK_BUILD_TOOLS=ON \
  -DORVIK_WITH_VULKAN=OFF -DORVIK_WITH_SPIRV_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target insn_counts >/dev/null
prog=$build/tools/insn_counts/insn_counts

emu=(qemu-aarch64-static)
[ -e /lib/ld-linux-aarch64.so.1 ] || emu+=(-L "/usr/$triple")
# The trace (a line per executed instruction, gigabytes for a long run) goes
# through a pipe to the counter, never to disk.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkfifo "$tmp/trace"

# Executed instructions of one run.
executed() {
  grep -c '^Trace' <"$tmp/trace" >"$tmp/count" &
  local counter=$!
  env "${@:3}" "${emu[@]}" -singlestep -d exec,nochain -D "$tmp/trace" "$prog" "$1" "$2" >/dev/null
  wait "$counter"
  cat "$tmp/count"
}

# Per unit: the runs at n1 and n2 units, differenced.
per_unit() {
  local what=$1 n1=$2 n2=$3
  shift 3
  local a b
  a=$(executed "$what" "$n1" "$@")
  b=$(executed "$what" "$n2" "$@")
  awk -v a="$a" -v b="$b" -v n1="$n1" -v n2="$n2" 'BEGIN { printf "%.1f", (b - a) / (n2 - n1) }'
}

printf '%-22s %12s %12s\n' "codec kernel (per row)" portable neon
for k in $("${emu[@]}" "$prog" --list); do
  printf '%-22s %12s %12s\n' "$k" "$(per_unit "codec:portable:$k" 10 30)" "$(per_unit "codec:neon:$k" 10 30)"
done
echo
printf '%-30s %12s %12s\n' "graph operation (per token)" portable neon
for kv in f16:f16 tbq3:tbq3 turbo4:tbq3 turbo4:tbq4 tbq4:tbq4 turbo3_tcq:tbq3 q4_polar:q4_polar qjl1_256:tbq3; do
  printf '%-30s %12s %12s\n' "attn $kv" "$(per_unit "attn:$kv" 256 768 ORVIK_SIMD=portable)" \
    "$(per_unit "attn:$kv" 256 768 ORVIK_SIMD=neon)"
done
# The integer scores of GGML_PREC_DEFAULT.
for kv in turbo4:tbq3 qjl1_256:tbq3; do
  printf '%-30s %12s %12s\n' "attn $kv (default)" "$(per_unit "attn:$kv:default" 256 768 ORVIK_SIMD=portable)" \
    "$(per_unit "attn:$kv:default" 256 768 ORVIK_SIMD=neon)"
done
printf '%-30s %12s %12s\n' "qjl_score" "$(per_unit qjl_score 256 768 ORVIK_SIMD=portable)" \
  "$(per_unit qjl_score 256 768 ORVIK_SIMD=neon)"
