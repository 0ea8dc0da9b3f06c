"""Inputs that several families of benchmark rows share: stacks of known
shapes, small weights, and the calls that make values of them.

Every builder is deterministic: randomness comes from a seeded
random.Random, never from the global generator.  Builders that take a class
work on ``Veldra`` and on the dict baseline alike.
"""

from __future__ import annotations

import random
from collections.abc import Callable, Sequence
from itertools import cycle, islice
from typing import Any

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
    """``count`` random stacks (lists, duplicates allowed).  The first ``n``
    of ``count`` stacks are the ``n`` stacks of the same seed."""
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


def one_stack_values(cls: Any, stacks: Sequence[list[int]], weights: Sequence[SetWeight] | None = None) -> list[Any]:
    """One value per stack, holding that stack alone, with its weight from
    ``weights`` or None."""
    if weights is None:
        return [cls.from_stack(stack) for stack in stacks]
    return [cls.from_stack(stack, weight) for stack, weight in zip(stacks, weights, strict=True)]


def push_run(value: Any, values: Sequence[Any]) -> Any:
    """``value`` with every element of ``values`` pushed, one after another."""
    for item in values:
        value = value.push(item)
    return value


def pushed_values(count: int, alphabet: int = ALPHABET) -> list[int]:
    # Small ints are cached by the interpreter: pushing them allocates nothing
    # outside the graph, so tracemalloc sees only the graph.
    return list(islice(cycle(range(alphabet)), count))
