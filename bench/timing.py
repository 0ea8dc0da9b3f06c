"""The timed cases and how they are timed.

Every case is timed in the same run, round-robin: one calibration pass picks
the number of loops per sample for each case (so that one sample takes at
least ``min_time`` seconds), then every round takes one sample of every
case, in a shuffled (seeded) order.  A case that is slow on its own takes
part in fewer, evenly spread rounds, and a case that may fall off a cliff is
stopped when its first execution runs past the time budget and marked
skipped.
"""

from __future__ import annotations

import gc
import random
import signal
import statistics
import sys
import timeit
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, TypeVar


@dataclass
class Case:
    workload: str
    variant: str
    stmt: str
    namespace: dict[str, Any]
    per: int = 1  # operations per execution of stmt
    share: float = 1.0  # fraction of the rounds this case takes part in
    quick: bool = True  # part of --quick
    number: int = 0
    samples: list[float] = field(default_factory=list)  # seconds per operation
    budgeted: bool = False  # a case that may fall off a cliff: skipped past the time budget
    skipped: bool = False  # one execution exceeded the time budget
    collect: bool = False  # the garbage collector stays on while stmt runs (timeit turns it off; --gc: every case)

    @property
    def key(self) -> tuple[str, str]:
        return (self.workload, self.variant)

    def timer(self) -> timeit.Timer:
        if self.collect:
            # Each sample starts from a collected heap, so that what earlier
            # cases left behind does not decide when this one collects.
            return timeit.Timer(self.stmt, setup="gc.collect(); gc.enable()", globals={**self.namespace, "gc": gc})
        return timeit.Timer(self.stmt, globals=self.namespace)

    def median(self) -> float:
        return statistics.median(self.samples)


@dataclass
class Target:
    """``case`` / ``reference`` (medians) must be at most ``bound``, or at
    least ``bound`` with ``at_least``; with no bound the ratio is only shown.
    With ``against``, a pair of cases (case, reference), that ratio is taken
    over theirs: a growth bounded by a peer's growth over the same range."""

    case: tuple[str, str]
    reference: tuple[str, str]
    bound: float | None
    text: str = ""
    at_least: bool = False
    against: tuple[tuple[str, str], tuple[str, str]] | None = None

    def holds(self, ratio: float) -> bool:
        assert self.bound is not None
        return ratio >= self.bound if self.at_least else ratio <= self.bound


T = TypeVar("T")


class OverBudget(Exception):
    """One execution of a case ran longer than the time budget."""


def within_budget(budget: float, call: Callable[[], T]) -> T:
    """``call()``, stopped by ``OverBudget`` once it has run ``budget`` seconds.
    The timer's signal interrupts veldra's native loops as it does Python code;
    where there is no interval timer, the call runs unbounded."""
    if not hasattr(signal, "setitimer"):
        return call()

    def expire(signum: int, frame: Any) -> None:
        raise OverBudget

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, budget)
    try:
        return call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def calibrate(case: Case, min_time: float, keep_after: float, budget: float) -> None:
    """Pick the loops per sample so that one sample takes ``min_time``.  A
    single execution longer than ``keep_after`` is kept as a sample: slow
    cases cannot afford a separate warm-up.  A budgeted case whose first
    execution runs past ``budget`` seconds is stopped there and skipped."""
    timer = case.timer()
    try:
        elapsed = within_budget(budget, lambda: timer.timeit(1)) if case.budgeted else timer.timeit(1)
    except OverBudget:
        case.skipped = True
        return
    number = 1
    while True:
        if elapsed >= min_time:
            break
        wanted = number * min_time * 1.1 / elapsed if elapsed > 0 else number * 100
        number = int(min(max(wanted, number * 2), number * 100))
        elapsed = timer.timeit(number)
    case.number = number
    if number == 1 and elapsed >= keep_after:
        case.samples.append(elapsed / case.per)


def take_sample(case: Case) -> None:
    elapsed = case.timer().timeit(case.number)
    case.samples.append(elapsed / (case.number * case.per))


def rounds_of(case: Case, rounds: int) -> set[int]:
    """The rounds ``case`` takes part in: ``share`` of them, evenly spread."""
    taken = max(1, round(rounds * case.share)) - len(case.samples)
    if taken <= 0:
        return set()
    return {min(rounds - 1, int(i * rounds / taken)) for i in range(taken)}


def run_rounds(
    cases: list[Case], rounds: int, min_time: float, keep_after: float, budget: float, progress: bool
) -> None:
    for index, case in enumerate(cases):
        if progress:
            print(f"\rcalibrating {index + 1}/{len(cases)}", end="", file=sys.stderr, flush=True)
        calibrate(case, min_time, keep_after, budget)
    plan = {case.key: set() if case.skipped else rounds_of(case, rounds) for case in cases}
    order = random.Random(0)
    for number in range(rounds):
        if progress:
            print(f"\rround {number + 1}/{rounds}        ", end="", file=sys.stderr, flush=True)
        todo = [case for case in cases if number in plan[case.key]]
        order.shuffle(todo)
        for case in todo:
            take_sample(case)
    if progress:
        print(file=sys.stderr)
