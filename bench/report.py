"""The table of the benchmark run: its rows, how each is judged against its
target, how it is printed, and what the JSON file holds."""

from __future__ import annotations

import importlib.metadata
import math
import os
import platform
import statistics
import subprocess
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import veldra
from timing import Case, Target

ROOT = Path(__file__).resolve().parents[1]


@dataclass
class Row:
    workload: str
    variant: str
    value: str
    spread: str = ""
    ratio: str = ""
    target: str = ""
    holds: str = ""


SKIPPED = "(skipped: exceeds time budget)"


def format_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def format_bytes(size: float) -> str:
    if abs(size) >= 1 << 20:
        return f"{size / (1 << 20):.3g} MiB"
    if abs(size) >= 1 << 10:
        return f"{size / (1 << 10):.3g} KiB"
    return f"{size:.3g} B"


def spread_of(samples: list[float]) -> str:
    if len(samples) < 4:
        return ""
    q1, _, q3 = statistics.quantiles(samples, n=4)
    return f"{100 * (q3 - q1) / statistics.median(samples):.0f}%"


def growth_rows(
    by_key: dict[tuple[str, str], Case], prefix: str, sizes: dict[str, tuple[int, ...]], tolerance: float = 0.1
) -> list[Row]:
    """Log-log slope of veldra's and the dict's times between consecutive
    sizes of each input family, for the workloads named
    ``"<prefix> <family> <size>"``: veldra's may be at most ``tolerance``
    above the dict's."""
    rows = []
    for family, family_sizes in sizes.items():
        for small, large in zip(family_sizes, family_sizes[1:]):
            slopes = {}
            for variant in ("veldra", "dict"):
                a = by_key.get((f"{prefix} {family} {small}", variant))
                b = by_key.get((f"{prefix} {family} {large}", variant))
                if a and b and not (a.skipped or b.skipped):
                    slopes[variant] = math.log(b.median() / a.median()) / math.log(large / small)
            if len(slopes) == 2:
                holds = slopes["veldra"] <= slopes["dict"] + tolerance
                rows.append(
                    Row(
                        f"{prefix} {family} growth",
                        f"{small}->{large}",
                        f"{slopes['veldra']:.2f} vs {slopes['dict']:.2f}",
                        target=f"<= dict+{tolerance}",
                        holds="yes" if holds else "NO",
                    )
                )
    return rows


def judge(row: Row, case: Case, target: Target, by_key: dict[tuple[str, str], Case]) -> None:
    """Fill in ``row``'s ratio, target and verdict for ``target`` of ``case``:
    a skipped case misses its target; a missing or skipped reference leaves
    the row without a ratio."""
    if case.skipped:
        if target.bound is not None:
            row.target, row.holds = target.text, "NO"
        return
    reference = by_key.get(target.reference)
    if reference is None or reference.skipped:
        return
    ratio = case.median() / reference.median()
    if target.against is not None:
        theirs = [by_key.get(key) for key in target.against]
        if any(peer is None or peer.skipped for peer in theirs):
            return
        growth = theirs[0].median() / theirs[1].median()
        row.value = row.value or f"{ratio:.3g}x vs {growth:.3g}x"
        ratio /= growth
    row.ratio = f"{ratio:.3g}"
    if target.bound is not None:
        row.target = target.text
        row.holds = "yes" if target.holds(ratio) else "NO"


def timed_rows(cases: list[Case], targets: list[Target]) -> list[Row]:
    """One row per case, with its first target; each further target of a
    case gets a row of its own below it ("<variant> vs <reference variant>")."""
    by_key = {case.key: case for case in cases}
    by_case: dict[tuple[str, str], list[Target]] = {}
    for target in targets:
        by_case.setdefault(target.case, []).append(target)
    rows = []
    for case in cases:
        if case.skipped:
            row = Row(case.workload, case.variant, SKIPPED)
        else:
            row = Row(case.workload, case.variant, format_time(case.median()), spread_of(case.samples))
        own = by_case.get(case.key, [])
        case_rows = [row] + [Row(case.workload, f"{case.variant} vs {t.reference[1]}", "") for t in own[1:]]
        for case_row, target in zip(case_rows, own):
            judge(case_row, case, target, by_key)
        rows.extend(case_rows)
    return rows


