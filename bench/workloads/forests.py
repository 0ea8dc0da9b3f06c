"""Forest against forest: the parse-forest example on veldra
(examples/forest.py) against parglare's GLR parser, which builds a shared
packed parse forest too, on the inputs of the GLR rows: the sums of 20 to
160 terms, 50 to 400 nested parentheses or negations, and the seeded mixed
set of 40.  One execution parses every input of a row once and drops each
forest (its release is timed too).

Each row is timed with the collector on, as in a program (every sample
starts after a collection), and off.  Beside them, on three rows, the same
driver with ``veldra.pop_paths`` written as the loop of ``pop_branches``
it replaces, and the driver with ``(state, node)`` pairs as stack values
(forest_pairs.py), both with the collector off: what the function and the
layout of the example save.  The summary rows are the geometric means of
parglare's time over veldra's; the memory rows the tracemalloc peak of one
parse with its forest alive (for the mixed set, the largest over it).
"""

from __future__ import annotations

import math
import statistics
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any

import forest
import forest_pairs
import veldra
from family import Family, Selected
from report import Row, format_bytes
from timing import Case, Target
from traced_memory import peak_bytes
from workloads.glr_recognizers import GLR_WORKLOADS, glr_inputs, peers

Parser = Callable[[list[str]], Any]

# parglare's time over veldra's: at least this, per row and in geometric
# mean; veldra's peak at most this share of parglare's.
GC_ON_EACH, GC_ON_MEAN, GC_OFF_EACH, MEMORY_SHARE = 3.0, 5.0, 2.5, 1 / 3
# The rows that also time what pop_paths and the stack layout save.
COMPARED = ("forest sum 80", "forest neg 400", "forest mixed 40")

ON, OFF = "collector on", "collector off"


def forest_rows(quick: bool = False) -> list[tuple[str, list[list[str]]]]:
    """(workload, token lists) of every row; ``quick`` leaves out the 160-term sum."""
    return [
        (f"forest {family} {size}", glr_inputs(family, size))
        for family, size in GLR_WORKLOADS
        if not (quick and family == "sum" and size >= 160)
    ]


def pop_paths_by_branches(value: Any, count: int, max_paths: int = 4096) -> list[tuple[tuple[Any, ...], Any]]:
    """``veldra.pop_paths`` as the loop of ``pop_branches`` it replaces."""
    paths = [((), value)]
    for _ in range(count):
        paths = [((top, *popped), rest) for popped, below in paths for top, rest in below.pop_branches()]
    return paths


@contextmanager
def reductions_by_branches() -> Iterator[None]:
    forest.pop_paths = pop_paths_by_branches
    try:
        yield
    finally:
        forest.pop_paths = veldra.pop_paths


def parse_by_branches(tokens: list[str]) -> Any:
    """The example's parser, its reductions popping one level at a time."""
    with reductions_by_branches():
        return forest.parse(tokens)


def parsers() -> dict[str, Parser]:
    """The forest builders, by variant; parglare's when the bench extra is installed."""
    built: dict[str, Parser] = {"veldra": forest.parse}
    if peers is not None:
        built["parglare"] = peers.ParglareGLR().forest
    return built


def parse_each(parse: Parser, inputs: Sequence[list[str]]) -> None:
    """What one execution does: parse every input once, dropping each forest."""
    for tokens in inputs:
        parse(tokens)


STATEMENT = "parse_each(parse, inputs)"


def timed(quick: bool) -> tuple[list[Case], list[Target]]:
    cases: list[Case] = []
    targets: list[Target] = []
    racing = parsers()
    for workload, inputs in forest_rows():
        slow = workload == "forest sum 160"
        share = 0.25 if slow else 1.0

        def case(variant: str, parse: Parser, collect: bool) -> None:
            namespace = {"parse_each": parse_each, "parse": parse, "inputs": inputs}
            cases.append(Case(workload, variant, STATEMENT, namespace, share=share, quick=not slow, collect=collect))

        for collect, setting in ((True, ON), (False, OFF)):
            for name, parse in racing.items():
                case(f"{name}, {setting}", parse, collect)
            if "parglare" in racing:
                bound = GC_ON_EACH if collect else GC_OFF_EACH
                targets.append(Target((workload, f"parglare, {setting}"), (workload, f"veldra, {setting}"), bound,
                                      f">= {bound:g}x veldra", at_least=True))
        if workload in COMPARED:
            case("veldra, pop_branches loop", parse_by_branches, False)
            targets.append(Target((workload, "veldra, pop_branches loop"), (workload, f"veldra, {OFF}"), None))
            case("veldra, (state, node) values", forest_pairs.parse, False)
            targets.append(Target((workload, "veldra, (state, node) values"), (workload, f"veldra, {OFF}"), None))
    return cases, targets


def geometric_mean(ratios: Sequence[float]) -> float:
    return math.exp(statistics.fmean(map(math.log, ratios)))


def summary(by_key: dict[tuple[str, str], Case]) -> list[Row]:
    """The geometric mean of parglare's time over veldra's, per setting of
    the collector, over the rows both took part in."""
    rows = []
    workloads = list(dict.fromkeys(workload for workload, _ in by_key if workload.startswith("forest ")))
    for setting, bound in ((ON, GC_ON_MEAN), (OFF, None)):
        ratios = []
        for workload in workloads:
            ours, theirs = by_key.get((workload, f"veldra, {setting}")), by_key.get((workload, f"parglare, {setting}"))
            if ours and theirs and not (ours.skipped or theirs.skipped):
                ratios.append(theirs.median() / ours.median())
        if ratios:
            mean = geometric_mean(ratios)
            row = Row("forest geometric mean", f"parglare / veldra, {setting}", f"{mean:.3g}x over {len(ratios)}")
            if bound is not None:
                row.target, row.holds = f">= {bound:g}x", "yes" if mean >= bound else "NO"
            rows.append(row)
    return rows


def peak_of(parse: Parser, inputs: Sequence[list[str]]) -> int:
    """The largest tracemalloc peak of one parse over ``inputs``, its result alive."""
    return max(peak_bytes(lambda tokens=tokens: parse(tokens))[0] for tokens in inputs)


def measure(selected: Selected, quick: bool) -> dict[str, Any]:
    """Peak bytes of both parsers per row, by workload and variant.  Each
    parser first parses a short sentence, so that what it builds once
    (tables by column, caches) is not counted."""
    racing = parsers()
    if "parglare" not in racing:
        return {}
    for parse in racing.values():
        parse(["num", "+", "num"])
    peaks = {
        workload: {name: peak_of(parse, inputs) for name, parse in racing.items()}
        for workload, inputs in forest_rows(quick)
        if selected(f"memory: {workload} peak")
    }
    return {"forest peaks": peaks}


def memory_rows(memory: dict[str, Any]) -> list[Row]:
    rows = []
    for workload, peaks in memory.get("forest peaks", {}).items():
        ours, theirs = peaks["veldra"], peaks["parglare"]
        label = f"memory: {workload} peak"
        rows.append(Row(label, "parglare", format_bytes(theirs)))
        rows.append(Row(label, "veldra", format_bytes(ours), ratio=f"{ours / theirs:.3g}", target="<= 1/3 parglare",
                        holds="yes" if ours <= theirs * MEMORY_SHARE else "NO"))
    return rows


FAMILY = Family(timed=timed, summary=summary, one_section=True, measure=measure, memory_rows=memory_rows)
