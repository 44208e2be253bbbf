"""The README's Python example, run as a user would run it."""
import os
import re
import subprocess
import sys

import pytest

import orvik

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def readme_block(section, lang):
    text = open(README, encoding="utf-8").read()
    part = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return re.search(rf"```{lang}\n(.*?)```", part, re.S).group(1)


def test_python_example_runs(tmp_path):
    code = readme_block("Python", "python")
    if not orvik.attend_supported("turbo4", "tbq3"):
        pytest.skip("this build's attention op does not take turbo4 keys with tbq3 values yet")
    env = dict(os.environ)
    pkg = os.environ.get("ORVIK_PYTHON_PACKAGE_DIR")
    if pkg:
        env["PYTHONPATH"] = os.path.dirname(os.path.abspath(pkg))
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert "relative error" in r.stdout, r.stdout
