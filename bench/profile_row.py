#!/usr/bin/env python3
"""Where the instructions of one benchmark row go, per call, function by function.

    python bench/profile_row.py --list                  # the rows it can profile
    python bench/profile_row.py "one stack d10: push"    # 20 functions with the most instructions of their own
    python bench/profile_row.py "glr mixed 40" --inclusive --top 40

It runs the row's statement under valgrind's callgrind twice, ``--calls``
times and twice as many times, in a child process with ``PYTHONHASHSEED=0``,
and divides the difference by ``--calls``: what the setup costs (imports,
building the input) cancels out, and what remains is one call of the
statement, the interpreter's share included.  Functions are named only when
the extension keeps its symbols:

    pip install . -Cinstall.strip=false -Ccmake.define.CMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer"

Instructions are not time (cache misses and mispredicted branches cost
more than their count), but they repeat exactly from run to run, so two
builds can be compared one function at a time.  The rows use the builders
and statements of the table's rows (workloads/), at the sizes of the table.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

from veldra import Veldra  # noqa: E402
from inputs import random_stacks  # noqa: E402
from workloads import alternatives, construction, folds, glr_recognizers, one_stack  # noqa: E402


def _one_stack(op: str) -> tuple[Callable[[], dict[str, Any]], str]:
    return (lambda: one_stack.one_stack_namespace(Veldra)), one_stack.ONE_STACK_OPERATIONS[op]


def _alternatives(op: str, weighted: bool) -> tuple[Callable[[], dict[str, Any]], str]:
    return (lambda: alternatives.alts_namespace(Veldra, weighted=weighted)), alternatives.ALT_OPERATIONS[op]


def _merge_all(weighted: bool, count: int) -> tuple[Callable[[], dict[str, Any]], str]:
    return (lambda: construction.merge_all_namespace(Veldra, random_stacks(count), weighted=weighted)), construction.MERGE_ALL


def _glr(family: str, size: int, plain: bool = False) -> tuple[Callable[[], dict[str, Any]], str]:
    def namespace() -> dict[str, Any]:
        if plain:
            accepts = glr_recognizers.plain_glr_parsers(with_dict=False)["plain veldra"]
        else:
            accepts = glr_recognizers.glr_parsers(with_peers=False)["veldra"]
        return {"count_accepted": glr_recognizers.count_accepted, "accepts": accepts, "inputs": glr_recognizers.glr_inputs(family, size)}

    return namespace, glr_recognizers.GLR_STATEMENT


def _fold(op: str, shape: str, count: int) -> tuple[Callable[[], dict[str, Any]], str]:
    stmt, weighted = folds.FOLD_OPERATIONS[op]
    return (lambda: folds.fold_namespace(Veldra, shape, count, weighted=weighted)), stmt


# The fold rows: row name -> (fold, shape, stacks held before the batch).
FOLD_ROWS: dict[str, tuple[str, str, int]] = {
    f"fold {op}: {shape} {size}": (op, shape, count)
    for op in folds.FOLD_OPERATIONS
    for shape in folds.FOLD_SHAPES
    for count, size in folds.FOLD_SIZES
}


# Row name (as run.py prints it, the veldra variant; "... plain" for the GLR
# rows of the plain driver) -> (namespace builder, statement).  A fold row's
# statement adds folds.FOLD_BATCH stacks: a call is that many additions.
ROWS: dict[str, tuple[Callable[[], dict[str, Any]], str]] = {
    "call floor": _one_stack("is_empty"),
    **{f"one stack d10: {op}": _one_stack(op) for op in ("push", "pop", "with_stack", "merge")},
    **{
        f"1k alts{' weighted' if weighted else ''}: {op}": _alternatives(op, weighted)
        for weighted in (False, True)
        for op in alternatives.ALT_OPERATIONS
    },
    "from_unweighted 100k d10": (
        lambda: {"Veldra": Veldra, "stacks": random_stacks(100_000)},
        construction.FROM_UNWEIGHTED,
    ),
    **{
        f"merge_all of one-stack d10{', weighted' if weighted else ''} {size}": _merge_all(weighted, count)
        for weighted in (False, True)
        for count, size in ((10_000, "10k"), (100_000, "100k"))
    },
    **{row: _fold(*fold) for row, fold in FOLD_ROWS.items()},
    **{f"glr {family} {size}": _glr(family, size) for family, size in glr_recognizers.GLR_WORKLOADS},
    **{f"glr {family} {size} plain": _glr(family, size, plain=True) for family, size in glr_recognizers.GLR_WORKLOADS},
}

# A line of callgrind_annotate's function summary: "1,234 (5.6%)  file:function [object]".
_SUMMARY_LINE = re.compile(r"\s*([\d,]+)\s+\([^)]*\)\s+(.+)")


def function_costs(annotated: str) -> dict[str, int]:
    """Instructions by function from callgrind_annotate's summary (one
    function may be listed once per source file it was inlined from)."""
    costs: dict[str, int] = {}
    for line in annotated.splitlines():
        match = _SUMMARY_LINE.match(line)
        if match is None:
            continue
        name = match.group(2).rsplit(" [", 1)[0]
        name = name.split(":", 1)[1] if ":" in name and not name.startswith("0x") else name
        name = name.replace("(anonymous namespace)", "{anon}")
        name = re.sub(r"\(.*", "", name).strip() or "?"
        name = re.sub(r"'\d+$", "", name)  # callgrind's mark of a recursion level
        costs[name] = costs.get(name, 0) + int(match.group(1).replace(",", ""))
    return costs


def per_call(fewer: dict[str, int], more: dict[str, int], calls: int) -> list[tuple[float, str]]:
    """Instructions per call by function, most first: the difference of a
    run with ``calls`` more calls than the other, divided by ``calls``."""
    rows = [((more.get(name, 0) - fewer.get(name, 0)) / calls, name) for name in set(fewer) | set(more)]
    return sorted((row for row in rows if row[0] >= 0.5), reverse=True)


def _callgrind(row: str, calls: int, inclusive: bool, workdir: Path) -> dict[str, int]:
    out = workdir / f"callgrind.{calls}"
    env = {**os.environ, "PYTHONHASHSEED": "0"}
    command = [
        "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
        sys.executable, str(Path(__file__).resolve()), "--child", row, str(calls),
    ]  # fmt: skip
    if shutil.which("setarch"):
        command = ["setarch", "-R", *command]  # the same addresses in both runs
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    annotate = ["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}", "--auto=no", str(out)]
    return function_costs(subprocess.run(annotate, check=True, capture_output=True, text=True).stdout)


def profile(row: str, calls: int, inclusive: bool) -> list[tuple[float, str]]:
    with tempfile.TemporaryDirectory() as workdir:
        fewer = _callgrind(row, calls, inclusive, Path(workdir))
        more = _callgrind(row, 2 * calls, inclusive, Path(workdir))
    return per_call(fewer, more, calls)


def _run_child(row: str, calls: int) -> None:
    build, stmt = ROWS[row]
    namespace = build()
    # As timeit runs it: the statement's names are globals, the loop's local.
    exec(compile(f"def loop(calls):\n    for _ in range(calls):\n        {stmt}", "<profiled>", "exec"), namespace)
    namespace["loop"](calls)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("row", nargs="?", help="a row of the benchmark table (see --list)")
    parser.add_argument("--list", action="store_true", help="list the rows that can be profiled")
    parser.add_argument("--calls", type=int, default=None, help="calls of the statement (default: 2 for the GLR, construction, merge_all and fold rows, 2000 for the rest)")
    parser.add_argument("--top", type=int, default=20, help="functions to show (default 20)")
    parser.add_argument("--inclusive", action="store_true", help="count what a function calls as its own (recursion counts again)")
    parser.add_argument("--child", nargs=2, metavar=("ROW", "CALLS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        _run_child(args.child[0], int(args.child[1]))
        return
    if args.list or not args.row:
        print("\n".join(ROWS))
        return
    if args.row not in ROWS:
        parser.error(f"no row {args.row!r}; --list shows them")
    for tool in ("valgrind", "callgrind_annotate"):
        if shutil.which(tool) is None:
            parser.error(f"{tool} is not installed (Debian: apt-get install valgrind)")
    if args.calls is not None and args.calls < 1:
        parser.error("--calls must be at least 1")
    slow = args.row.startswith(("glr", "from_unweighted", "merge_all", "fold"))
    calls = args.calls or (2 if slow else 2000)
    rows = profile(args.row, calls, args.inclusive)
    total = next((cost for cost, name in rows if name == "PROGRAM TOTALS"), 0.0)
    print(f"{args.row}: {total:,.0f} instructions per call ({calls} and {2 * calls} calls under callgrind)")
    kind = "inclusive" if args.inclusive else "self"
    print(f"{kind:>14}  function")
    for cost, name in [row for row in rows if row[1] != "PROGRAM TOTALS"][: args.top]:
        print(f"{cost:14,.0f}  {name}")


if __name__ == "__main__":
    main()
