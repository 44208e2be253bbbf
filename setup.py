"""The setuptools route of the orvik package (pip install --no-build-isolation .
with Debian's packages; isolated builds use scikit-build-core instead): builds
the extension with the project's CMake (Release, no tests,
tools or Vulkan) and puts the package directory it lays out, module, codec
and tensor-layer libraries included, into the wheel."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("ORVIK_JOBS", str(min(os.cpu_count() or 2, 8)))
        gen = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *gen,
                        "-DCMAKE_BUILD_TYPE=Release",
                        "-DORVIK_BUILD_TESTS=OFF", "-DORVIK_BUILD_TOOLS=OFF", "-DORVIK_WITH_VULKAN=OFF",
                        "-DORVIK_BUILD_PYTHON=ON", f"-DORVIK_PYTHON={sys.executable}",
                        # the module finds the tensor layer beside itself, wherever it is installed
                        "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "orvik_python", "-j", jobs], check=True)
        dest = Path(self.get_ext_fullpath(ext.name)).parent
        dest.mkdir(parents=True, exist_ok=True)
        for f in (build / "python" / "orvik").iterdir():
            if f.suffix == ".so" or ".so." in f.name:  # the codec goes by its soname
                shutil.copy2(f, dest / f.name)


# setuptools' own build directory would otherwise be build/, the CMake tree's.
setup(ext_modules=[Extension("orvik._orvik", sources=[])], cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": "build-pip"}})
