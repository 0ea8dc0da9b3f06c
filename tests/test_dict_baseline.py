"""The dict-of-tuples baseline (bench/dict_gss.py) must mean what Veldra means.

Benchmarks and the GLR example run one driver against both classes, so every
observable answer of ``DictGSS`` is compared with ``Veldra`` on the same
inputs: hand-picked cases for each operation, a seeded random program, and
the error cases both classes share.
"""

from __future__ import annotations

import random
import sys
from pathlib import Path
from typing import Any, Callable

import pytest

from veldra import Veldra

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
from dict_gss import DictGSS  # noqa: E402


class W:
    """Set-union weight: join is associative, commutative and idempotent."""

    __slots__ = ("items",)

    def __init__(self, *items: object) -> None:
        self.items = frozenset(items)

    def join(self, other: W | None) -> W:
        if other is None:
            return self
        joined = W()
        joined.items = self.items | other.items
        return joined

    def __eq__(self, other: object) -> bool:
        return isinstance(other, W) and self.items == other.items

    def __hash__(self) -> int:
        return hash(self.items)

    def __repr__(self) -> str:
        return f"W{tuple(sorted(map(str, self.items)))}"


A, B, C, D, E = (W(name) for name in "abcde")


def outcome(call: Callable[[], Any]) -> Any:
    try:
        return ("ok", call())
    except (ValueError, TypeError, OverflowError) as error:
        return (type(error).__name__, str(error))


def observe(value: Any) -> dict[str, Any]:
    """Everything a caller can see of a value, in comparable form."""
    stacks = {tuple(stack): weight for stack, weight in value.to_stacks(max_stacks=1 << 20)}
    assert len(stacks) == len(value.to_stacks(max_stacks=1 << 20)), "a stack listed twice"
    return {
        "stacks": stacks,
        "tops": value.tops(),
        "top": outcome(value.top),
        "has_empty_stack": value.has_empty_stack(),
        "is_empty": value.is_empty(),
        "bool": bool(value),
        "max_depth": value.max_depth(),
        "joined_weight": outcome(value.joined_weight),
        "empty_weight": outcome(value.empty_weight),
    }


def observe_branches(value: Any) -> dict[Any, dict[str, Any]]:
    pairs = value.pop_branches()
    branches = {top: observe(rest) for top, rest in pairs}
    assert len(branches) == len(pairs), "a top listed twice"
    return branches


SCENARIOS: dict[str, Callable[[Any], Any]] = {
    "new empty": lambda G: G(),
    "empty stack only": lambda G: G.from_stack([]),
    "one weighted stack": lambda G: G.from_stack([1, 2, 3], A),
    "stacks share bottom": lambda G: G.from_unweighted([[1, 2], [1, 3], [1, 2], []]),
    "equal entries join": lambda G: G.from_stacks([([1], A), ([1], B), ([2, 1], C), ([], D), ([1], C)]),
    "1, 1.0 and True coincide": lambda G: G.from_stacks([([1], None), ([1.0], None), ([True, 2], None)]),
    "tuple and bytes stacks": lambda G: G.from_unweighted([(1, 2), b"ab", range(3)]),
    "merge joins common stacks": lambda G: G.from_stacks([([1, 2], A), ([3], B)]).merge(
        G.from_stacks([([1, 2], C), ([4], D)])
    ),
    "merge with itself": lambda G: (lambda v: v.merge(v))(G.from_stacks([([1], A), ([2], B)])),
    "merge with empty": lambda G: G().merge(G.from_stack([5], A)).merge(G()),
    "merge_all joins five": lambda G: G.merge_all(G.from_stack(["s"], w) for w in (A, B, C, D, E)),
    "merge_all of nothing": lambda G: G.merge_all([]),
    "with_stack existing": lambda G: G.from_stack([1, 2], A).with_stack([1, 2], B).with_stack((3,), None),
    "push on several": lambda G: G.from_stacks([([1], A), ([2, 1], B), ([], C)]).push("x"),
    "push on empty value": lambda G: G().push(1),
    "pop joins coinciding": lambda G: G.from_stacks([(["a", "b"], A), (["a", "c"], B), (["d"], C)]).pop(),
    "pop drops empty stack": lambda G: G.from_stacks([([], A), ([1], B)]).pop(),
    "popn underflow": lambda G: G.from_stacks([(["a", "b", "c"], A), (["d"], B)]).popn(2),
    "popn zero": lambda G: G.from_stacks([([1, 2], A), ([], B)]).popn(0),
    "popn past depth": lambda G: G.from_stacks([([1, 2], A)]).popn(3),
    "retain_top": lambda G: G.from_stacks([(["a", "x"], A), (["b", "y"], B), ([], C)]).retain_top("x"),
    "retain_top equal object": lambda G: G.from_stacks([([1, 2], A), ([3, 2.0], B)]).retain_top(2),
    "retain_top missing": lambda G: G.from_stack([1], A).retain_top(9),
    "retain_empty": lambda G: G.from_stacks([(["a"], A), ([], B)]).retain_empty(),
    "pop_top": lambda G: G.from_stacks([(["a", "x"], A), (["b", "y"], B), (["c", "x"], C)]).pop_top("x"),
    "pop_top to empty stack": lambda G: G.from_stack(["x"], A).pop_top("x"),
}


