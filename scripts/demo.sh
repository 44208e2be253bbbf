#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DORVIK_BUILD_TESTS=OFF
bin=$root/build-release

echo "== codec round trip =="
"$bin/tools/codec_report"

echo "== CPU checks =="
"$bin/cpu_checks/qjl_thread_check"
"$bin/cpu_checks/cpu_polar_attn_probe"

if [ -x "$bin/probes/vulkan_route_probe" ]; then
  echo "== vulkan_route_probe on this machine's Vulkan device =="
  echo "ORVIK_ALLOW_SOFTWARE_VULKAN=1 is set: the probe also runs on a software device (lavapipe), for diagnostics"
  ORVIK_ALLOW_SOFTWARE_VULKAN=1 "$bin/probes/vulkan_route_probe"
fi
