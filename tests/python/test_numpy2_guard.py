"""The build tree's module under NumPy 2, in a fresh virtual environment of
the same interpreter: built with a pybind11 older than 2.12 (Debian's 2.10)
it must refuse to import with a message saying what to do, since such a
pybind11 misreads NumPy 2's arrays; built with a newer one it must import and
store what it is given."""
import os
import subprocess
import sys

import pytest

import orvik

NUMPY2 = "numpy==2.2.6"

SMOKE = r"""
import numpy as np
import orvik
assert int(np.__version__.split(".")[0]) == 2, np.__version__
k = np.linspace(-2, 2, 3 * 2 * 128, dtype=np.float32).reshape(3, 2, 128)
c = orvik.KVCache(2, key_format="f16", value_format="f16", capacity=8)
c.append(k, k)
print("ok")
"""


@pytest.fixture(scope="module")
def numpy2_python(tmp_path_factory):
    if not os.environ.get("ORVIK_PYTHON_PACKAGE_DIR"):
        pytest.skip("needs the build tree's module (CTest sets ORVIK_PYTHON_PACKAGE_DIR)")
    env = str(tmp_path_factory.mktemp("numpy2") / "venv")
    r = subprocess.run([sys.executable, "-m", "venv", env], capture_output=True, text=True)
    if r.returncode:
        pytest.skip(f"cannot make a virtual environment: {(r.stderr.strip().splitlines() or ['?'])[-1]}")
    py = os.path.join(env, "bin", "python")
    r = subprocess.run([py, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-input", NUMPY2],
                       capture_output=True, text=True, timeout=600)
    if r.returncode:
        pytest.skip(f"cannot install {NUMPY2}: {(r.stderr.strip().splitlines() or ['?'])[-1]}")
    return py


def test_module_refuses_numpy2_when_its_pybind11_cannot_read_it(numpy2_python):
    pkg_parent = os.path.dirname(os.path.abspath(os.environ["ORVIK_PYTHON_PACKAGE_DIR"]))
    env = dict(os.environ, PYTHONPATH=pkg_parent)
    r = subprocess.run([numpy2_python, "-c", SMOKE], env=env, capture_output=True, text=True, timeout=120)
    if tuple(orvik._orvik.PYBIND11_VERSION) < (2, 12):
        assert r.returncode != 0
        last = r.stderr.strip().splitlines()[-1]
        assert last.startswith("ImportError: orvik: this module was built with pybind11 2."), last
        assert "pybind11 >= 2.12" in last and "NumPy 1.x" in last and "NumPy 2.2.6" in last
    else:
        assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
