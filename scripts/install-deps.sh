#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing,
# and any further packages named on the command line (name or name:arch).
# Uses sudo when not running as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libvulkan-dev glslc mesa-vulkan-drivers vulkan-validationlayers
  spirv-tools
  # clang and its runtimes (libFuzzer, sanitizers): the clang build and the fuzz targets
  clang libclang-rt-dev
  gnuplot-nox
  clang  # the strict Metal kernel check (tests/metal)
  python3-dev pybind11-dev python3-numpy python3-pytest  # the Python package and its tests
  python3-venv python3-pip python3-setuptools python3-wheel  # its offline pip install
  bible-kjv  # `bible` and the King James text (bible-kjv-text): python -m orvik.eval's default public-domain text
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "[install-deps] all packages present"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
else
  SUDO=(sudo)
fi
echo "[install-deps] installing: ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
