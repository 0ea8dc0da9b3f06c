#!/usr/bin/env python3
"""Forest against forest: the parse-forest example on veldra (examples/forest.py)
against parglare's GLR parser, which builds a shared packed parse forest too.

    python bench/forest_race.py                # 15 rounds, collector on and off
    python bench/forest_race.py --rounds 5
    python bench/forest_race.py --quick        # 3 rounds, no 160-term sum

Both parsers are given the same token lists: the sums of 20 to 160 terms,
50 to 400 nested parentheses or negations, and the seeded mixed set of 40
(the builders of the GLR rows, workloads/glr_recognizers.py).  One timed call parses every input of a row
once and drops each forest (its release is timed too).

Every case is timed in the same run, round-robin: a calibration call picks
the loops per sample (a sample takes at least ``--min-time`` seconds), then
each round takes one sample of every case in a shuffled (seeded) order.
With the collector on, ``gc.collect()`` runs before each sample, so each
starts from the same heap; with it off, the collector is disabled while
the sample runs.  The table shows the median time of one call, the
interquartile range over the median, and parglare's median over veldra's.

Peak memory is the tracemalloc peak while one input is parsed, its forest
alive at the end (veldra's blocks are taken from the interpreter's allocator
while tracing, so tracemalloc sees the graph); for the mixed set, the
largest over its inputs.  Each parser first parses a short sentence, so
what it builds once (tables) is not counted.

The builders and callables are importable: ``race_rows()``,
``forest_parser()``, ``parglare_parser()``.
"""

from __future__ import annotations

