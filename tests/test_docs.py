"""The README's code and the examples run as they stand."""

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_readme_python_blocks_run():
    text = (ROOT / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert blocks
    for block in blocks:
        exec(compile(block, "README.md", "exec"), {})


def run_example(name):
    done = subprocess.run([sys.executable, str(ROOT / "examples" / name)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_tour_example_runs():
    out = run_example("tour.py")
    assert "['S', 'X']" in out and '"schema": "veldra/internal-structure/v1"' in out


def test_glr_example_runs():
    out = run_example("glr.py")
    assert "1 + 1 + 1 + 1... (40 terms)       yes" in out
