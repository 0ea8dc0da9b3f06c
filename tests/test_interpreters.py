"""One abi3 wheel, every installed CPython from 3.10 up.

Builds the project's wheel once, then installs that very wheel into a fresh
virtual environment per interpreter found through pyenv and runs a smoke
script there, plus the quick behavioural test files of this suite.
"""

import sys
import zipfile
from pathlib import Path

import pytest

from wheel_env import clean_env, on_each_interpreter, run

TESTS = Path(__file__).resolve().parent
QUICK_TEST_FILES = ["test_module_shell.py", "test_operations.py", "test_structure_dump.py",
                    "test_allocation_failures.py", "test_memory.py", "test_hostile.py", "test_interrupts.py"]

pytestmark = pytest.mark.slow


def test_wheel_is_one_abi3_build(wheel):
    assert "cp310-abi3" in wheel.name
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
    assert "veldra/_native.abi3.so" in names
    assert "veldra/__init__.py" in names
    # exactly one native module, and no version-specific one
    assert [n for n in names if n.endswith(".so")] == ["veldra/_native.abi3.so"]


def test_wheel_passes_abi3audit(wheel):
    pytest.importorskip("abi3audit")
    audit = run([sys.executable, "-m", "abi3audit", "--strict", "--report", str(wheel)])
    assert '"is_abi3": true' in audit.stdout and '"non_abi3_symbols": []' in audit.stdout, audit.stdout


SMOKE = r"""
import importlib.metadata, sys, threading
import veldra
from veldra import Veldra, PanicException
from veldra import _native

assert _native.__file__.endswith("_native.abi3.so"), _native.__file__
assert "site-packages" in _native.__file__, _native.__file__
assert _native.__version__ == importlib.metadata.version("veldra")
assert _native.__all__ == ["Veldra", "__version__"]
assert repr(Veldra()) == "Veldra(is_empty=true, max_depth=0)"
assert Veldra.push.__text_signature__ == "($self, value)"

class W:
    def __init__(self, name): self.name = name
    def join(self, other): return W("(%s.%s)" % (self.name, other.name))

a, b, c = W("a"), W("b"), W("c")
v = Veldra.from_stacks([([1, 2], a), ([1, 3], b), ([1, 2], c)])
got = {tuple(s): w.name for s, w in v.to_stacks()}
assert got == {(1, 2): "(a.c)", (1, 3): "b"}, got
m = v.merge(Veldra.from_unweighted([[4]]))
assert len(m.to_stacks()) == 3 and m.max_depth() == 2
assert sorted(map(tuple, (s for s, _ in m.pop().to_stacks()))) == [(), (1,)]
assert m.push(5).top() == 5
assert Veldra.merge_all([Veldra.from_stack([i]) for i in range(10)]).tops() == set(range(10))
try:
    Veldra.from_stack("ab")
except TypeError as e:
    assert str(e) == "Can't extract `str` to `Vec`"
    if sys.version_info >= (3, 11):
        assert e.__notes__ == ["while processing 'stack'"], e.__notes__
    else:
        assert not hasattr(e, "__notes__")
else:
    raise AssertionError("str accepted as a stack")
try:
    Veldra.from_unweighted([[1], [2]]).to_stacks(1)
except OverflowError as e:
    assert str(e) == "the GSS contains more than 1 distinct stacks; increase max_stacks"
else:
    raise AssertionError("no overflow")
caught = []
def other_thread():
    try:
        v.is_empty()
    except Exception:
        caught.append("Exception")
    except BaseException as e:
        caught.append(type(e))
t = threading.Thread(target=other_thread); t.start(); t.join()
assert caught == [PanicException], caught
import json
assert json.loads(Veldra.from_stack([1, 2])._dump_json())["nodes"][1]["values_top_first"] == [2, 1]
print("smoke ok", sys.version.split()[0])
"""


@on_each_interpreter
def test_wheel_on_interpreter(wheel_venv, tmp_path, version, python):
    env = clean_env()
    vpy = wheel_venv(python)
    # Run outside the repository so that nothing but the installed wheel is imported.
    smoke = run([vpy, "-c", SMOKE], cwd=tmp_path, env=env)
    assert smoke.stdout.startswith(f"smoke ok {version}")
    files = [str(TESTS / name) for name in QUICK_TEST_FILES if (TESTS / name).exists()]
    result = run([vpy, "-m", "pytest", "-q", "-p", "no:cacheprovider", *files],
                 cwd=tmp_path, env={**env, "VELDRA_ALLOCATION_SWEEP": "1"}, timeout=900)
    assert " passed" in result.stdout and " failed" not in result.stdout, result.stdout[-2000:]
