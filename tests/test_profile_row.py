"""bench/profile_row.py: its rows run, and it reads callgrind's summary right.

A profile that runs another statement than the row it names, or that
misreads the tool's output, sends its reader after the wrong function.
"""

from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

_TOOL = Path(__file__).resolve().parents[1] / "bench" / "profile_row.py"
_spec = importlib.util.spec_from_file_location("bench_profile_row", _TOOL)
profile_row = importlib.util.module_from_spec(_spec)
sys.modules["bench_profile_row"] = profile_row
_spec.loader.exec_module(profile_row)


@pytest.mark.parametrize("row", [row for row in profile_row.ROWS if row not in profile_row.FOLD_ROWS])
def test_every_row_runs_its_statement(row: str) -> None:
    profile_row._run_child(row, 1)


@pytest.mark.parametrize("row", list(profile_row.FOLD_ROWS))
def test_fold_rows_add_their_batch(row: str) -> None:
    # At the table's sizes a fold row takes a second to build and run: its
    # statement runs here on a value of 50 stacks made the same way.
    op, shape, _ = profile_row.FOLD_ROWS[row]
    build, stmt = profile_row._fold(op, shape, 50)
    assert stmt == profile_row.ROWS[row][1]
    value = eval(stmt, build())
    expected = profile_row.folds.fold_stacks(shape, 0, 50 + profile_row.folds.FOLD_BATCH)
    assert sorted(tuple(stack) for stack, _ in value.to_stacks()) == sorted(expected)


# The summary of callgrind_annotate 3.19 with --auto=no, cut down: one
# function listed under two source files (inlined code) and a recursion
# level, which must be folded into their function.
SUMMARY_FEWER = """\
--------------------------------------------------------------------------------
Ir
--------------------------------------------------------------------------------
1,000,000 (100.0%)  PROGRAM TOTALS

--------------------------------------------------------------------------------
Ir                  file:function
--------------------------------------------------------------------------------
300,000 (30.00%)  ???:_PyEval_EvalFrameDefault [/usr/lib/libpython3.11.so.1.0]
 50,000 ( 5.00%)  ???:_PyEval_EvalFrameDefault'2 [/usr/lib/libpython3.11.so.1.0]
 20,000 ( 2.00%)  src/nodes/unweighted.cpp:veldra::(anonymous namespace)::group_nodes(std::span<veldra::Ref<veldra::UNode>, 18446744073709551615ul>) [/x/_native.abi3.so]
 10,000 ( 1.00%)  src/common/small_vec.h:veldra::(anonymous namespace)::group_nodes(std::span<veldra::Ref<veldra::UNode>, 18446744073709551615ul>) [/x/_native.abi3.so]
 """
SUMMARY_MORE = SUMMARY_FEWER.replace("1,000,000 (100.0%)", "1,900,000 (100.0%)").replace(
    "300,000 (30.00%)", "600,000 (30.00%)"
).replace(" 20,000 ( 2.00%)", "140,000 ( 2.00%)")


def test_reads_instructions_per_call_by_function() -> None:
    fewer = profile_row.function_costs(SUMMARY_FEWER)
    assert fewer == {
        "PROGRAM TOTALS": 1_000_000,
        "_PyEval_EvalFrameDefault": 350_000,
        "veldra::{anon}::group_nodes": 30_000,
    }
    more = profile_row.function_costs(SUMMARY_MORE)
    # Three calls more: the difference, per call, most first.
    assert profile_row.per_call(fewer, more, 3) == [
        (300_000.0, "PROGRAM TOTALS"),
        (100_000.0, "_PyEval_EvalFrameDefault"),
        (40_000.0, "veldra::{anon}::group_nodes"),
    ]


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif(bool(os.environ.get("VELDRA_SANITIZED")), reason="the sanitizers do not run under valgrind")
def test_profiles_a_row_under_callgrind() -> None:
    done = subprocess.run(
        [sys.executable, str(_TOOL), "call floor", "--calls", "20", "--top", "5"],
        capture_output=True,
        text=True,
        check=True,
    )
    head, *lines = done.stdout.splitlines()
    assert head.startswith("call floor: ") and "instructions per call" in head
    per_call = int(head.split(": ")[1].split(" ")[0].replace(",", ""))
    assert 100 < per_call < 5_000  # one is_empty() and its loop
    assert any("m_is_empty" in line or "EvalFrame" in line for line in lines)
