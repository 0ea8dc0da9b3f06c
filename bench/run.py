#!/usr/bin/env python3
"""Benchmarks of veldra against the call floor, a dict of tuples and, for the
GLR example, two published pure-Python parsers.

Every case is timed in the same run, round-robin (timing.py): one
calibration pass picks the number of loops per sample for each case (so that
one sample takes at least ``--min-time`` seconds), then every round takes
one sample of every case, in a shuffled (seeded) order.  A case that is slow
on its own takes part in fewer, evenly spread rounds, and a case that may
fall off a cliff is stopped when its first execution runs past the time
budget (``--budget``) and listed as skipped.  The table (report.py) shows,
per case, the median time of one operation, its ratio to the median of its
reference case and whether that ratio meets the target; the memory rows
follow.

    python bench/run.py                 # the full run (a few minutes)
    python bench/run.py --quick         # a smoke run: few rounds, no 160-term sum, no merge_all of 100k
    python bench/run.py --only glr      # only the workloads whose name contains "glr"
    python bench/run.py --only fold     # adding one stack to a large value, against a persistent map
    python bench/run.py --json out.json # also write every raw sample

The rows, their inputs and targets are in workloads/, one module per family
of rows; importing them runs nothing.  The peer parsers and the persistent
map of the fold rows (``immutables``) come with the bench extra
(``pip install ".[bench]"``); without it their rows are left out.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

from family import Family  # noqa: E402
from report import Row, json_report, machine, print_heading, print_table, sections_by_name, timed_rows  # noqa: E402
from timing import Case, Target, run_rounds  # noqa: E402
from workloads import FAMILIES, glr_recognizers  # noqa: E402


def chosen(
    cases: list[Case], targets: list[Target], selected: Callable[[str], bool]
) -> tuple[list[Case], list[Target]]:
    """The cases ``selected`` wants by workload, with the cases their targets
    refer to, and the targets of those cases."""
    wanted = {case.key for case in cases if selected(case.workload)}
    wanted |= {t.reference for t in targets if t.case in wanted}
    wanted |= {key for t in targets if t.case in wanted and t.against for key in t.against}
    return [case for case in cases if case.key in wanted], [t for t in targets if t.case in wanted]


def plan(
    quick: bool, selected: Callable[[str], bool], collect: bool
) -> list[tuple[Family, list[Case], list[Target]]]:
    """Each family's cases and targets, as ``--quick`` and ``--only`` leave
    them; with ``collect`` (``--gc``) every case keeps the collector on,
    otherwise the cases made to keep it on."""
    planned = []
    for family in FAMILIES:
        if family.timed is None:
            continue
        cases, targets = family.timed(quick)
        if quick:
            cases = [case for case in cases if case.quick]
        cases, targets = chosen(cases, targets, selected)
        for case in cases:
            case.collect = case.collect or collect
        planned.append((family, cases, targets))
    return planned


def measure_memory(selected: Callable[[str], bool], quick: bool) -> dict[str, Any]:
    """Every family's memory measurements, in one dict."""
    memory: dict[str, Any] = {}
    for family in FAMILIES:
        if family.measure is not None:
            measured = family.measure(selected, quick)
            if clash := memory.keys() & measured.keys():
                raise RuntimeError(f"two families measure {sorted(clash)}")
            memory.update(measured)
    return memory


def table_sections(planned: list[tuple[Family, list[Case], list[Target]]], memory: dict[str, Any]) -> list[list[Row]]:
    """The sections of the table: each family's timed rows (the cases it
    timed, with its summary rows), then every family's memory rows."""
    sections: list[list[Row]] = []
    for family, cases, targets in planned:
        rows = timed_rows(cases, targets)
        if family.summary is not None:
            rows += family.summary({case.key: case for case in cases})
        if family.one_section:
            sections += [rows] if rows else []
        else:
            sections += sections_by_name(rows)
    memory_rows = [row for family in FAMILIES if family.memory_rows is not None for row in family.memory_rows(memory)]
    return sections + sections_by_name(memory_rows)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="few short rounds, without the 160-term sum and the merge_all of 100k values")
    parser.add_argument("--only", metavar="SUBSTRING", help="only workloads whose name contains SUBSTRING")
    parser.add_argument("--json", metavar="PATH", help="write raw samples, medians and the machine to PATH")
    parser.add_argument("--rounds", type=int, help="rounds of samples (default 15, quick 3)")
    parser.add_argument("--min-time", type=float, help="seconds per sample at least (default 0.05, quick 0.01)")
    parser.add_argument("--budget", type=float, default=3.0,
                        help="seconds one execution of a budgeted case may take before it is skipped (default 3)")
    parser.add_argument("--gc", action="store_true",
                        help="keep the garbage collector on while a sample runs (timeit turns it off)")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=sys.stderr.isatty(),
                        help="show the round on standard error (default: when it is a terminal)")
    args = parser.parse_args(argv)

    rounds = args.rounds or (3 if args.quick else 15)
    min_time = args.min_time or (0.01 if args.quick else 0.05)
    keep_after = 0.5

    def selected(workload: str) -> bool:
        return args.only is None or args.only in workload

    planned = plan(args.quick, selected, args.gc)
    every_case = [case for _, cases, _ in planned for case in cases]

    run_rounds(every_case, rounds, min_time, keep_after, args.budget, progress=args.progress)
    memory = measure_memory(selected, args.quick)
    sections = table_sections(planned, memory)
    rows = [row for section in sections for row in section]

    info = machine()
    print_heading(info, rounds, args.gc, peers_missing=glr_recognizers.peers is None)
    print_table(sections)

    if args.json:
        options = {
            "quick": args.quick,
            "only": args.only,
            "rounds": rounds,
            "min_time": min_time,
            "budget": args.budget,
            "gc": args.gc,
        }
        report = json_report(info, options, every_case, memory, rows)
        Path(args.json).write_text(json.dumps(report, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
