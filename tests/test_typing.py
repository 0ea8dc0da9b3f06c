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


def test_stub_docstrings_match_runtime():
    # The stub repeats each docstring for readers of the stub; the native
    # method table is where they are written.
    import ast
    import inspect

    from veldra import _native

    stub = ast.parse((ROOT / "src" / "veldra" / "_native.pyi").read_text())
    [cls] = [n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "Veldra"]
    assert ast.get_docstring(cls) == inspect.getdoc(_native.Veldra)
    documented = {
        f.name: ast.get_docstring(f)
        for f in cls.body
        if isinstance(f, ast.FunctionDef) and ast.get_docstring(f) is not None
    }
    runtime = {
        name: inspect.getdoc(getattr(_native.Veldra, name))
        for name in vars(_native.Veldra)
        if not name.startswith("__") and callable(getattr(_native.Veldra, name))
    }
    assert documented == runtime
