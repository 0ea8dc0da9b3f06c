"""The README's code, the examples and the documentation site: the code
runs as it stands, and the site builds without a warning."""

import ast
import html
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
PAGES = sorted(DOCS.glob("*.md"))
FENCE = re.compile(r"^```(\S*)\n(.*?)^```", re.S | re.M)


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


@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_docs_page_code_runs(page):
    # A page's Python blocks run in order in one namespace, as a reader
    # follows them; other blocks are commands (sh) or plain text.
    blocks = FENCE.findall(page.read_text())
    assert {kind for kind, _ in blocks} <= {"python", "sh", "text"}, page.name
    namespace = {"__name__": f"docs_{page.stem}"}
    for kind, code in blocks:
        if kind == "python":
            exec(compile(code, str(page), "exec"), namespace)


def stub_fuller_paragraphs():
    """(name, text) of each method documented in the type stub: the first
    paragraph after the runtime docstring it opens with, as the page shows
    it (code marks dropped, white space run together)."""
    from veldra import Veldra
    stub = ast.parse((ROOT / "src" / "veldra" / "_native.pyi").read_text())
    [cls] = [n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "Veldra"]
    for node in ast.walk(cls):
        if isinstance(node, ast.FunctionDef) and (doc := ast.get_docstring(node)) is not None:
            summary = inspect.getdoc(getattr(Veldra, node.name))
            first = doc.removeprefix(summary).strip().split("\n\n")[0]
            yield node.name, " ".join(first.replace("``", "").split())


@pytest.mark.slow
def test_docs_site_builds_strictly(tmp_path):
    for plugin in ("mkdocs", "material", "mkdocstrings_handlers.python"):
        pytest.importorskip(plugin)
    site = tmp_path / "site"
    # --strict: a warning (a broken link, a docstring that does not parse) fails the build.
    built = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "-f", str(ROOT / "mkdocs.yml"),
                            "-d", str(site)], capture_output=True, text=True, cwd=ROOT,
                           env={**os.environ, "NO_MKDOCS_2_WARNING": "1"})
    assert built.returncode == 0, built.stderr
    api = (site / "api" / "index.html").read_text()
    # The reference is generated from the type stub: every public method is in it.
    from veldra import Veldra
    methods = [name for name in dir(Veldra) if not name.startswith("__") and callable(getattr(Veldra, name))]
    assert [name for name in methods if f'id="veldra.Veldra.{name}"' not in api] == []
    # Each method's entry holds the stub's fuller text, not only the summary
    # that the method carries at run time.
    text = " ".join(html.unescape(re.sub(r"<[^>]+>", "", api)).split())
    assert [name for name, phrase in stub_fuller_paragraphs() if not phrase or phrase not in text] == []
    assert "Changelog" in (site / "changelog" / "index.html").read_text()
