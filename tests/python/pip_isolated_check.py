"""`pip install .` with build isolation, as a user of any virtual environment
runs it: pip fetches the build requirements (scikit-build-core, pybind11)
from the package index and scikit-build-core drives the project's CMake. One
wheel is built per interpreter and installed into a fresh virtual environment
per NumPy of the table below, where orvik is imported from another directory,
runs a small attention with the seams a NumPy user meets, and passes the
package's own tests.

    pip_isolated_check.py SOURCE_DIR WORK_DIR PYTHON [PYTHON ...]

Exits 77 (reported as skipped) only when pip cannot reach a package index.
pip's own cache is used, so runs after the first download nothing new."""
import os
import shutil
import subprocess
import sys

NUMPYS = [
    # (name, requirements, major NumPy version imported); ml_dtypes brings a NumPy bfloat16
    ("numpy 2", ["numpy>=2,<3", "ml_dtypes==0.5.1"], 2),
    ("numpy 1.26", ["numpy==1.26.4"], 1),
]
PYTEST = "pytest==8.3.4"
TESTS = ["test_codec.py", "test_cache.py", "test_model.py", "test_readme.py"]

SMOKE = r"""
import os, sys
import numpy as np
import orvik
want_major, venv = int(sys.argv[1]), sys.argv[2]
assert orvik.__file__.startswith(venv), orvik.__file__
assert int(np.__version__.split(".")[0]) == want_major, np.__version__
rng = np.random.default_rng(0)
k = rng.standard_normal((40, 2, 128), dtype=np.float32)
v = rng.standard_normal((40, 2, 128), dtype=np.float32)
q = rng.standard_normal((4, 128), dtype=np.float32)
a = orvik.KVCache(2, key_format="f16", value_format="tbq3", capacity=64)
a.append(k, v)
b = orvik.KVCache(2, key_format="f16", value_format="tbq3", capacity=64)
class Tensor:  # seen through NumPy's own DLPack export only
    def __init__(self, x): self.x = x
    def __dlpack__(self, stream=None): return self.x.__dlpack__()
    def __dlpack_device__(self): return self.x.__dlpack_device__()
b.append(Tensor(np.ascontiguousarray(k.transpose(1, 0, 2)[None])), v.transpose(1, 0, 2)[None], layout="bhtd")
assert np.array_equal(a.keys(), b.keys()) and np.array_equal(a.values(), b.values())
out = np.empty_like(q)
assert b.attend(q, out=out) is out and np.array_equal(out, a.attend(q))
assert a.nbytes == 40 * 2 * (256 + 56), a.nbytes
assert orvik.quantize(k.astype(np.float16), "turbo4").shape == (40, 2, 72)
try:
    a.append(k[:30], v[:30])
except orvik.CacheFullError as e:
    assert "append of 30 tokens" in str(e)
else:
    raise AssertionError("no CacheFullError")
try:
    import ml_dtypes
except ImportError:
    pass
else:
    bf = orvik.KVCache(2, key_format="f16", value_format="tbq3", capacity=64)
    bf.append(k.astype(ml_dtypes.bfloat16), v)
    a.truncate(0)
    a.append(k.astype(ml_dtypes.bfloat16).astype(np.float32), v)
    assert np.array_equal(a.keys(), bf.keys())
print(f"orvik from {orvik.__file__} with NumPy {np.__version__}: ok")
"""


ENV = {k: v for k, v in os.environ.items() if k != "ORVIK_PYTHON_PACKAGE_DIR"}  # the installed orvik only


def run(*cmd, cwd=None):
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, env=ENV)
    if r.returncode != 0:
        sys.exit(f"failed ({r.returncode}): {' '.join(cmd)}\n{r.stdout[-4000:]}\n{r.stderr[-4000:]}")
    return r.stdout


def main():
    src, work, pythons = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(work, exist_ok=True)
    probe = os.path.join(work, "probe")
    shutil.rmtree(probe, ignore_errors=True)
    r = subprocess.run([pythons[0], "-m", "pip", "download", "-q", "--no-deps", "-d", probe, "scikit-build-core==0.11.6"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        print("SKIPPED: pip cannot reach a package index: " + (r.stderr.strip().splitlines() or ["?"])[-1])
        sys.exit(77)
    run_dir = os.path.join(work, "run")
    os.makedirs(run_dir, exist_ok=True)
    passed = 0
    for i, py in enumerate(pythons):
        build_env = os.path.join(work, f"py{i}-build")
        shutil.rmtree(build_env, ignore_errors=True)
        run(py, "-m", "venv", build_env)
        wheels = os.path.join(work, f"py{i}-wheels")
        shutil.rmtree(wheels, ignore_errors=True)
        # The CMake tree is kept between runs (build-dir), so a rerun rebuilds only what changed.
        run(os.path.join(build_env, "bin", "pip"), "wheel", "-q", "--no-deps", "-w", wheels, src,
            f"--config-settings=build-dir={os.path.join(work, f'py{i}-cmake')}", cwd=run_dir)
        wheel = [os.path.join(wheels, f) for f in os.listdir(wheels) if f.endswith(".whl")]
        assert len(wheel) == 1, wheel
        for name, req, major in NUMPYS:
            env = os.path.join(work, f"py{i}-{name.replace(' ', '')}")
            shutil.rmtree(env, ignore_errors=True)
            run(py, "-m", "venv", env)
            run(os.path.join(env, "bin", "pip"), "install", "-q", wheel[0], *req, PYTEST, cwd=run_dir)
            out = run(os.path.join(env, "bin", "python"), "-c", SMOKE, str(major), env, cwd=run_dir)
            print(f"[{py}, {name}] {out.strip()}")
            # and the package's own tests against what was installed
            here = os.path.dirname(os.path.abspath(__file__))
            out = run(os.path.join(env, "bin", "python"), "-m", "pytest", "-q", "-p", "no:cacheprovider",
                      *[os.path.join(here, t) for t in TESTS], cwd=run_dir)
            print(f"[{py}, {name}] pytest: {out.strip().splitlines()[-1]}")
            passed += 1
    print(f"{passed} passed, 0 failed")


if __name__ == "__main__":
    main()
