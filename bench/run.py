#!/usr/bin/env python3
"""Benchmarks of veldra against the call floor, a dict of tuples and, for the
GLR example, two published pure-Python parsers.

Every case is timed in the same run, round-robin: one calibration pass picks
the number of loops per sample for each case (so that one sample takes at
least ``--min-time`` seconds), then every round takes one sample of every
case, in a shuffled (seeded) order.  A case that is slow on its own takes
part in fewer, evenly spread rounds, and a case that may fall off a cliff is
stopped when its first execution runs past the time budget (``--budget``) and
listed as skipped.  The
table shows, per case, the median time of one operation, its ratio to the
median of its reference case and whether that ratio meets the target.

    python bench/run.py                 # the full run (a few minutes)
    python bench/run.py --quick         # a smoke run: few rounds, no 160-term sum, no merge_all of 100k
    python bench/run.py --only glr      # only the workloads whose name contains "glr"
    python bench/run.py --only fold     # adding one stack to a large value, against a persistent map
    python bench/run.py --json out.json # also write every raw sample

The input builders below are importable without running anything
(tests/test_bench_agreement.py checks them against the dict baseline, and
tests/test_peer_agreement.py the GLR inputs against the peer parsers).  The
peer parsers and the persistent map of the fold rows (``immutables``) come
with the bench extra (``pip install ".[bench]"``); without it their rows are
left out.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import importlib.metadata
import json
import math
import os
import platform
import random
import signal
import statistics
import subprocess
import sys
import timeit
import traceback
import tracemalloc
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from functools import partial
from itertools import cycle, islice
from pathlib import Path
from typing import Any, TypeVar

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
for _path in (HERE, ROOT / "examples"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

import glr  # noqa: E402
import plain_glr  # noqa: E402
from dict_gss import DictGSS  # noqa: E402
from expressions import mixed_expressions  # noqa: E402

try:
    import resource
except ImportError:  # not on Windows: the peak RSS rows are left out
    resource = None

try:
    import peers  # noqa: E402
except ImportError:  # parglare or lark is missing: the bench extra is not installed
    peers = None

try:
    import immutables
except ImportError:  # the persistent map of the fold rows comes with the bench extra too
    immutables = None

import veldra  # noqa: E402
from veldra import Veldra  # noqa: E402

# --------------------------------------------------------------------------
# Inputs.  Every builder is deterministic: randomness comes from a seeded
# random.Random, never from the global generator.

ALPHABET = 16


class SetWeight:
    """A small weight: a set of labels, joined by union."""

    __slots__ = ("labels",)

    def __init__(self, labels: frozenset[int]) -> None:
        self.labels = labels

    def join(self, other: SetWeight) -> SetWeight:
        return SetWeight(self.labels | other.labels)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, SetWeight) and self.labels == other.labels

    def __hash__(self) -> int:
        return hash(self.labels)

    def __repr__(self) -> str:
        return f"SetWeight({sorted(self.labels)})"


def shared_bottom_stacks(
    count: int = 1000, depth: int = 20, alphabet: int = ALPHABET, seed: int = 1, bottoms: int = 4
) -> list[list[int]]:
    """``count`` distinct stacks of exactly ``depth`` values that share bottoms.

    The first ``bottoms`` stacks are random.  Each further stack copies the
    lower part of a random earlier stack (at least a quarter of it, so every
    stack sits on one of the first bottoms) and continues at random, so the
    stacks form a trie with branches at every height, as the live stacks of
    a search or a GLR parser do."""
    rng = random.Random(seed)
    floor = max(1, depth // 4)
    stacks: list[list[int]] = []
    seen: set[tuple[int, ...]] = set()
    while len(stacks) < count:
        if len(stacks) < bottoms:
            stack = [rng.randrange(alphabet) for _ in range(depth)]
        else:
            parent = stacks[rng.randrange(len(stacks))]
            keep = rng.randrange(floor, depth)
            stack = parent[:keep] + [rng.randrange(alphabet) for _ in range(depth - keep)]
        key = tuple(stack)
        if key not in seen:
            seen.add(key)
            stacks.append(stack)
    return stacks


def distinct_weights(count: int, first_label: int = 0) -> list[SetWeight]:
    """``count`` distinct weights (labels from ``first_label`` up)."""
    return [SetWeight(frozenset({first_label + i})) for i in range(count)]


WEIGHT_POOL = 8


def pooled_weights(count: int) -> list[SetWeight]:
    """``count`` weights taken in turn from a pool of ``WEIGHT_POOL`` distinct ones."""
    pool = distinct_weights(WEIGHT_POOL)
    return [pool[i % WEIGHT_POOL] for i in range(count)]


def random_stacks(count: int, depth: int = 10, alphabet: int = ALPHABET, seed: int = 2) -> list[list[int]]:
    """``count`` random stacks (lists, duplicates allowed)."""
    rng = random.Random(seed)
    return [[rng.randrange(alphabet) for _ in range(depth)] for _ in range(count)]


def shared_top_stacks(
    count: int, bottom: int = 4, bottom_alphabet: int = 1000, top: int = ALPHABET, seed: int = 6
) -> list[list[int]]:
    """``count`` stacks of ``bottom`` random values (from ``bottom_alphabet``)
    under one common top, the values ``0, 1, ..., top-1``."""
    rng = random.Random(seed)
    common = list(range(top))
    return [[rng.randrange(bottom_alphabet) for _ in range(bottom)] + common for _ in range(count)]


def distinct_stacks(count: int, depth: int = 10, alphabet: int = ALPHABET, seed: int = 3) -> list[list[int]]:
    """``count`` distinct random stacks, in the order they were drawn."""
    rng = random.Random(seed)
    found: dict[tuple[int, ...], None] = {}
    while len(found) < count:
        found[tuple(rng.randrange(alphabet) for _ in range(depth))] = None
    return [list(stack) for stack in found]


def one_stack_namespace(cls: Any, depth: int = 10) -> dict[str, Any]:
    """One stack ``0, 1, ..., depth-1``; ``extra`` differs from it only at the
    top, and ``other`` holds that stack alone."""
    base = list(range(depth - 1))
    extra = [*base, depth]
    return {
        "v": cls.from_stack([*base, depth - 1]),
        "other": cls.from_stack(extra),
        "extra": extra,
        "pushed": 3,
    }


# The statements timed on one-stack values (`v` etc. from one_stack_namespace).
ONE_STACK_OPERATIONS: dict[str, str] = {
    "is_empty": "v.is_empty()",
    "push": "v.push(pushed)",
    "pop": "v.pop()",
    "with_stack": "v.with_stack(extra)",
    "merge": "v.merge(other)",
}


def stacks_constructor(
    cls: Any, stacks: Sequence[list[int]], weights: Sequence[SetWeight] | None = None
) -> Callable[[], Any]:
    """The call that makes a value of ``stacks``: ``from_stacks`` with one
    weight per stack from ``weights``, else ``from_unweighted``.  Its input is
    made here, before the call."""
    if weights is not None:
        entries = list(zip(stacks, weights, strict=True))
        return lambda: cls.from_stacks(entries)
    return lambda: cls.from_unweighted(stacks)


def with_stack_constructor(cls: Any, stacks: Sequence[list[int]]) -> Callable[[], Any]:
    """The call that makes a value of ``stacks`` by one ``with_stack`` per
    stack, onto an empty value."""

    def build() -> Any:
        value = cls()
        for stack in stacks:
            value = value.with_stack(stack)
        return value

    return build


def alts_constructor(
    cls: Any, stacks: Sequence[list[int]], *, weighted: bool, first_label: int = 0
) -> Callable[[], Any]:
    """The call that makes a value of ``stacks``: each with a weight of its own
    (labels from ``first_label`` up) when ``weighted``, else unweighted."""
    return stacks_constructor(cls, stacks, distinct_weights(len(stacks), first_label) if weighted else None)


def alts_namespace(
    cls: Any, *, weighted: bool, count: int = 1000, depth: int = 20, seed: int = 11
) -> dict[str, Any]:
    """``g``: ``count`` shared-bottom alternatives; ``other``: a value built the
    same way from another seed; ``top``: the top of the first stack;
    ``pushed``: a value of the alphabet."""
    mine = shared_bottom_stacks(count, depth, seed=seed)
    theirs = shared_bottom_stacks(count, depth, seed=seed + 1)
    g = alts_constructor(cls, mine, weighted=weighted)()
    other = alts_constructor(cls, theirs, weighted=weighted, first_label=count)()
    return {"g": g, "other": other, "top": mine[0][-1], "pushed": 5}


# The statements timed on the shared-bottom alternatives (alts_namespace).
ALT_OPERATIONS: dict[str, str] = {
    "push": "g.push(pushed)",
    "pop": "g.pop()",
    "pop_top": "g.pop_top(top)",
    "retain_top": "g.retain_top(top)",
    "merge": "g.merge(other)",
}


def one_stack_values(cls: Any, stacks: Sequence[list[int]], weights: Sequence[SetWeight] | None = None) -> list[Any]:
    """One value per stack, holding that stack alone, with its weight from
    ``weights`` or None."""
    if weights is None:
        return [cls.from_stack(stack) for stack in stacks]
    return [cls.from_stack(stack, weight) for stack, weight in zip(stacks, weights, strict=True)]


def merge_all_namespace(cls: Any, stacks: Sequence[list[int]], *, weighted: bool) -> dict[str, Any]:
    """``values``: one one-stack value per stack, weighted from the pool when
    ``weighted``; ``cls``: their class."""
    weights = pooled_weights(len(stacks)) if weighted else None
    return {"cls": cls, "values": one_stack_values(cls, stacks, weights)}


# The statement timed on merge_all_namespace.
MERGE_ALL = "cls.merge_all(values)"

# The statement timed on `stacks`, a list of stacks.
FROM_UNWEIGHTED = "Veldra.from_unweighted(stacks)"


def weighted_stack_to_add() -> dict[str, Any]:
    """The ``stack`` and ``weight`` that the timed ``with_stack`` adds to
    unweighted values."""
    return {"stack": random_stacks(1, seed=4)[0], "weight": SetWeight(frozenset({0}))}


# Folds: a large value made one stack at a time, `acc = acc.merge(piece)` or
# `acc = acc.with_stack(stack)`, as a program collects what it finds.  What
# one more stack costs once the value holds N, by the shape of the stacks
# (stack i of each shape; all distinct): a new top value each time; one top
# over a new value below it; and the stacks of a parser, 50 states over a
# common bottom, a distinct one above, a common run on top (not named "glr",
# so that --only glr leaves them out).
FOLD_SHAPES: dict[str, Callable[[int], tuple[int, ...]]] = {
    "distinct tops [0, 1, i]": lambda i: (0, 1, i),
    "one top [0, i, 7]": lambda i: (0, i, 7),
    "LR-like [0, i % 50, i, 3, 7]": lambda i: (0, i % 50, i, 3, 7),
}
FOLD_SIZES = ((1000, "1k"), (32_000, "32k"), (100_000, "100k"))
# Stacks added by one execution of a fold statement, each loop from the same
# prebuilt value: the value does not grow from loop to loop.
FOLD_BATCH = 64


def fold_stacks(shape: str, start: int, count: int) -> list[tuple[int, ...]]:
    """Stacks ``start`` to ``start + count - 1`` of a ``FOLD_SHAPES`` shape, as tuples."""
    stack = FOLD_SHAPES[shape]
    return [stack(i) for i in range(start, start + count)]


def merge_each(acc: Any, pieces: Sequence[Any]) -> Any:
    """``acc`` with every value of ``pieces`` merged into it, one after another."""
    for piece in pieces:
        acc = acc.merge(piece)
    return acc


def with_each(acc: Any, stacks: Sequence[Sequence[int]]) -> Any:
    """``acc`` with every stack of ``stacks`` added, one ``with_stack`` after another."""
    for stack in stacks:
        acc = acc.with_stack(stack)
    return acc


def set_each(m: Any, entries: Sequence[tuple[Any, Any]]) -> Any:
    """The persistent map ``m`` with every ``(key, value)`` entry set, one after another."""
    for key, value in entries:
        m = m.set(key, value)
    return m


def fold_namespace(cls: Any, shape: str, count: int, *, weighted: bool, batch: int = FOLD_BATCH) -> dict[str, Any]:
    """``acc``: the value a fold of the first ``count`` stacks of ``shape`` as
    one-stack values makes; ``pieces``: the next ``batch`` stacks as one-stack
    values, ``stacks``: the same stacks.  Weighted, every stack has a weight
    of its own.  ``acc`` is made by ``merge_all`` of the pieces, whose balanced
    passes give the graph the fold gives, in a fraction of its time."""
    held, added = fold_stacks(shape, 0, count), fold_stacks(shape, count, batch)
    if weighted:
        weights = distinct_weights(count + batch)
        acc = cls.merge_all(one_stack_values(cls, held, weights[:count]))
        pieces = one_stack_values(cls, added, weights[count:])
    else:
        acc = cls.merge_all(one_stack_values(cls, held))
        pieces = one_stack_values(cls, added)
    return {"acc": acc, "pieces": pieces, "stacks": added, "merge_each": merge_each, "with_each": with_each}


def fold_map_namespace(shape: str, count: int, *, weighted: bool, batch: int = FOLD_BATCH) -> dict[str, Any]:
    """The peer of ``fold_namespace``: ``m``, an ``immutables.Map`` from the
    first ``count`` stacks of ``shape`` to their weights (None unweighted);
    ``entries``: the next ``batch`` stacks with theirs."""
    assert immutables is not None
    stacks = fold_stacks(shape, 0, count + batch)
    weights = distinct_weights(count + batch) if weighted else [None] * (count + batch)
    return {
        "m": immutables.Map(zip(stacks[:count], weights[:count])),
        "entries": list(zip(stacks[count:], weights[count:])),
        "set_each": set_each,
    }


# The statements timed on fold_namespace, by fold, with whether its stacks
# are weighted; the map's on fold_map_namespace.
FOLD_OPERATIONS: dict[str, tuple[str, bool]] = {
    "merge": ("merge_each(acc, pieces)", False),
    "weighted merge": ("merge_each(acc, pieces)", True),
    "with_stack": ("with_each(acc, stacks)", False),
}
FOLD_MAP = "set_each(m, entries)"


def glr_text(family: str, size: int) -> str:
    """An input of the GLR recognizer: ``sum`` is "1 + 1 + ... + 1" with
    ``size`` terms, ``paren`` is "((...(1)...))" and ``neg`` is
    "-(-(...-(1)...))", each nested ``size`` deep."""
    if family == "sum":
        return " + ".join(["1"] * size)
    if family == "paren":
        return "(" * size + "1" + ")" * size
    if family == "neg":
        return "-(" * size + "1" + ")" * size
    raise ValueError(f"unknown GLR input family {family!r}")


GLR_SIZES: dict[str, tuple[int, ...]] = {
    "sum": (20, 40, 80, 160),
    "paren": (50, 100, 200, 400),
    "neg": (50, 100, 200, 400),
}
MIXED_COUNT = 40
GLR_WORKLOADS = [(family, size) for family, sizes in GLR_SIZES.items() for size in sizes] + [("mixed", MIXED_COUNT)]


def glr_inputs(family: str, size: int) -> list[list[str]]:
    """The token lists of one GLR workload: for the family "mixed" the seeded
    set of ``size`` sentences and broken copies, else the one sentence of
    ``glr_text``."""
    if family == "mixed":
        return mixed_expressions(size)
    return [glr.tokenize(glr_text(family, size))]


def glr_parsers(with_peers: bool = True) -> dict[str, Callable[[list[str]], bool]]:
    """The recognizers the GLR workloads compare, by variant: the example's
    driver on veldra and on the dict baseline, and the peer parsers when
    the bench extra is installed and ``with_peers`` (building them takes a
    while)."""
    parsers: dict[str, Callable[[list[str]], bool]] = {
        "veldra": partial(glr.recognize, gss_class=Veldra),
        "dict": partial(glr.recognize, gss_class=DictGSS),
    }
    if peers is not None and with_peers:
        parsers["parglare"] = peers.ParglareGLR().accepts
        parsers["lark earley"] = peers.LarkEarley().accepts
    return parsers


def plain_glr_parsers(with_dict: bool = True) -> dict[str, Callable[[list[str]], bool]]:
    """The tutorial's loop written plainly (plain_glr.py) on veldra and, with
    ``with_dict``, on the dict baseline."""
    parsers: dict[str, Callable[[list[str]], bool]] = {}
    if with_dict:  # listed first: the table shows a reference above the rows that refer to it
        parsers["plain dict"] = partial(plain_glr.recognize, gss_class=DictGSS)
    parsers["plain veldra"] = partial(plain_glr.recognize, gss_class=Veldra)
    return parsers


def count_accepted(accepts: Callable[[list[str]], bool], inputs: Sequence[list[str]]) -> int:
    """How many of ``inputs`` ``accepts`` accepts (what every GLR case times)."""
    return sum(map(accepts, inputs))


# The statement every GLR case times, with `accepts` one of glr_parsers().
GLR_STATEMENT = "count_accepted(accepts, inputs)"


def segment_root(cls: Any) -> Any:
    """A weighted run on top: two one-stack values that share their bottom and
    differ in top and weight, merged, with one value pushed."""
    left = cls.from_stack([1, 2, 3], SetWeight(frozenset({0})))
    right = cls.from_stack([1, 2, 4], SetWeight(frozenset({1})))
    return left.merge(right).push(5)


def push_run(value: Any, values: Sequence[Any]) -> Any:
    """``value`` with every element of ``values`` pushed, one after another."""
    for item in values:
        value = value.push(item)
    return value


def pushed_values(count: int, alphabet: int = ALPHABET) -> list[int]:
    # Small ints are cached by the interpreter: pushing them allocates nothing
    # outside the graph, so tracemalloc sees only the graph.
    return list(islice(cycle(range(alphabet)), count))


def doubling_paths(cls: Any, steps: int) -> Any:
    """``[0, 1]`` and ``[0, 2]``, then ``steps`` times: every stack with 9 pushed,
    merged with every stack with its top replaced by 9.  The graph's paths
    double at every step, while there are only ``3 * steps`` distinct stacks."""
    x = cls.from_unweighted([[0, 1], [0, 2]])
    for _ in range(steps):
        x = x.push(9).merge(x.pop().push(9))
    return x


def binary_stacks(cls: Any, steps: int) -> Any:
    """Every stack of ``steps`` values 0 and 1: 2**steps stacks, built by
    ``steps`` merges of a value with 0 pushed and with 1 pushed."""
    w = cls.from_stack([])
    for _ in range(steps):
        w = w.push(0).merge(w.push(1))
    return w


def pops(value: Any, count: int) -> Any:
    """``value`` popped ``count`` times, one pop after another."""
    for _ in range(count):
        value = value.pop()
    return value


def weighted_run(cls: Any, depth: int) -> Any:
    """A weighted run ``depth`` values deep: ``segment_root`` with ``depth`` pushes."""
    return push_run(segment_root(cls), pushed_values(depth))


def pop_push_cycles(value: Any, count: int) -> Any:
    """``count`` times: pop one value and push another."""
    for _ in range(count):
        value = value.pop().push(7)
    return value


# The statements timed on a deep weighted run `r`, and how many cycles one
# pop/push statement makes.
RUN_CYCLES = 16
RUN_OPERATIONS: dict[str, str] = {
    "pop/push": f"pop_push_cycles(r, {RUN_CYCLES})",
    "fork": "r.push(1).merge(r.push(2))",
}

# A weighted GLR-like cycle: 64 stacks with distinct weights on 8 tops; a
# step pops every top branch, pushes two values onto it (the second is the
# branch's next top) and merges the branches again.
CYCLE_TOPS = 8
CYCLE_STACKS = 64


def cycle_next_top(top: int) -> int:
    return (3 * top + 1) % CYCLE_TOPS


def cycle_start(cls: Any) -> Any:
    return cls.from_stacks(
        [([i, i % CYCLE_TOPS], SetWeight(frozenset({i}))) for i in range(CYCLE_STACKS)]
    )


def glr_cycle(value: Any, steps: int) -> Any:
    """``value`` after ``steps`` steps of the cycle."""
    for _ in range(steps):
        value = type(value).merge_all(
            [rest.push(top + CYCLE_TOPS).push(cycle_next_top(top)) for top, rest in value.pop_branches()]
        )
    return value


def glr_cycle_after(cls: Any, steps: int) -> Any:
    """The value ``glr_cycle(cycle_start(cls), steps)`` (the same graph), made
    with one run of pushes per branch instead of ``steps`` steps."""
    start = cycle_start(cls)
    if steps == 0:
        return start
    branches = []
    for top, rest in start.pop_branches():
        values = []
        for _ in range(steps):
            values.append(top + CYCLE_TOPS)
            top = cycle_next_top(top)
        values.append(top)
        branches.append(push_run(rest, values))
    return cls.merge_all(branches)


# --------------------------------------------------------------------------
# Memory (tracemalloc sees the nodes: they come from the interpreter's allocator)


@contextlib.contextmanager
def tracing() -> Iterator[None]:
    """tracemalloc on, with every block of veldra's taken from the allocator
    while it traces: a freed block kept from before would go unseen."""
    gc.collect()
    reuse = veldra._native._reuse_freed_blocks(False)
    tracemalloc.start()
    try:
        yield
    finally:
        tracemalloc.stop()
        veldra._native._reuse_freed_blocks(reuse)


def retained_bytes(build: Callable[[], Any]) -> tuple[int, Any]:
    """Bytes still allocated after ``build()`` returned, its result alive."""
    with tracing():
        before = tracemalloc.get_traced_memory()[0]
        result = build()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    return after - before, result


def peak_bytes(build: Callable[[], Any]) -> tuple[int, Any]:
    """The most bytes allocated at once while ``build()`` runs, and its result."""
    with tracing():
        result = build()
        peak = tracemalloc.get_traced_memory()[1]
    return peak, result


def chain_bytes_per_push(count: int) -> float:
    values = pushed_values(count)
    start = Veldra.from_stack([0])
    size, _ = retained_bytes(lambda: push_run(start, values))
    return size / count


def cons_bytes_per_push(count: int) -> float:
    # The plain-Python linked stack, (value, rest) pairs, for comparison.
    values = pushed_values(count)

    def build() -> Any:
        stack: Any = None
        for item in values:
            stack = (item, stack)
        return stack

    size, _ = retained_bytes(build)
    return size / count


def alts_bytes(cls: Any, weighted: bool, count: int = 1000, depth: int = 20) -> int:
    stacks = shared_bottom_stacks(count, depth, seed=11)
    size, _ = retained_bytes(alts_constructor(cls, stacks, weighted=weighted))
    return size


# Values with little sharing, and one whose stacks share their top, by
# workload: how many stacks each holds, and the call that makes a value of
# a class holding ``count`` of them (its inputs made before the call).
STORES: dict[str, tuple[int, Callable[[Any, int], Callable[[], Any]]]] = {
    "memory: 100k d10": (100_000, lambda cls, count: stacks_constructor(cls, random_stacks(count))),
    "memory: 100k d10 weighted": (
        100_000,
        lambda cls, count: stacks_constructor(cls, random_stacks(count), pooled_weights(count)),
    ),
    "memory: 100k common top": (100_000, lambda cls, count: stacks_constructor(cls, shared_top_stacks(count))),
    "memory: 10k d100": (10_000, lambda cls, count: stacks_constructor(cls, random_stacks(count, depth=100))),
    "memory: 10k with_stack d10": (10_000, lambda cls, count: with_stack_constructor(cls, random_stacks(count))),
}
STORE_CLASSES: dict[str, Any] = {"veldra": Veldra, "dict": DictGSS}


def store_bytes(workload: str, variant: str, count: int | None = None) -> int:
    """Bytes kept by the value of a ``STORES`` workload (``count`` stacks, by
    default the workload's), made by ``variant``'s class."""
    default, constructor = STORES[workload]
    size, _ = retained_bytes(constructor(STORE_CLASSES[variant], count or default))
    return size


def print_rss_growth(workload: str, variant: str, count: int) -> None:
    """Print the bytes by which the peak RSS grows while a process makes the
    value of a ``STORES`` workload, its inputs made beforehand.  The process
    is a fork of this one: Linux carries the parent's peak over an exec, so
    a freshly started interpreter begins at the peak of whoever started it,
    while a fork begins at its own size."""
    assert resource is not None
    pid = os.fork()
    if pid:
        sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    try:
        build = STORES[workload][1](STORE_CLASSES[variant], count)
        gc.collect()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        value = build()  # noqa: F841 (alive until the peak is read)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        # ru_maxrss counts KiB on Linux, bytes on macOS.
        print((after - before) * (1 if sys.platform == "darwin" else 1024), flush=True)
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(1)
    os._exit(0)


def rss_growth(workload: str, variant: str, count: int | None = None) -> int:
    """``print_rss_growth`` run in a new interpreter (the one running this
    module), which holds nothing of this process's."""
    code = (
        f"import sys; sys.path.insert(0, {str(HERE)!r}); import run; "
        f"run.print_rss_growth({workload!r}, {variant!r}, {count or STORES[workload][0]!r})"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if done.returncode:
        raise RuntimeError(f"measuring the peak RSS of {workload!r} ({variant}) failed:\n{done.stderr}")
    return int(done.stdout)


# --------------------------------------------------------------------------
# Cases and targets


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
    collect: bool = False  # the garbage collector stays on while stmt runs (timeit turns it off)

    @property
    def key(self) -> tuple[str, str]:
        return (self.workload, self.variant)

    def timer(self) -> timeit.Timer:
        if self.collect:
            return timeit.Timer(self.stmt, setup="gc.enable()", globals={**self.namespace, "gc": gc})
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


@dataclass
class Row:
    workload: str
    variant: str
    value: str
    spread: str = ""
    ratio: str = ""
    target: str = ""
    holds: str = ""


FLOOR = ("call floor", "veldra")
SKIPPED = "(skipped: exceeds time budget)"


def build_cases(quick: bool) -> tuple[list[Case], list[Target]]:
    cases: list[Case] = []
    targets: list[Target] = []

    one = one_stack_namespace(Veldra)
    cases.append(Case(*FLOOR, ONE_STACK_OPERATIONS["is_empty"], one))
    for op, bound in (("push", 4), ("pop", 4), ("with_stack", 15), ("merge", 10)):
        case = Case(f"one stack d10: {op}", "veldra", ONE_STACK_OPERATIONS[op], one)
        cases.append(case)
        targets.append(Target(case.key, FLOOR, bound, f"<= {bound}x floor"))

    for weighted in (False, True):
        label = "1k alts weighted" if weighted else "1k alts"
        spaces = {name: alts_namespace(cls, weighted=weighted) for name, cls in (("veldra", Veldra), ("dict", DictGSS))}
        for op, stmt in ALT_OPERATIONS.items():
            workload = f"{label}: {op}"
            for variant, namespace in spaces.items():
                cases.append(Case(workload, variant, stmt, namespace))
            speedup = 100 if op == "push" else 2
            targets.append(Target((workload, "veldra"), (workload, "dict"), 1 / speedup, f">= {speedup}x faster"))

    stacks = random_stacks(100_000)
    workload = "from_unweighted 100k d10"
    cases.append(Case(workload, "veldra", FROM_UNWEIGHTED, {"Veldra": Veldra, "stacks": stacks}))
    cases.append(Case(workload, "set(map(tuple))", "set(map(tuple, stacks))", {"stacks": stacks}))
    targets.append(Target((workload, "veldra"), (workload, "set(map(tuple))"), 3, "<= 3x"))

    # Construction time per stack from 1k to 1M stacks: flat when it scales.
    workload = "from_unweighted per stack d10"
    sizes = ((1000, "1k"), (10_000, "10k"), (100_000, "100k")) + (() if quick else ((1_000_000, "1M"),))
    many = stacks if quick else random_stacks(sizes[-1][0])  # the first 100k are `stacks`
    for count, size in sizes:
        large = count == 1_000_000
        for variant, stmt in (("veldra", FROM_UNWEIGHTED), ("set(map(tuple))", "set(map(tuple, stacks))")):
            namespace = {"Veldra": Veldra, "stacks": many[:count]}
            cases.append(Case(workload, f"{variant} {size}", stmt, namespace, per=count, share=0.5 if large else 1.0))
        targets.append(Target((workload, f"veldra {size}"), (workload, f"set(map(tuple)) {size}"), None))
    largest = sizes[-1][1]
    targets.append(Target((workload, f"veldra {largest}"), (workload, "veldra 1k"), 1.5, "<= 1.5x"))

    # One weighted stack added to the first 1k, 16k and all of those stacks.
    workload = "weighted with_stack into unweighted d10"
    added = weighted_stack_to_add()
    for count, variant in ((1000, "1k stacks"), (16_000, "16k stacks"), (100_000, "100k stacks")):
        namespace = {"g": Veldra.from_unweighted(stacks[:count]), **added}
        cases.append(Case(workload, variant, "g.with_stack(stack, weight)", namespace, budgeted=True))
    targets.append(Target((workload, "16k stacks"), (workload, "1k stacks"), 20, "<= 20x"))
    # Adding one stack should cost about the same whatever the value holds.
    targets.append(Target((workload, "100k stacks"), (workload, "1k stacks"), 1.5, "<= 1.5x"))

    # merge_all of the random stacks as one-stack values, time per value.
    for weighted in (False, True):
        workload = "merge_all of one-stack d10" + (", weighted" if weighted else "")
        for count, size in ((10_000, "10k"), (100_000, "100k")):
            large = count == 100_000
            for variant, cls in (("dict", DictGSS), ("veldra", Veldra)):
                mine = cls is Veldra
                namespace = merge_all_namespace(cls, stacks[:count], weighted=weighted)
                share = 0.5 if large and mine else 1.0
                cases.append(
                    Case(workload, f"{variant} {size}", MERGE_ALL, namespace, per=count, share=share,
                         quick=not large, budgeted=mine)
                )
        targets.append(Target((workload, "veldra 10k"), (workload, "dict 10k"), None))
        targets.append(Target((workload, "veldra 100k"), (workload, "dict 100k"), 3, "<= 3x"))
        targets.append(Target((workload, "veldra 100k"), (workload, "veldra 10k"), 1.5, "<= 1.5x"))

    # Folds, time per stack added: veldra against immutables.Map.set of the
    # same stack tuples.  merge and with_stack start from the same value.
    made = {}
    for op, (stmt, weighted) in FOLD_OPERATIONS.items():
        for shape in FOLD_SHAPES:
            workload = f"fold {op}: {shape}"
            for count, size in FOLD_SIZES:
                key = (shape, count, weighted)
                if immutables is not None:
                    if ("map", *key) not in made:
                        made["map", *key] = fold_map_namespace(shape, count, weighted=weighted)
                    cases.append(Case(workload, f"immutables {size}", FOLD_MAP, made["map", *key], per=FOLD_BATCH))
                if ("veldra", *key) not in made:
                    made["veldra", *key] = fold_namespace(Veldra, shape, count, weighted=weighted)
                namespace = made["veldra", *key]
                cases.append(Case(workload, f"veldra {size}", stmt, namespace, per=FOLD_BATCH, budgeted=True))
            small, large = FOLD_SIZES[0][1], FOLD_SIZES[-1][1]
            if immutables is None:
                targets.append(Target((workload, f"veldra {large}"), (workload, f"veldra {small}"), None))
                continue
            for _, size in FOLD_SIZES:
                bound = 3 if size == large else None
                targets.append(Target((workload, f"veldra {size}"), (workload, f"immutables {size}"), bound, "<= 3x"))
            # Veldra's cost per stack may grow with the value no more than the map's does.
            targets.append(
                Target(
                    (workload, f"veldra {large}"),
                    (workload, f"veldra {small}"),
                    1.5,
                    "<= 1.5x Map's",
                    against=((workload, f"immutables {large}"), (workload, f"immutables {small}")),
                )
            )

    dumped = Veldra.from_unweighted(stacks[:20_000])
    workload = f"_dump_json, {len(dumped._dump_structure()['nodes']) // 1000}k nodes"
    cases.append(Case(workload, "veldra", "g._dump_json()", {"g": dumped}, share=0.5))
    structure = {"dumps": json.dumps, "structure": dumped._dump_structure()}
    cases.append(Case(workload, "json.dumps alone", "dumps(structure, indent=2, default=repr)", structure, share=0.5))
    targets.append(Target((workload, "veldra"), (workload, "json.dumps alone"), 1 / 3, ">= 3x faster"))

    listed = distinct_stacks(4096)
    workload = "to_stacks 4096"
    cases.append(Case(workload, "veldra", "g.to_stacks()", {"g": Veldra.from_unweighted(listed)}))
    cases.append(Case(workload, "dict", "g.to_stacks()", {"g": DictGSS.from_unweighted(listed)}))
    targets.append(Target((workload, "veldra"), (workload, "dict"), 3, "<= 3x"))

    parsers = glr_parsers()
    for family, size in GLR_WORKLOADS:
        workload = f"glr {family} {size}"
        inputs = glr_inputs(family, size)
        slow = family == "sum" and size >= 160
        share = 0.25 if slow else 0.5 if family == "sum" and size >= 80 else 1.0
        for variant, accepts in parsers.items():
            namespace = {"count_accepted": count_accepted, "accepts": accepts, "inputs": inputs}
            cases.append(Case(workload, variant, GLR_STATEMENT, namespace, share=share, quick=not slow))
        targets.append(Target((workload, "veldra"), (workload, "dict"), 0.5, ">= 2x faster"))
        if peers is not None:
            # The peers' rows show their time over veldra's.
            speedup = 10 if family == "sum" and size >= 80 else 5
            targets.append(Target((workload, "parglare"), (workload, "veldra"), speedup, f">= {speedup}x veldra", True))
            targets.append(Target((workload, "lark earley"), (workload, "veldra"), None))
        # The tutorial's loop written plainly, merging every piece into an
        # accumulator; on the dict of tuples too at the largest sum.
        plain = plain_glr_parsers(with_dict=(family, size) == ("sum", max(GLR_SIZES["sum"])))
        for variant, accepts in plain.items():
            namespace = {"count_accepted": count_accepted, "accepts": accepts, "inputs": inputs}
            cases.append(Case(workload, variant, GLR_STATEMENT, namespace, share=share, quick=not slow))
        targets.append(Target((workload, "plain veldra"), (workload, "veldra"), 1.5, "<= 1.5x tuned"))
        if "plain dict" in plain:
            targets.append(Target((workload, "plain veldra"), (workload, "plain dict"), 0.1, ">= 10x faster"))

    root = segment_root(Veldra)
    for count, variant in ((10_000, "10k pushes"), (100_000, "100k pushes")):
        namespace = {"push_run": push_run, "root": root, "values": pushed_values(count)}
        cases.append(Case("push onto weighted run", variant, "push_run(root, values)", namespace, per=count))
    targets.append(
        Target(("push onto weighted run", "100k pushes"), ("push onto weighted run", "10k pushes"), 1.5, "<= 1.5x")
    )

    for steps in (20, 30, 40):
        workload = f"doubling: to_stacks, {steps} steps"
        listed = [stack for stack, _ in doubling_paths(DictGSS, steps).to_stacks()]
        x = doubling_paths(Veldra, steps)
        cases.append(Case(workload, "veldra", "x.to_stacks()", {"x": x}, share=0.5, budgeted=True))
        cases.append(Case(workload, "set(map(tuple))", "set(map(tuple, stacks))", {"stacks": listed}))
    # The bound is set at the largest size, where the paths outnumber the stacks most.
    targets.append(Target((workload, "veldra"), (workload, "set(map(tuple))"), 20, "<= 20x"))

    popped = 20
    for steps in (22, 30, 40):
        workload = f"binary stacks: {steps} steps"
        namespace = {"w": binary_stacks(Veldra, steps), "pops": pops, "k": popped}
        cases.append(Case(workload, f"popn({popped})", "w.popn(k)", namespace, share=0.5, budgeted=True))
        cases.append(Case(workload, f"{popped} pops", "pops(w, k)", namespace))
        targets.append(Target((workload, f"popn({popped})"), (workload, f"{popped} pops"), 1.5, "<= 1.5x"))

    runs = {depth: weighted_run(Veldra, depth) for depth in (1000, 100_000)}
    for op, stmt in RUN_OPERATIONS.items():
        workload = f"weighted run: {op}"
        for depth, variant in ((1000, "1k deep"), (100_000, "100k deep")):
            namespace = {"r": runs[depth], "pop_push_cycles": pop_push_cycles}
            per = RUN_CYCLES if op == "pop/push" else 1
            cases.append(Case(workload, variant, stmt, namespace, per=per, budgeted=True))
        targets.append(Target((workload, "100k deep"), (workload, "1k deep"), 1.5, "<= 1.5x"))

    workload = "weighted glr cycle: step"
    cycle_steps = 16
    for steps, variant in ((1000, "after 1k steps"), (100_000, "after 100k steps")):
        namespace = {"glr_cycle": glr_cycle, "state": glr_cycle_after(Veldra, steps), "steps": cycle_steps}
        cases.append(Case(workload, variant, "glr_cycle(state, steps)", namespace, per=cycle_steps, budgeted=True))
    targets.append(Target((workload, "after 100k steps"), (workload, "after 1k steps"), 1.5, "<= 1.5x"))

    if quick:
        cases = [case for case in cases if case.quick]
    return cases, targets


# --------------------------------------------------------------------------
# Timing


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


# --------------------------------------------------------------------------
# Report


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


def growth_rows(by_key: dict[tuple[str, str], Case]) -> list[Row]:
    """Log-log slope of the GLR times between consecutive sizes."""
    rows = []
    tolerance = 0.1
    for family, sizes in GLR_SIZES.items():
        for small, large in zip(sizes, sizes[1:]):
            slopes = {}
            for variant in ("veldra", "dict"):
                a, b = by_key.get((f"glr {family} {small}", variant)), by_key.get((f"glr {family} {large}", variant))
                if a and b and not (a.skipped or b.skipped):
                    slopes[variant] = math.log(b.median() / a.median()) / math.log(large / small)
            if len(slopes) == 2:
                holds = slopes["veldra"] <= slopes["dict"] + tolerance
                rows.append(
                    Row(
                        f"glr {family} growth",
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
    # Growth rows follow the last GLR case.
    last_glr = max((i for i, row in enumerate(rows) if row.workload.startswith("glr ")), default=None)
    if last_glr is not None:
        rows[last_glr + 1 : last_glr + 1] = growth_rows(by_key)
    return rows


def dump_peak_per_text(stack_count: int) -> float:
    """Peak bytes while ``_dump_json`` runs, beyond one piece of the text
    being copied out (64 KiB), per byte of the text it returns."""
    g = Veldra.from_unweighted(random_stacks(stack_count))
    peak, text = peak_bytes(g._dump_json)
    return (peak - 65536) / len(text)


def glr_peaks(selected: Callable[[str], bool], sum_terms: int) -> dict[str, dict[str, int]]:
    """Peak bytes of veldra's recognizer and of parglare's parser on the
    largest input of each GLR family (of the sums, the one of ``sum_terms``
    terms; of the mixed set, the peak over all of it), by workload and
    variant.  Each parser first parses a short sentence, so that what it
    builds once (tables by column, caches) is not counted."""
    parsers = {variant: accepts for variant, accepts in glr_parsers().items() if variant in ("veldra", "parglare")}
    for accepts in parsers.values():
        accepts(glr.tokenize("1 + 2"))
    largest = {family: max(sizes) for family, sizes in GLR_SIZES.items()} | {"sum": sum_terms, "mixed": MIXED_COUNT}
    peaks: dict[str, dict[str, int]] = {}
    for family, size in largest.items():
        workload = f"glr {family} {size}"
        if selected(f"memory: {workload} peak"):
            inputs = glr_inputs(family, size)
            peaks[workload] = {
                variant: peak_bytes(partial(count_accepted, accepts, inputs))[0] for variant, accepts in parsers.items()
            }
    return peaks


def memory_rows(results: dict[str, Any]) -> list[Row]:
    rows = []
    if "dump" in results:
        per = results["dump"]
        rows.append(
            Row("memory: _dump_json peak", "veldra", f"{per:.2f}x text", target="<= 2x", holds="yes" if per <= 2 else "NO")
        )
    if "chain" in results:
        per = results["chain"]
        label = f"memory: {results['chain_length'] / 1000:g}k-push chain"
        rows.append(Row(label, "veldra", f"{per:.1f} B/push", target="<= 96 B", holds="yes" if per <= 96 else "NO"))
        rows.append(Row(label, "(value, rest) tuples", f"{results['cons']:.1f} B/push"))
    for label, suffix in (("memory: 1k alts", ""), ("memory: 1k alts weighted", " weighted")):
        if f"dict{suffix}" in results:
            mine, theirs = results[f"veldra{suffix}"], results[f"dict{suffix}"]
            rows.append(Row(label, "dict", format_bytes(theirs)))
            rows.append(
                Row(
                    label,
                    "veldra",
                    format_bytes(mine),
                    ratio=f"{mine / theirs:.3g}",
                    target="< dict",
                    holds="yes" if mine < theirs else "NO",
                )
            )
    for workload, measured in results.get("stores", {}).items():
        count = measured["stacks"]
        # The traced bytes kept, with the target; then the peak RSS growth beside them.
        for suffix in ("", " RSS"):
            if f"dict{suffix}" not in measured:
                continue
            mine, theirs = measured[f"veldra{suffix}"], measured[f"dict{suffix}"]
            rows.append(Row(workload, f"dict{suffix}", f"{theirs / count:.0f} B/stack"))
            row = Row(workload, f"veldra{suffix}", f"{mine / count:.0f} B/stack")
            if theirs > 0:
                row.ratio = f"{mine / theirs:.3g}"
            if not suffix:
                row.target, row.holds = "< dict", "yes" if mine < theirs else "NO"
            rows.append(row)
    for workload, peaks in results.get("glr peaks", {}).items():
        label = f"memory: {workload} peak"
        mine, theirs = peaks["veldra"], peaks["parglare"]
        rows.append(Row(label, "parglare", format_bytes(theirs)))
        ratio = mine / theirs
        holds = "yes" if ratio <= 1 / 50 else "NO"
        rows.append(Row(label, "veldra", format_bytes(mine), ratio=f"{ratio:.3g}", target="<= 1/50", holds=holds))
    return rows


def measure_memory(selected: Callable[[str], bool], chain_length: int, sum_terms: int) -> dict[str, Any]:
    results: dict[str, Any] = {}
    if selected("memory: _dump_json peak"):
        results["dump"] = dump_peak_per_text(20_000)
    if selected("memory: push chain"):
        results["chain_length"] = chain_length
        results["chain"] = chain_bytes_per_push(chain_length)
        results["cons"] = cons_bytes_per_push(chain_length)
    for weighted, suffix in ((False, ""), (True, " weighted")):
        if selected(f"memory: 1k alts{suffix}"):
            results[f"veldra{suffix}"] = alts_bytes(Veldra, weighted)
            results[f"dict{suffix}"] = alts_bytes(DictGSS, weighted)
    for workload, (count, _) in STORES.items():
        if selected(workload):
            measured = {"stacks": count}
            for variant in STORE_CLASSES:
                measured[variant] = store_bytes(workload, variant)
                if resource is not None:
                    measured[f"{variant} RSS"] = rss_growth(workload, variant)
            results.setdefault("stores", {})[workload] = measured
    if peers is not None:
        results["glr peaks"] = glr_peaks(selected, sum_terms)
    return results


def print_table(rows: list[Row]) -> None:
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
    previous = None
    for row in rows:
        group = section(row.workload)
        if previous is not None and group != previous:
            print()
        previous = group
        print(line(row))


def section(workload: str) -> str:
    """Rows of one section are printed without a blank line between them."""
    if workload == FLOOR[0] or workload.startswith("one stack"):
        return "one stack"
    if workload.startswith("glr"):
        return "glr"
    return workload.split(":")[0]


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

    cases, targets = build_cases(args.quick)
    wanted = {case.key for case in cases if selected(case.workload)}
    wanted |= {t.reference for t in targets if t.case in wanted}
    wanted |= {key for t in targets if t.case in wanted and t.against for key in t.against}
    cases = [case for case in cases if case.key in wanted]
    targets = [t for t in targets if t.case in wanted]
    for case in cases:
        case.collect = args.gc

    run_rounds(cases, rounds, min_time, keep_after, args.budget, progress=args.progress)
    memory = measure_memory(
        selected, chain_length=20_000 if args.quick else 200_000, sum_terms=40 if args.quick else max(GLR_SIZES["sum"])
    )

    rows = timed_rows(cases, targets) + memory_rows(memory)
    info = machine()
    print(
        f"veldra benchmarks: {info['cpu'] or platform.processor()}, {info['cpus']} CPUs, "
        f"Python {platform.python_version()}, commit {(info['git_commit'] or '?')[:10]}"
        f"{' (modified)' if info['git_dirty'] else ''}; {rounds} rounds"
        f"{'; garbage collector on' if args.gc else ''}"
    )
    print(
        "ratio: median of the case over the median of its reference (the call floor, the dict baseline, ...;\n"
        "veldra for the peer parsers).  memory: glr ... peak: the tracemalloc peak while parsing"
    )
    if peers is None:
        print('the parglare and lark rows are left out: they need the bench extra (pip install ".[bench]")')
    print()
    print_table(rows)

    if args.json:
        report = {
            "machine": info,
            "options": {
                "quick": args.quick,
                "only": args.only,
                "rounds": rounds,
                "min_time": min_time,
                "budget": args.budget,
                "gc": args.gc,
            },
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
        Path(args.json).write_text(json.dumps(report, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
