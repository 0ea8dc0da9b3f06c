"""The stub matches the runtime, its results are typed precisely, its
docstrings open with the runtime ones and their examples run, and the
examples type-check strictly."""

import ast
import doctest
import importlib.util
import inspect
import pathlib
import re
import subprocess
import sys
import types
import typing

import pytest

from veldra._native import Veldra

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "src" / "veldra" / "_native.pyi"
TYPED_USER = ROOT / "tests" / "typed_user.py"


needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="needs mypy")


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd)


def mypy_strict(tmp_path, *files):
    return run("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *map(str, files), cwd=tmp_path)


@needs_mypy
def test_stub_matches_runtime(tmp_path):
    # From outside the checkout, so that the installed package is the one checked.
    done = run("mypy.stubtest", "veldra", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


@needs_mypy
def test_examples_type_check_strictly(tmp_path):
    done = mypy_strict(tmp_path, *sorted((ROOT / "examples").glob("*.py")))
    assert done.returncode == 0, done.stdout + done.stderr


# --------------------------------------------------------------------------
# Docstrings


def stub_docstrings():
    """The stub's docstrings of the class (under "Veldra") and of its methods.
    A method with overloads carries its docstring on a plain definition under
    `if not TYPE_CHECKING`, so the whole class body is searched."""
    stub = ast.parse(STUB.read_text())
    [cls] = [n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "Veldra"]
    docs = {"Veldra": ast.get_docstring(cls)}
    for node in ast.walk(cls):
        if isinstance(node, ast.FunctionDef) and (doc := ast.get_docstring(node)) is not None:
            assert node.name not in docs, f"{node.name} is documented twice"
            docs[node.name] = doc
    return docs


def runtime_docstrings():
    """The docstrings written in the native type: the class's, and those of
    the methods in its method table (not the slots' generic ones)."""
    docs = {"Veldra": inspect.getdoc(Veldra)}
    for name, attribute in vars(Veldra).items():
        if type(attribute).__name__ in ("method_descriptor", "classmethod_descriptor"):
            docs[name] = inspect.getdoc(getattr(Veldra, name))
    return docs


STUB_DOCS = stub_docstrings()


def test_stub_docstrings_match_runtime():
    # The native method table is where the docstrings are written. The stub
    # opens each with it verbatim, so that it stays the summary, and then says
    # more after a blank line.
    runtime = runtime_docstrings()
    assert sorted(STUB_DOCS) == sorted(runtime)
    for name, summary in runtime.items():
        assert summary, name
        documented = STUB_DOCS[name]
        assert documented.startswith(summary + "\n\n"), name
        more = documented[len(summary) + 2:]
        assert more.strip() and not more[0].isspace(), name
        assert summary not in more, name


METHODS = sorted(name for name in STUB_DOCS if name != "Veldra")


@pytest.mark.parametrize("name", METHODS)
def test_stub_docstring_examples_run(name):
    # Each method's docstring shows a call; it runs against the installed
    # module and prints what the docstring says.
    test = doctest.DocTestParser().get_doctest(STUB_DOCS[name], {"Veldra": Veldra}, name, str(STUB), 0)
    assert test.examples, f"{name} has no example"
    report = []
    result = doctest.DocTestRunner(verbose=False).run(test, out=report.append)
    assert result.failed == 0, "".join(report)


# --------------------------------------------------------------------------
# Results are typed precisely


@needs_mypy
def test_typed_user_program_checks_strictly_and_runs(tmp_path):
    # --strict reports a function that returns Any where it promises a type
    # (no-any-return): the program returns the results of tops(), top(),
    # joined_weight(), to_stacks() and pop_branches() as precise types.
    checked = mypy_strict(tmp_path, TYPED_USER)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    ran = subprocess.run([sys.executable, str(TYPED_USER)], capture_output=True, text=True, cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr


MISTAKES_HEADER = '''\
from veldra import Veldra, pop_paths

class Cost:
    def join(self, other: "Cost") -> "Cost":
        return self

v = Veldra.from_stacks([([1, 2], Cost()), ([1, 3], Cost())])
'''

# (what goes wrong, a line of user code, the error code mypy must report on it)
MISTAKES = [
    ("top-is-V", "wrong_top: str = v.top()", "assignment"),
    ("tops-is-set-of-V", "wrong_tops: set[str] = v.tops()", "assignment"),
    ("joined_weight-is-W", "wrong_weight: int = v.joined_weight()", "assignment"),
    ("empty_weight-is-W", "wrong_empty: None = v.empty_weight()", "assignment"),
    ("to_stacks-pairs", "wrong_stacks: list[tuple[list[int], None]] = v.to_stacks()", "assignment"),
    ("pop_branches-pairs", "wrong_branches: list[tuple[str, Veldra[int, Cost]]] = v.pop_branches()",
     "assignment"),
    ("pop_paths-pairs", "wrong_paths: list[tuple[tuple[str, ...], Veldra[int, Cost]]] = pop_paths(v, 2)",
     "assignment"),
    ("push-takes-V", 'v.push("x")', "arg-type"),
    ("retain_top-takes-V", 'v.retain_top("x")', "arg-type"),
    ("merge-takes-same-weights", "v.merge(Veldra.from_unweighted([[1]]))", "arg-type"),
    ("from_stack-omitted-weight-is-None", "wrong_default: Veldra[int, Cost] = Veldra.from_stack([1])",
     "assignment"),
    ("from_unweighted-is-None", 'wrong_plain: Veldra[str, Cost] = Veldra.from_unweighted([["a"]])', "assignment"),
    ("with_stack-omitted-weight-widens", "wrong_mixed: Veldra[int, Cost] = v.with_stack([4])", "assignment"),
    ("values-hashable", "Veldra.from_stack([[1]])", "type-var"),
    ("weights-join", "Veldra.from_stack([1], 5)", "call-overload"),
    ("new-needs-annotation", "unknown = Veldra()", "var-annotated"),
]


@needs_mypy
def test_type_mistakes_are_reported(tmp_path):
    # Every line holds one mistake, and mypy reports each one on its line
    # with its code, and nothing else: were the results Any, the
    # assignments would pass.
    lines = MISTAKES_HEADER.splitlines() + [code for _, code, _ in MISTAKES]
    first = len(MISTAKES_HEADER.splitlines()) + 1
    program = tmp_path / "mistakes.py"
    program.write_text("\n".join(lines) + "\n")
    done = mypy_strict(tmp_path, program)
    reported = {(int(m[1]), m[2]) for m in re.finditer(r"^(?:.*[/\\])?mistakes\.py:(\d+): error: .*\[([\w-]+)\]$",
                                                       done.stdout, re.M)}
    expected = {(first + i, code): what for i, (what, _, code) in enumerate(MISTAKES)}
    assert [what for key, what in expected.items() if key not in reported] == [], done.stdout
    assert sorted(reported - expected.keys()) == [], done.stdout


# --------------------------------------------------------------------------
# Subscripting at run time


def test_class_subscript_makes_a_generic_alias():
    class Cost:
        def join(self, other):
            return self

    alias = Veldra[int, Cost]
    assert type(alias) is types.GenericAlias
    assert alias.__origin__ is Veldra and alias.__args__ == (int, Cost)
    assert typing.get_origin(alias) is Veldra and typing.get_args(Veldra[int, None]) == (int, None)
    made = Veldra[int, Cost]()
    assert type(made) is Veldra and made.is_empty()

    def annotated(value: "Veldra[int, Cost]") -> "Veldra[int, None]": ...

    hints = typing.get_type_hints(annotated, localns={"Veldra": Veldra, "Cost": Cost})
    assert hints == {"value": Veldra[int, Cost], "return": Veldra[int, None]}
    # Only the class: values stay unsubscriptable, and aliases are no classes.
    with pytest.raises(TypeError):
        Veldra.from_stack([1])[0]
    with pytest.raises(TypeError):
        isinstance(made, Veldra[int, Cost])
