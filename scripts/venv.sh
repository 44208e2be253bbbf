#!/usr/bin/env bash
# Creates the project's Python virtual environment and installs the pinned
# packages of python/requirements.txt into it; prints the environment's
# interpreter on stdout. Quick when nothing changed (the requirements file it
# was made from is kept beside it).
#   scripts/venv.sh [DIR]     (default <repo>/build/venv, or $ORVIK_VENV)
# The interpreter is Debian's /usr/bin/python3 (or $ORVIK_VENV_PYTHON), the
# one the extension module is built for, so the module from a normal build
# (build/python/orvik) imports in it:
#   PYTHONPATH=build/python build/venv/bin/python -m orvik.run --help
# ORVIK_VENV_REQUIREMENTS names another requirements file (scripts/fuzz.sh
# makes its environment from python/requirements-fuzz.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${1:-${ORVIK_VENV:-$root/build/venv}}
python=${ORVIK_VENV_PYTHON:-/usr/bin/python3}
req=${ORVIK_VENV_REQUIREMENTS:-$root/python/requirements.txt}
stamp=$venv/orvik-requirements.txt

if [ -x "$venv/bin/python" ] && [ -f "$stamp" ] && cmp -s "$req" "$stamp"; then
  echo "$venv/bin/python"
  exit 0
fi
if [ ! -x "$venv/bin/python" ]; then
  echo "[venv] creating $venv from $python" >&2
  "$python" -m venv "$venv" >&2
fi
echo "[venv] installing ${req#"$root"/} into $venv" >&2
"$venv/bin/python" -m pip install --disable-pip-version-check --no-input -q -r "$req" >&2
cp "$req" "$stamp"
echo "$venv/bin/python"
