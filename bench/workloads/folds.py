"""Folds: a large value made one stack at a time, ``acc = acc.merge(piece)``,
``acc = piece.merge(acc)`` or ``acc = acc.with_stack(stack)``, as a program
collects what it finds, against ``immutables.Map.set`` of the same stack
tuples.

What one more stack costs once the value holds N, by the shape of the stacks
(stack i of each shape; all distinct): a new top value each time; one top
over a new value below it; and the stacks of a parser, 50 states over a
common bottom, a distinct one above, a common run on top (not named "glr",
so that --only glr leaves them out).  The map comes with the bench extra;
without it only veldra's rows are timed.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

from family import Family
from inputs import distinct_weights, one_stack_values
from timing import Case, Target
from veldra import Veldra

try:
    import immutables
except ImportError:  # the persistent map comes with the bench extra
    immutables = None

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


def merge_into_each(acc: Any, pieces: Sequence[Any]) -> Any:
    """``acc`` merged into every value of ``pieces``, one after another, the
    big value on the right: ``acc = piece.merge(acc)``."""
    for piece in pieces:
        acc = piece.merge(acc)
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
    return {
        "acc": acc,
        "pieces": pieces,
        "stacks": added,
        "merge_each": merge_each,
        "merge_into_each": merge_into_each,
        "with_each": with_each,
    }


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
    "merge, big on the right": ("merge_into_each(acc, pieces)", False),
    "weighted merge, big on the right": ("merge_into_each(acc, pieces)", True),
}
FOLD_MAP = "set_each(m, entries)"


def timed(quick: bool) -> tuple[list[Case], list[Target]]:
    """Time per stack added; merge and with_stack start from the same value."""
    cases: list[Case] = []
    targets: list[Target] = []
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
    return cases, targets


FAMILY = Family(timed=timed)
