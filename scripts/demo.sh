#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the demo.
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
