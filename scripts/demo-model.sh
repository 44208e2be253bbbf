#!/usr/bin/env bash
# The demo's last part: greedy continuations of one short prompt by a
# pretrained model with its keys and values in float32 (the reference),
# f16:f16 and turbo4:tbq3, each with its tokens per second, cache bytes and the
# first new token that differs from the reference's. The model is the first of
# ORVIK_DEMO_MODEL (default below) that the hub serves here and whose float32
# weights fit in the memory free now; a model with heads of 64 runs the
# formats that hold that size (f16, int8, int4) instead of turbo4:tbq3.
# Without a model or the Python environment it says so in one line and
# succeeds.
#   scripts/demo-model.sh [BUILD_DIR]    (default <repo>/build-release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build-release}
export HF_HUB_DISABLE_PROGRESS_BARS=1

if ! py=$("$root/scripts/venv.sh" 2>/dev/null); then
  echo "[demo] the Python environment (scripts/venv.sh) could not be made: the model run is left out"
  exit 0
fi
if [ ! -d "$bin/python/orvik" ]; then
  echo "[demo] the Python package was not built: the model run is left out"
  exit 0
fi
models=${ORVIK_DEMO_MODEL:-Qwen/Qwen3-0.6B HuggingFaceTB/SmolLM3-3B HuggingFaceTB/SmolLM2-135M-Instruct}
# Prints the first model that can be run and its head size, then why those
# before it cannot; or one line of why none can, and fails.
if ! found=$(PYTHONPATH=$bin/python "$py" - $models 2>/dev/null <<'PY'
import json, os, sys
from orvik.model import check_memory, resolve
why = []
for name in sys.argv[1:]:
    try:
        folder = resolve(name)
        check_memory(folder)
        with open(os.path.join(folder, "config.json")) as f:
            c = json.load(f)
        print(name, c.get("head_dim") or c["hidden_size"] // c["num_attention_heads"])
        print("; ".join(why))
        sys.exit(0)
    except Exception as e:
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        why.append(msg if msg.startswith(name) else f"{name}: {msg}")
print("; ".join(why))
sys.exit(1)
PY
); then
  echo "[demo] no pretrained model could be had (${found:-the probe failed}): the model run is left out"
  exit 0
fi
{ read -r model head; read -r skipped || true; } <<<"$found"
[ -z "$skipped" ] || echo "[demo] not run here: $skipped"
if [ $((head % 128)) -eq 0 ]; then
  stores="float f16:f16 turbo4:tbq3"
else
  echo "[demo] $model has heads of $head values: turbo4:tbq3 takes multiples of 128, so int8:int8 and int4:int4 run instead"
  stores="float f16:f16 int8:int8 int4:int4"
fi
PYTHONPATH=$bin/python "$py" -m orvik.run --model "$model" \
  --prompt "The three primary colours of light are" --max-new-tokens "${ORVIK_DEMO_TOKENS:-16}" \
  --threads "${ORVIK_DEMO_THREADS:-4}" --compare $stores
