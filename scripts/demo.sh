#!/usr/bin/env bash
# The main job: installs what is missing, builds (Release), and runs the demo:
# the codec round trip, the two CPU checks, the Vulkan route probe, the Vulkan
# benchmark, the compression-quality report and a pretrained model on the
# cache (scripts/demo-model.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DORVIK_BUILD_TESTS=OFF
bin=$root/build-release

echo "== codec round trip =="
"$bin/tools/codec_report/codec_report"

echo "== CPU checks =="
"$bin/cpu_checks/qjl_thread_check"
"$bin/cpu_checks/cpu_polar_attn_probe"

if [ -x "$bin/probes/vulkan_route_probe" ]; then
  echo "== vulkan_route_probe on this machine's Vulkan device =="
  echo "[demo] ORVIK_ALLOW_SOFTWARE_VULKAN=1: the probe also runs on a software device (lavapipe), for diagnostics"
  ORVIK_ALLOW_SOFTWARE_VULKAN=1 "$bin/probes/vulkan_route_probe"
fi

echo "== vulkan_perf =="
if [ -x "$bin/bench/vulkan_perf" ]; then
  # Here the Vulkan device is usually Mesa's software rasteriser (lavapipe),
  # which vulkan_perf refuses unless told otherwise; its times are a smoke
  # test, not GPU figures.
  echo "[demo] ORVIK_ALLOW_SOFTWARE_VULKAN=1: vulkan_perf may run on a software Vulkan device"
  mkdir -p "$bin/bench/bench_results"
  (cd "$bin/bench" && ORVIK_ALLOW_SOFTWARE_VULKAN=1 ./vulkan_perf --runs 3 --warmup 1 \
     --json bench_results/vulkan_perf.json)
else
  echo "[demo] vulkan_perf not built (ORVIK_WITH_VULKAN is off)"
fi

echo "== compression quality =="
"$bin/tools/kv_quality/kv_quality" --json "$bin/kv_quality.json" --png "$bin/kv_quality.png" \
  --frontier-png "$bin/kv_frontier.png"

echo "== a pretrained model on the cache =="
"$root/scripts/demo-model.sh" "$bin"
