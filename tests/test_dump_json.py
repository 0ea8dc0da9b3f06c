"""The JSON dump is the text json.dumps gives for the structure dump."""

import json
import math

import pytest

from veldra import Veldra as V


class Weight:
    def __init__(self, payload):
        self.payload = payload

    def join(self, other):
        return self

    def __repr__(self):
        return f"Weight({self.payload!r})"


class JoinableDict(dict):
    def join(self, other):
        return self


class JoinableList(list):
    def join(self, other):
        return self


class Text(str):
    pass


class Number(int):
    pass


class Reprless:
    def __repr__(self):
        raise LookupError("no repr")


SCALARS = [
    0, -1, 2**63 - 1, -(2**63), 2**64, -(2**200), True, False, None,
    "", "plain", 'quote " and \\ backslash', "\n\r\t\b\f\x00\x1f\x7f", "é ü ÿ", "€ 中", "😀 𝄞",
    "\ud800 lone surrogate", 1.5, -0.0, math.inf, -math.inf, math.nan, 1e300,
    Text("str subclass"), Number(7), frozenset([1]), b"bytes", (1, (2, (3, "x"))), (), ((),),
]
WEIGHTS = [
    None, Weight([1, {"k": (1, 2)}]), JoinableDict({"a": [1, 2], 3: None}), JoinableList([1, [2, [3]]]),
    JoinableDict(), JoinableList(),
]


def values():
    yield V()
    yield V.from_stack([1, 2])
    yield V.from_unweighted([[s] for s in SCALARS[:12]] + [[s, s] for s in SCALARS[12:]])
    yield V.from_stacks([([i, s], w) for i, (s, w) in enumerate(zip(SCALARS, WEIGHTS * 6))])
    yield V.from_stacks([(list(SCALARS), w) for w in WEIGHTS[1:]])
    shared = V.from_unweighted([[i % 3, i] for i in range(20)])
    yield shared.push(("x", 1)).merge(shared.pop()).merge(V.from_stack([], Weight("empty")))


@pytest.mark.parametrize("indent", [0, 1, 2, 3, 8])
def test_text_is_what_json_dumps_gives(indent):
    for v in values():
        expected = json.dumps(v._dump_structure(), indent=indent, default=repr)
        assert v._dump_json(indent) == expected
    assert V.from_stack([1])._dump_json() == V.from_stack([1])._dump_json(2)


def test_large_indents_are_written_as_json_writes_them():
    v = V.from_stacks([([1, (2, 3)], Weight("w"))])
    for indent in (2**16, 2**16 + 1):
        assert v._dump_json(indent) == json.dumps(v._dump_structure(), indent=indent, default=repr)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: V.from_stack([Reprless()]), LookupError),
        (lambda: V.from_stack([1], JoinableList([Reprless()])), LookupError),
        (lambda: V.from_stack([1], _circular()), ValueError),
    ],
    ids=["value", "inside-weight", "circular-weight"],
)
def test_encoder_failures_propagate(make, error):
    v = make()
    with pytest.raises(error) as expected:
        json.dumps(v._dump_structure(), indent=2, default=repr)
    with pytest.raises(error) as got:
        v._dump_json()
    assert str(got.value) == str(expected.value)


def _circular():
    weight = JoinableList()
    weight.append(weight)
    return weight
