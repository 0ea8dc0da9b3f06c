"""The project's abi3 wheel and the installed CPython interpreters it is tried
on: the helpers behind the slow tests that run the wheel on each of them."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def _pyenv():
    found = shutil.which("pyenv")
    if found:
        return found
    candidate = Path.home() / ".pyenv" / "bin" / "pyenv"
    return str(candidate) if candidate.exists() else None


def _interpreters():
    """(version, python path) for every CPython >= 3.10 that pyenv knows."""
    pyenv = _pyenv()
    if pyenv is None:
        return []
    try:
        names = subprocess.run([pyenv, "versions", "--bare"], capture_output=True, text=True,
                               timeout=60, check=True).stdout.split()
    except (OSError, subprocess.SubprocessError):
        return []
    found = []
    for name in names:
        m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", name)  # plain CPython releases only
        if not m or (int(m.group(1)), int(m.group(2))) < (3, 10):
            continue
        try:
            prefix = subprocess.run([pyenv, "prefix", name], capture_output=True, text=True,
                                    timeout=60, check=True).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            prefix = str(Path.home() / ".pyenv" / "versions" / name)
        python = Path(prefix) / "bin" / "python"
        if python.exists():
            found.append((name, str(python)))
    return found


INTERPRETERS = _interpreters()


def run(cmd, cwd=None, timeout=600, env=None):
    proc = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout, env=env)
    assert proc.returncode == 0, (
        f"{' '.join(map(str, cmd))} failed ({proc.returncode})\n"
        f"--- stdout ---\n{proc.stdout[-6000:]}\n--- stderr ---\n{proc.stderr[-6000:]}"
    )
    return proc


def clean_env():
    env = dict(os.environ)
    for var in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "PYENV_VERSION"):
        env.pop(var, None)
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def build_wheel(out):
    """Builds the project's wheel into the directory `out` and returns its path."""
    run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--quiet", "-w", str(out), str(REPO)],
        env=clean_env(), timeout=900)
    wheels = list(Path(out).glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def make_venv(python, wheel, where):
    """A fresh virtual environment of `python` under `where` with the wheel,
    pytest and hypothesis installed; returns its interpreter."""
    env = clean_env()
    venv = Path(where) / "venv"
    run([python, "-m", "venv", str(venv)], env=env, timeout=300)
    vpy = str(venv / "bin" / "python")
    run([vpy, "-m", "pip", "install", "--quiet", str(wheel), "pytest", "hypothesis"],
        env=env, timeout=900)
    return vpy


def on_each_interpreter(test):
    """Runs `test(version, python, ...)` once per installed interpreter."""
    import pytest

    test = pytest.mark.parametrize("version,python", INTERPRETERS or [("none", "")],
                                   ids=[v for v, _ in INTERPRETERS] or ["none"])(test)
    return pytest.mark.skipif(not INTERPRETERS,
                              reason="pyenv or its interpreters are not available")(test)
