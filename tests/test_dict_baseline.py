"""The dict-of-tuples baseline (bench/dict_gss.py) must mean what Veldra means.

Benchmarks and the GLR example run one driver against both classes, so every
observable answer of ``DictGSS`` is compared with ``Veldra`` on the same
inputs: hand-picked cases for each operation, a seeded random program, and
the error cases both classes share.
"""

from __future__ import annotations

import random
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from conftest import JoinLog
from model import SetWeight, stacks_of

from veldra import Veldra

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
from dict_gss import DictGSS  # noqa: E402

A, B, C, D, E = (SetWeight({name}) for name in "abcde")


def outcome(call: Callable[[], Any]) -> Any:
    try:
        return ("ok", call())
    except (ValueError, TypeError, OverflowError, AttributeError) as error:
        return (type(error).__name__, str(error))


def observe(value: Any) -> dict[str, Any]:
    """Everything a caller can see of a value, in comparable form."""
    stacks = stacks_of(value, max_stacks=1 << 20)
    # None cannot join with a weight object, and the order in which
    # joined_weight folds the weights is not defined: with both kinds present
    # it may succeed or fail, so it is not compared then.
    mixed = None in stacks.values() and any(w is not None for w in stacks.values())
    return {
        "stacks": stacks,
        "tops": value.tops(),
        "top": outcome(value.top),
        "has_empty_stack": value.has_empty_stack(),
        "is_empty": value.is_empty(),
        "bool": bool(value),
        "max_depth": value.max_depth(),
        "joined_weight": "mixed" if mixed else outcome(value.joined_weight),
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
    "to_stacks negative": lambda G: G.from_stack([]).to_stacks(-1),
    "str as stack": lambda G: G.from_stack("ab"),
    "str inside from_unweighted": lambda G: G.from_unweighted(["ab"]),
    "unhashable value": lambda G: G.from_stack([[1]]),
    "unhashable push": lambda G: G().push({}),
    "weight without join": lambda G: G.from_stack([1], object()),
    "entry not a tuple": lambda G: G.from_stacks([[[1], None]]),
    "entry of wrong length": lambda G: G.from_stacks([([1],)]),
    "None joined with a weight": lambda G: G.from_stack([1]).merge(G.from_stack([1], A)),
}


@pytest.mark.parametrize("call", ERRORS.values(), ids=ERRORS.keys())
def test_errors_match(call: Callable[[Any], Any]) -> None:
    expected = outcome(lambda: call(Veldra))
    assert expected[0] != "ok"
    assert outcome(lambda: call(DictGSS)) == expected


def test_joins_keep_left_weight_as_receiver(joins: JoinLog) -> None:
    def run(G: Any) -> list[tuple[str, str]]:
        joins.clear()
        w = joins.weights("p q s")
        left = G.from_stacks([([1], w.p), ([2], w.s)])
        right = G.from_stacks([([1], w.q), ([2], w.s)])
        [(_, weight)] = left.merge(right).retain_top(1).to_stacks()
        assert weight.name == "p.join(q)"
        return joins.calls()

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


# Operations of the random programs: (class, operand values..., arguments...).
RANDOM_OPS: dict[str, Callable[..., Any]] = {
    "push": lambda G, v, x: v.push(x),
    "pop": lambda G, v: v.pop(),
    "popn": lambda G, v, n: v.popn(n),
    "retain_top": lambda G, v, x: v.retain_top(x),
    "pop_top": lambda G, v, x: v.pop_top(x),
    "retain_empty": lambda G, v: v.retain_empty(),
    "merge": lambda G, v, w: v.merge(w),
    "with_stack": lambda G, v, stack, weight: v.with_stack(stack, weight),
    "merge_all": lambda G, *values: G.merge_all(iter(values)),
    "from_stacks": lambda G, entries: G.from_stacks(entries),
    "from_unweighted": lambda G, stacks: G.from_unweighted(stacks),
}


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_random_programs_agree(weighted: bool) -> None:
    """Random operations on a growing pool of value pairs.  Weights are
    either all None or all set weights: None does not join with a weight, so
    mixing them would make the outcome depend on the (undefined) join order."""
    rng = random.Random(7)
    weights = [A, B, C, D] if weighted else [None]
    bottom = weights[0]
    pool: list[tuple[Any, Any]] = [
        (Veldra(), DictGSS()),
        (Veldra.from_stack([], bottom), DictGSS.from_stack([], bottom)),
    ]

    def pick() -> tuple[Any, Any]:
        # Mostly recent values: they are the larger ones.
        return pool[max(0, len(pool) - 1 - int(rng.expovariate(0.1)))]

    def random_stack() -> list[int]:
        return [rng.randrange(4) for _ in range(rng.randrange(5))]

    for step in range(500):
        pair = pick()
        x = rng.randrange(4)
        # Growing operations are drawn more often than the shrinking ones.
        name = rng.choices(list(RANDOM_OPS), weights=[3, 1, 1, 1, 1, 1, 4, 2, 2, 2, 1])[0]
        operands: list[tuple[Any, Any]] = [pair]
        arguments: tuple[Any, ...] = ()
        if name == "push" and pair[0].max_depth() >= 7:
            name = "pop"
        if name in ("push", "retain_top", "pop_top"):
            arguments = (x,)
        elif name == "popn":
            arguments = (x % 3,)
        elif name == "merge":
            operands.append(pick())
        elif name == "with_stack":
            arguments = (random_stack(), rng.choice(weights))
        elif name == "merge_all":
            operands = [pick() for _ in range(rng.randrange(5))]
        elif name == "from_stacks" or (name == "from_unweighted" and weighted):
            name = "from_stacks"
            operands, arguments = [], ([(random_stack(), rng.choice(weights)) for _ in range(rng.randrange(12))],)
        elif name == "from_unweighted":
            operands, arguments = [], ([random_stack() for _ in range(rng.randrange(12))],)

        v, d = (
            RANDOM_OPS[name](G, *(operand[side] for operand in operands), *arguments)
            for side, G in enumerate((Veldra, DictGSS))
        )
        assert observe(d) == observe(v), f"step {step}: {name}"
        pool.append((v, d))
