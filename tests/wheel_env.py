"""The project's release files (the source distribution and the abi3 wheel
built from it) and the installed CPython interpreters the wheel is tried on:
the helpers behind the slow tests that run the wheel on each of them."""

import os
import platform
import re
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]

# The Linux x86_64 wheel links the C++ runtime in, which makes it manylinux2014.
PORTABLE_LINUX = sys.platform == "linux" and platform.machine() == "x86_64"
MANYLINUX_TAG = "manylinux_2_17_x86_64"


def _pyenv():
    found = shutil.which("pyenv")
    if found:
        return found
    candidate = Path.home() / ".pyenv" / "bin" / "pyenv"
    return str(candidate) if candidate.exists() else None


def _interpreters():
    """(version, python path) for every CPython >= 3.10 that pyenv knows, or
    without pyenv, that the PATH has as python3.N."""
    pyenv = _pyenv()
    if pyenv is None:
        return _interpreters_on_path()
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


def _interpreters_on_path():
    found = []
    for minor in range(10, 30):
        python = shutil.which(f"python3.{minor}")
        if python is None:
            continue
        try:
            version = subprocess.run(
                [python, "-c", "import platform; print(platform.python_implementation(), platform.python_version())"],
                capture_output=True, text=True, timeout=60, check=True).stdout.split()
        except (OSError, subprocess.SubprocessError):
            continue
        if version[0] == "CPython":
            found.append((version[1], python))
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


def _only(paths):
    paths = list(paths)
    assert len(paths) == 1, paths
    return paths[0]


def build_wheel(out):
    """Makes the release files in out/dist as a release does
    (scripts/release_files.sh) and returns the wheel; the source
    distribution stays beside it, and is unpacked into out/source."""
    dist = Path(out) / "dist"
    run(["bash", str(REPO / "scripts" / "release_files.sh"), str(dist)],
        env={**clean_env(), "PYTHON": sys.executable}, timeout=1200)
    wheel = _only(dist.glob("*.whl"))
    with tarfile.open(source_distribution(wheel)) as archive:
        safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}  # from 3.10.12 on
        archive.extractall(Path(out) / "source", **safe)
    return wheel


def source_distribution(wheel):
    """The source distribution that build_wheel made `wheel` from."""
    return _only(Path(wheel).parent.glob("*.tar.gz"))


def source_tree(wheel):
    """The unpacked source distribution that build_wheel made `wheel` from."""
    return _only((Path(wheel).parents[1] / "source").iterdir())


def make_venv(python, wheel, where, extras=None):
    """A fresh virtual environment of `python` under `where` with the wheel
    installed, with its `extras` or else with pytest and hypothesis; returns
    its interpreter."""
    env = clean_env()
    venv = Path(where) / "venv"
    run([python, "-m", "venv", str(venv)], env=env, timeout=300)
    vpy = str(venv / "bin" / "python")
    wanted = [f"{wheel}[{extras}]"] if extras else [str(wheel), "pytest", "hypothesis"]
    run([vpy, "-m", "pip", "install", "--quiet", *wanted], env=env, timeout=900)
    return vpy


def on_each_interpreter(test):
    """Runs `test(version, python, ...)` once per installed interpreter."""
    import pytest

    test = pytest.mark.parametrize("version,python", INTERPRETERS or [("none", "")],
                                   ids=[v for v, _ in INTERPRETERS] or ["none"])(test)
    return pytest.mark.skipif(not INTERPRETERS,
                              reason="pyenv or its interpreters are not available")(test)
