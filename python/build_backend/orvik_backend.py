"""The build backend of the orvik package, chosen by what the build
environment has:

* scikit-build-core, which pip installs from PyPI for an isolated build
  (`pip install .`, `pip wheel .`, `python -m build`): it drives the
  project's CMake as [tool.scikit-build] in pyproject.toml says;
* otherwise setuptools through setup.py, the offline route with Debian's
  python3-setuptools, python3-wheel and pybind11-dev
  (`pip install --no-build-isolation .`).

Both build the same CMake targets and lay out the same package."""
try:
    from scikit_build_core import build as _backend
except ImportError:  # no scikit-build-core: the Debian route
    from setuptools import build_meta as _backend

_HOOKS = (
    "build_wheel",
    "build_sdist",
    "build_editable",
    "get_requires_for_build_wheel",
    "get_requires_for_build_sdist",
    "get_requires_for_build_editable",
    "prepare_metadata_for_build_wheel",
    "prepare_metadata_for_build_editable",
)
for _name in _HOOKS:
    if hasattr(_backend, _name):
        globals()[_name] = getattr(_backend, _name)
