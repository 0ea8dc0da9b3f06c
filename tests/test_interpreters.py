"""The release files: one source distribution, one abi3 wheel built from it,
every installed CPython from 3.10 up.

Builds the source distribution from a clean tree and the wheel from that
distribution once (on Linux x86_64 the manylinux2014 wheel), checks both as
an index would, then installs that very wheel into a fresh virtual
environment per interpreter found through pyenv (or the PATH) and runs a
smoke script there, plus the quick behavioural test files that the source
distribution holds; on the interpreter running this suite, the whole suite
the distribution holds instead.
"""

import platform
import subprocess
import sys
import zipfile

import pytest

from wheel_env import (MANYLINUX_TAG, PORTABLE_LINUX, clean_env, make_venv, on_each_interpreter, run,
                       source_distribution, source_tree)

QUICK_TEST_FILES = ["test_module_shell.py", "test_operations.py", "test_structure_dump.py",
                    "test_allocation_failures.py", "test_memory.py", "test_hostile.py", "test_interrupts.py",
                    "test_deep.py"]

# The C++ runtime linked into the Linux wheel allocates its exceptions with
# malloc, so the module's imports no longer tell whether our code does; the
# suite's own build (the C++ runtime as a shared library) still checks that.
OWN_ALLOCATOR_CHECK = "tests/test_allocation_failures.py::test_the_module_allocates_only_through_the_interpreter"
NOT_FOR_THIS_WHEEL = ["--deselect", OWN_ALLOCATOR_CHECK] if PORTABLE_LINUX else []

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


@pytest.mark.skipif(not PORTABLE_LINUX, reason="the manylinux2014 wheel is built on Linux x86_64")
def test_wheel_is_manylinux2014(wheel):
    elftools = pytest.importorskip("elftools.elf.elffile")
    assert MANYLINUX_TAG in wheel.name, wheel.name
    shown = run([sys.executable, "-m", "auditwheel", "show", str(wheel)]).stdout
    assert f'platform tag: "{MANYLINUX_TAG}"' in " ".join(shown.split()), shown
    with zipfile.ZipFile(wheel) as z, z.open("veldra/_native.abi3.so") as module:
        elf = elftools.ELFFile(module)
        exported = {sym.name for sym in elf.get_section_by_name(".dynsym").iter_symbols()
                    if sym["st_shndx"] != "SHN_UNDEF" and sym["st_info"]["bind"] != "STB_LOCAL"}
        needed = {tag.needed for tag in elf.get_section_by_name(".dynamic").iter_tags() if tag.entry.d_tag == "DT_NEEDED"}
    # The C++ runtime is inside and hidden: only the init function is exported.
    assert exported == {"PyInit__native"}
    assert not any(name.startswith("libstdc++") for name in needed), needed


def test_release_files_pass_twine_check(wheel):
    pytest.importorskip("twine")
    checked = run([sys.executable, "-m", "twine", "check", "--strict",
                   str(source_distribution(wheel)), str(wheel)])
    assert checked.stdout.count("PASSED") == 2, checked.stdout


SMOKE = r"""
import importlib.metadata, sys, threading
import veldra
from veldra import Veldra, PanicException
from veldra import _native

assert _native.__file__.endswith("_native.abi3.so"), _native.__file__
assert "site-packages" in _native.__file__, _native.__file__
assert _native.__version__ == importlib.metadata.version("veldra"), _native.__version__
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


def passed(result):
    return " passed" in result.stdout and " failed" not in result.stdout


@on_each_interpreter
def test_wheel_on_interpreter(wheel, wheel_venv, tmp_path, version, python):
    env = clean_env()
    vpy = wheel_venv(python)
    # Run outside the repository so that nothing but the installed wheel is imported.
    smoke = run([vpy, "-c", SMOKE], cwd=tmp_path, env=env)
    assert smoke.stdout.startswith(f"smoke ok {version}")
    if version == platform.python_version():
        return  # this interpreter runs the distribution's whole suite (below)
    tests = source_tree(wheel) / "tests"
    files = [str(tests / name) for name in QUICK_TEST_FILES if (tests / name).exists()]
    result = run([vpy, "-m", "pytest", "-q", "-p", "no:cacheprovider", *NOT_FOR_THIS_WHEEL, *files],
                 cwd=tmp_path, env={**env, "VELDRA_ALLOCATION_SWEEP": "1"}, timeout=900)
    assert passed(result), result.stdout[-2000:]


def test_source_distribution_suite_passes_against_the_wheel(wheel, tmp_path):
    # Everything the suite needs (its helpers, data, examples, docs,
    # benchmarks and release settings) is in the source distribution, and
    # all of it passes against the wheel built from it.
    source = source_tree(wheel)
    vpy = make_venv(sys.executable, wheel, tmp_path, extras="test")
    result = subprocess.run([vpy, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-m", "not slow",
                             *NOT_FOR_THIS_WHEEL, str(source / "tests")],
                            cwd=source, env=clean_env(), capture_output=True, text=True, timeout=1800)
    assert result.returncode == 0 and passed(result), result.stdout[-4000:] + result.stderr[-2000:]
