#!/usr/bin/env bash
# The main job: installs what is missing, builds (Release), and runs the demo:
# the codec round trip, the two CPU checks, the Vulkan route probe, the Vulkan
# benchmark and the compression-quality report.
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
# Greedy continuations of one short prompt with the keys and values in
# float32 (the reference), f16:f16 and turbo4:tbq3, each with its tokens per
# second, cache bytes and first new token that differs from the reference's;
# the model is the first of these the hub serves here (ORVIK_DEMO_MODEL
# names others).
# Without the model or the Python environment this part says so and is left out.
if ! py=$("$root/scripts/venv.sh" 2>/dev/null); then
  echo "[demo] the Python environment (scripts/venv.sh) could not be made: the model run is left out"
elif [ ! -d "$bin/python/orvik" ]; then
  echo "[demo] the Python package was not built: the model run is left out"
else
  model=""
  for m in ${ORVIK_DEMO_MODEL:-Qwen/Qwen3-0.6B HuggingFaceTB/SmolLM3-3B}; do
    # downloaded, and its float32 weights fit in the memory free now
    if why=$(PYTHONPATH=$bin/python HF_HUB_DISABLE_PROGRESS_BARS=1 "$py" -c "if 1:
         import sys
         from orvik.model import check_memory, resolve
         try:
             check_memory(resolve(sys.argv[1]))
         except Exception as e:
             sys.exit(str(e))" "$m" 2>&1); then
      model=$m
      break
    fi
    echo "[demo] $m cannot be run here: ${why##*$'\n'}"
  done
  if [ -z "$model" ]; then
    echo "[demo] none of the pretrained models could be had: the model run is left out"
  else
    PYTHONPATH=$bin/python HF_HUB_DISABLE_PROGRESS_BARS=1 "$py" -m orvik.run --model "$model" \
      --prompt "The three primary colours of light are" --max-new-tokens 24 \
      --threads "${ORVIK_DEMO_THREADS:-4}" --compare float f16:f16 turbo4:tbq3
  fi
fi