import argparse
import gc
import math
import random
import statistics
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
for _path in (HERE, HERE.parent / "examples"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

import forest  # noqa: E402
import glr  # noqa: E402
from report import format_bytes, format_time, spread_of  # noqa: E402
from traced_memory import peak_bytes  # noqa: E402
from workloads.glr_recognizers import GLR_SIZES, MIXED_COUNT, glr_inputs  # noqa: E402

try:
    import peers  # noqa: E402
except ImportError:  # parglare or lark is missing: the bench extra is not installed
    peers = None

Parser = Callable[[list[str]], Any]

# The targets of the race: parglare's time over veldra's, per row and in
# geometric mean, and veldra's peak over parglare's.
GC_ON_EACH, GC_ON_MEAN, GC_OFF_EACH, MEMORY_SHARE = 3.0, 5.0, 2.5, 1 / 3


def race_rows(quick: bool = False) -> list[tuple[str, list[list[str]]]]:
    """(name, token lists) of every row: the GLR workloads of bench/run.py."""
    rows = [
        (f"{family} {size}", glr_inputs(family, size))
        for family, sizes in GLR_SIZES.items()
        for size in sizes
        if not (quick and family == "sum" and size >= 160)
    ]
    return [*rows, (f"mixed {MIXED_COUNT}", glr_inputs("mixed", MIXED_COUNT))]


def forest_parser() -> Parser:
    """The example's parser on veldra: token list -> forest (or None)."""
    return forest.parse


def parglare_parser() -> Parser:
    """parglare's GLR parser: token list -> its forest (or None)."""
    if peers is None:
        raise RuntimeError('parglare is not installed: pip install ".[bench]"')
    return peers.ParglareGLR().forest


def parse_each(parse: Parser, inputs: Sequence[list[str]]) -> None:
    """What one timed call does: parse every input once, dropping each forest."""
    for tokens in inputs:
        parse(tokens)


@dataclass
class Case:
    row: str
    parser: str
    collect: bool
    inputs: list[list[str]]
    parse: Parser
    loops: int = 1
    samples: list[float] = field(default_factory=list)

    def sample(self) -> float:
        """Seconds per call over ``loops`` calls."""
        if self.collect:
            gc.collect()
            gc.enable()
        else:
            gc.disable()
        try:
            start = time.perf_counter()
            for _ in range(self.loops):
                parse_each(self.parse, self.inputs)
            return (time.perf_counter() - start) / self.loops
        finally:
            gc.enable()


def race(rows: list[tuple[str, list[list[str]]]], parsers: dict[str, Parser], rounds: int, min_time: float,
         seed: int = 7, progress: bool = True) -> list[Case]:
    cases = [Case(row, name, collect, inputs, parse)
             for row, inputs in rows for collect in (True, False) for name, parse in parsers.items()]
    for case in cases:  # calibration, which also warms each parser up
        once = case.sample()
        case.loops = max(1, math.ceil(min_time / max(once, 1e-9)))
    order = random.Random(seed)
    shuffled = list(cases)
    for number in range(rounds):
        order.shuffle(shuffled)
        for case in shuffled:
            case.samples.append(case.sample())
        if progress:
            print(f"round {number + 1}/{rounds} done", file=sys.stderr)
    return cases  # in the order of the rows


def peak_of(parse: Parser, inputs: Sequence[list[str]]) -> int:
    """The largest tracemalloc peak of one parse over ``inputs``, its result alive."""
    return max(peak_bytes(lambda tokens=tokens: parse(tokens))[0] for tokens in inputs)


def report(cases: list[Case], peaks: dict[str, dict[str, int]]) -> bool:
    by_key = {(case.row, case.parser, case.collect): case for case in cases}
    rows = list(dict.fromkeys(case.row for case in cases))
    print(f"{'row':<11}{'collector':>10}{'veldra':>11}{'iqr':>6}{'parglare':>11}{'iqr':>6}{'ratio':>8}  target")
    held = True
    for collect in (True, False):
        ratios = []
        for row in rows:
            ours, theirs = by_key[(row, "veldra", collect)], by_key[(row, "parglare", collect)]
            ratio = statistics.median(theirs.samples) / statistics.median(ours.samples)
            ratios.append(ratio)
            bound = GC_ON_EACH if collect else GC_OFF_EACH
            ok = ratio >= bound
            held &= ok
            print(f"{row:<11}{'on' if collect else 'off':>10}{format_time(statistics.median(ours.samples)):>11}"
                  f"{spread_of(ours.samples):>6}{format_time(statistics.median(theirs.samples)):>11}"
                  f"{spread_of(theirs.samples):>6}{ratio:>7.2f}x  >= {bound}x {'yes' if ok else 'NO'}")
        mean = math.exp(statistics.fmean(map(math.log, ratios)))
        line = f"geometric mean, collector {'on' if collect else 'off'}: {mean:.2f}x"
        if collect:
            ok = mean >= GC_ON_MEAN
            held &= ok
            line += f"  >= {GC_ON_MEAN}x {'yes' if ok else 'NO'}"
        print(line)
    print(f"\n{'row':<11}{'veldra peak':>13}{'parglare peak':>15}{'share':>8}  target")
    for row in rows:
        if row not in peaks:
            continue
        ours, theirs = peaks[row]["veldra"], peaks[row]["parglare"]
        ok = ours <= theirs * MEMORY_SHARE
        held &= ok
        print(f"{row:<11}{format_bytes(ours):>13}{format_bytes(theirs):>15}{f'1/{theirs / ours:.1f}':>8}"
              f"  <= 1/3 {'yes' if ok else 'NO'}")
    return held


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--quick", action="store_true", help="3 rounds, no 160-term sum")
    parser.add_argument("--min-time", type=float, default=0.05, help="seconds per sample at least")
    parser.add_argument("--no-memory", action="store_true", help="leave out the peak memory rows")
    args = parser.parse_args(argv)
    rounds = 3 if args.quick and args.rounds == 15 else args.rounds
    rows = race_rows(args.quick)
    parsers = {"veldra": forest_parser(), "parglare": parglare_parser()}
    for parse in parsers.values():
        parse(glr.tokenize("1 + 2"))
    peaks = {} if args.no_memory else {
        row: {name: peak_of(parse, inputs) for name, parse in parsers.items()} for row, inputs in rows
    }
    cases = race(rows, parsers, rounds, args.min_time)
    print(f"{rounds} rounds; time of one call (every input of the row parsed once), iqr over the median;"
          " ratio: parglare / veldra")
    return 0 if report(cases, peaks) else 1


if __name__ == "__main__":
    sys.exit(main())