def sections_by_name(rows: list[Row]) -> list[list[Row]]:
    """``rows`` in sections: a run of rows whose workloads are named alike up
    to the first colon ("1k alts: push", "1k alts: pop") is one section."""
    sections: list[list[Row]] = []
    previous = None
    for row in rows:
        name = row.workload.split(":")[0]
        if sections and name == previous:
            sections[-1].append(row)
        else:
            sections.append([row])
        previous = name
    return sections


def print_table(sections: list[list[Row]]) -> None:
    """The table, a blank line between its sections."""
    rows = [row for section in sections for row in section]
    header = Row("workload", "variant", "median/op", "iqr", "ratio", "target", "holds")
    columns = ("workload", "variant", "value", "spread", "ratio", "target", "holds")
    table = [header, *rows]
    widths = {c: max(len(getattr(row, c)) for row in table) for c in columns}
    right = {"value", "spread", "ratio"}

    def line(row: Row) -> str:
        cells = []
        for column in columns:
            text = getattr(row, column)
            cells.append(text.rjust(widths[column]) if column in right else text.ljust(widths[column]))
        return "  ".join(cells).rstrip()

    print(line(header))
    print("  ".join("-" * widths[c] for c in columns))
    for number, section in enumerate(sections):
        if number:
            print()
        for row in section:
            print(line(row))


def print_heading(info: dict[str, Any], rounds: int, collect: bool, peers_missing: bool) -> None:
    """The lines above the table: the machine, the commit, the run."""
    print(
        f"veldra benchmarks: {info['cpu'] or platform.processor()}, {info['cpus']} CPUs, "
        f"Python {platform.python_version()}, commit {(info['git_commit'] or '?')[:10]}"
        f"{' (modified)' if info['git_dirty'] else ''}; {rounds} rounds"
        f"{'; garbage collector on' if collect else ''}"
    )
    print(
        "ratio: median of the case over the median of its reference (the call floor, the dict baseline, ...;\n"
        "veldra for the peer parsers).  memory: glr ... peak: the tracemalloc peak while parsing"
    )
    if peers_missing:
        print('the parglare and lark rows are left out: they need the bench extra (pip install ".[bench]")')
    print()


def json_report(
    info: dict[str, Any], options: dict[str, Any], cases: Sequence[Case], memory: dict[str, Any], rows: list[Row]
) -> dict[str, Any]:
    """What ``--json`` writes: the machine, the options, every case with its
    raw samples, the memory measurements and the table."""
    return {
        "machine": info,
        "options": options,
        "cases": [
            {
                "workload": case.workload,
                "variant": case.variant,
                "stmt": case.stmt,
                "loops_per_sample": case.number,
                "operations_per_loop": case.per,
                "samples": case.samples,
                "median": None if case.skipped else case.median(),
                "skipped": case.skipped,
            }
            for case in cases
        ],
        "memory": memory,
        "table": [row.__dict__ for row in rows],
    }


def machine() -> dict[str, Any]:
    cpu = ""
    try:
        with open("/proc/cpuinfo") as info:
            for text in info:
                if text.startswith("model name"):
                    cpu = text.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    commit = dirty = None
    try:
        commit = subprocess.run(
            ["git", "-C", str(ROOT), "rev-parse", "HEAD"], capture_output=True, text=True, check=True
        ).stdout.strip()
        dirty = bool(
            subprocess.run(
                ["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                capture_output=True,
                text=True,
                check=True,
            ).stdout.strip()
        )
    except (OSError, subprocess.CalledProcessError):
        pass
    return {
        "python": sys.version,
        "implementation": platform.python_implementation(),
        "platform": platform.platform(),
        "cpu": cpu,
        "cpus": os.cpu_count(),
        "git_commit": commit,
        "git_dirty": dirty,
        "veldra_file": veldra.__file__,
        "veldra_version": getattr(veldra, "__version__", None),
        "peers": {name: installed_version(name) for name in ("parglare", "lark")},
    }


def installed_version(distribution: str) -> str | None:
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return None
