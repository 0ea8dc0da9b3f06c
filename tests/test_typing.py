"""The stub matches the runtime, and the examples type-check strictly."""

import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd)


def test_stub_matches_runtime(tmp_path):
    # From outside the checkout, so that the installed package is the one checked.
    done = run("mypy.stubtest", "veldra", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_examples_type_check_strictly(tmp_path):
    examples = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))
    done = run("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *examples, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