@pytest.mark.parametrize("build", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_agrees_with_veldra(build: Callable[[Any], Any]) -> None:
    expected, actual = build(Veldra), build(DictGSS)
    assert observe(actual) == observe(expected)
    assert observe_branches(actual) == observe_branches(expected)
    assert len(actual) == len(expected.to_stacks(max_stacks=1 << 20))


ERRORS: dict[str, Callable[[Any], Any]] = {
    "top of empty": lambda G: G().top(),
    "top with several tops": lambda G: G.from_unweighted([[1], [2]]).top(),
    "top beside empty stack": lambda G: G.from_unweighted([[1], []]).top(),
    "joined_weight of empty": lambda G: G().joined_weight(),
    "empty_weight missing": lambda G: G.from_stack([1]).empty_weight(),
    "negative popn": lambda G: G.from_stack([1]).popn(-1),
    "to_stacks over limit": lambda G: G.from_unweighted([[1], [2], [3]]).to_stacks(max_stacks=2),
    "to_stacks zero": lambda G: G.from_stack([]).to_stacks(0),
    "str as stack": lambda G: G.from_stack("ab"),
    "str inside from_unweighted": lambda G: G.from_unweighted(["ab"]),
    "unhashable value": lambda G: G.from_stack([[1]]),
    "unhashable push": lambda G: G().push({}),
    "weight without join": lambda G: G.from_stack([1], object()),
    "entry not a tuple": lambda G: G.from_stacks([[[1], None]]),
    "entry of wrong length": lambda G: G.from_stacks([([1],)]),
}


@pytest.mark.parametrize("call", ERRORS.values(), ids=ERRORS.keys())
def test_errors_match(call: Callable[[Any], Any]) -> None:
    expected = outcome(lambda: call(Veldra))
    assert expected[0] != "ok"
    assert outcome(lambda: call(DictGSS)) == expected


def test_joins_keep_left_weight_as_receiver() -> None:
    calls: list[tuple[str, str]] = []

    class Logged:
        def __init__(self, name: str) -> None:
            self.name = name

        def join(self, other: Logged) -> Logged:
            calls.append((self.name, other.name))
            return Logged(self.name + other.name)

    def run(G: Any) -> list[tuple[str, str]]:
        calls.clear()
        same = Logged("s")
        left = G.from_stacks([([1], Logged("p")), ([2], same)])
        right = G.from_stacks([([1], Logged("q")), ([2], same)])
        [(_, weight)] = left.merge(right).retain_top(1).to_stacks()
        assert weight.name == "pq"
        return list(calls)

    assert run(DictGSS) == run(Veldra) == [("p", "q")]


def test_values_are_persistent() -> None:
    value = DictGSS.from_stacks([([1, 2], A), ([3], B)])
    before = observe(value)
    for derived in (
        value.push(4),
        value.pop(),
        value.popn(2),
        value.retain_top(2),
        value.pop_top(2),
        value.retain_empty(),
        value.merge(DictGSS.from_stack([1, 2], C)),
        value.with_stack([3], C),
        DictGSS.merge_all([value, DictGSS.from_stack([3], C)]),
    ):
        assert derived is not value
    value.pop_branches()
    assert observe(value) == before


def test_random_programs_agree() -> None:
    """Random operations on a growing pool of value pairs; ``None`` weights
    mixed with set weights also check that both fail alike on None.join."""
    rng = random.Random(7)
    weights = [None, A, B, C, D]
    pool: list[tuple[Any, Any]] = [(Veldra(), DictGSS()), (Veldra.from_stack([]), DictGSS.from_stack([]))]

    def pick() -> tuple[Any, Any]:
        return pool[rng.randrange(len(pool))]

    def random_stack() -> list[int]:
        return [rng.randrange(4) for _ in range(rng.randrange(5))]

    for step in range(500):
        pair = pick()
        x = rng.randrange(4)
        kind = rng.randrange(11)
        op: Callable[[int, Any], Any]
        if kind == 0:
            op = (lambda i, G: pair[i].push(x)) if pair[0].max_depth() < 7 else (lambda i, G: pair[i].pop())
        elif kind == 1:
            op = lambda i, G: pair[i].pop()
        elif kind == 2:
            op = lambda i, G: pair[i].popn(x % 3)
        elif kind == 3:
            op = lambda i, G: pair[i].retain_top(x)
        elif kind == 4:
            op = lambda i, G: pair[i].pop_top(x)
        elif kind == 5:
            op = lambda i, G: pair[i].retain_empty()
        elif kind == 6:
            other = pick()
            op = lambda i, G: pair[i].merge(other[i])
        elif kind == 7:
            stack, weight = random_stack(), rng.choice(weights)
            op = lambda i, G: pair[i].with_stack(stack, weight)
        elif kind == 8:
            chosen = [pick() for _ in range(rng.randrange(5))]
            op = lambda i, G: G.merge_all(c[i] for c in chosen)
        elif kind == 9:
            entries = [(random_stack(), rng.choice(weights)) for _ in range(rng.randrange(6))]
            op = lambda i, G: G.from_stacks(entries)
        else:
            stacks = [random_stack() for _ in range(rng.randrange(6))]
            op = lambda i, G: G.from_unweighted(stacks)

        results = []
        for i, G in enumerate((Veldra, DictGSS)):
            try:
                results.append(op(i, G))
            except AttributeError as error:  # None.join(weight)
                results.append(str(error))
        v, d = results
        if isinstance(v, str) or isinstance(d, str):
            assert v == d, f"step {step}"
            continue
        assert observe(d) == observe(v), f"step {step}"
        pool.append((v, d))
