"""The GLR benchmark's parsers agree on its inputs (bench/workloads/glr_recognizers.py, bench/peers.py).

The benchmark times the example's recognizer on veldra and on the dict
baseline against parglare's GLR parser and lark's Earley parser; a ratio
means something only if all four give the same verdict on the same tokens.
Parse counts are checked where a parser reports them (parglare's forest; the
trees in lark's packed forest) against numbers known independently: a sum
of n terms has Catalan(n - 1) trees, a nested input one, and the mixed
expressions what the example's counting by spans gives.

Sums run at the bench's sizes up to 40 terms: the peers take seconds on
longer ones.
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import pytest

pytest.importorskip("parglare")
pytest.importorskip("lark")

# The benchmark's modules import one another, and the GLR example, by plain name.
ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "bench")]

import glr  # noqa: E402
from workloads import glr_recognizers  # noqa: E402

peers = glr_recognizers.peers

PARSERS = glr_recognizers.glr_parsers()
PARGLARE = peers.ParglareGLR()
LARK = peers.LarkEarley()


def catalan(n: int) -> int:
    return math.comb(2 * n, n) // (n + 1)


def expected_count(family: str, tokens: list[str]) -> int:
    if family == "sum":
        return catalan((len(tokens) - 1) // 2)
    if family in ("paren", "neg"):
        return 1
    return glr.count_parses(tokens)


INPUTS = [
    pytest.param(family, tokens, id=f"{family}-{size}" + (f"-{index}" if family == "mixed" else ""))
    for family, size in glr_recognizers.GLR_WORKLOADS
    if family != "sum" or size <= 40
    for index, tokens in enumerate(glr_recognizers.glr_inputs(family, size))
]


def test_parsers_are_the_four_compared():
    assert list(PARSERS) == ["veldra", "dict", "parglare", "lark earley"]


@pytest.mark.parametrize("family, tokens", INPUTS)
def test_parsers_agree_on_verdict_and_count(family, tokens):
    count = expected_count(family, tokens)
    verdicts = {variant: accepts(tokens) for variant, accepts in PARSERS.items()}
    assert verdicts == dict.fromkeys(PARSERS, count > 0)
    assert PARGLARE.count(tokens) == count
    assert LARK.count(tokens) == count


def test_mixed_set_is_seeded_and_holds_both_verdicts():
    inputs = glr_recognizers.glr_inputs("mixed", glr_recognizers.MIXED_COUNT)
    assert len(inputs) == glr_recognizers.MIXED_COUNT
    assert inputs == glr_recognizers.glr_inputs("mixed", glr_recognizers.MIXED_COUNT)
    verdicts = [glr.count_parses(tokens) > 0 for tokens in inputs]
    assert 10 <= sum(verdicts) <= 30
    # Ambiguous mixed sentences are the point of the set.
    assert max(map(glr.count_parses, inputs)) >= 1000


@pytest.mark.parametrize(
    "text, count",
    [
        ("", 0),
        ("1", 1),
        ("1 + 2 * 3", 2),
        ("- 1 + 2", 2),
        ("((1)", 0),
        ("1 2", 0),
        (" * ".join(["1 + 2"] * 4), catalan(7)),
    ],
)
def test_peers_count_trees_on_small_inputs(text, count):
    tokens = glr.tokenize(text)
    assert PARGLARE.count(tokens) == LARK.count(tokens) == glr.count_parses(tokens) == count
    assert PARGLARE.accepts(tokens) is LARK.accepts(tokens) is (count > 0)

