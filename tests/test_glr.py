"""The GLR example (examples/glr.py) against an independent Earley parser.

Random token strings, half derived from the grammar and half random or
mutated, are recognised by the example with Veldra and with the dict-based
baseline, and by lark's Earley parser on the same grammar; all must agree.
"""

from __future__ import annotations

import functools
import random
import sys
from pathlib import Path
from typing import Any

import pytest

lark = pytest.importorskip("lark")

from veldra import Veldra  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "bench")]
import glr  # noqa: E402
import plain_glr  # noqa: E402
from dict_gss import DictGSS  # noqa: E402
from expressions import mutate  # noqa: E402

BACKENDS = [pytest.param(Veldra, id="veldra"), pytest.param(DictGSS, id="dict")]

EARLEY = lark.Lark(
    r"""
    ?e: e "+" e | e "*" e | "-" e | "(" e ")" | NUM
    NUM: /[0-9]+/
    %ignore " "
    """,
    start="e",
    parser="earley",
    ambiguity="resolve",
)


@functools.cache
def _earley_accepts(tokens: tuple[str, ...]) -> bool:
    text = " ".join("42" if token == glr.NUM else token for token in tokens)
    try:
        EARLEY.parse(text)
    except lark.exceptions.UnexpectedInput:
        return False
    return True


def earley_accepts(tokens: list[str]) -> bool:
    return _earley_accepts(tuple(tokens))


def derive(rng: random.Random, depth: int) -> list[str]:
    """A random sentence of the grammar."""
    if depth <= 0 or rng.random() < 0.2:
        return [glr.NUM]
    choice = rng.randrange(5)
    if choice < 2:
        return [*derive(rng, depth - 1), "+*"[choice], *derive(rng, depth - 1)]
    if choice == 2:
        return ["-", *derive(rng, depth - 1)]
    if choice == 3:
        return ["(", *derive(rng, depth - 1), ")"]
    return [glr.NUM]


def make_cases(count: int, seed: int) -> list[list[str]]:
    rng = random.Random(seed)
    cases = [derive(rng, rng.randint(1, 7)) for _ in range(count // 2)]
    for index in range(count - count // 2):
        if index % 2:
            cases.append(mutate(rng, rng.choice(cases[: count // 2])))
        else:
            cases.append([rng.choice(glr.TERMINALS) for _ in range(rng.randrange(9))])
    return [*cases, []]


CASES = make_cases(600, seed=2024)
EXPECTED = [earley_accepts(tokens) for tokens in CASES]


def test_cases_cover_both_verdicts() -> None:
    assert 250 <= sum(EXPECTED) <= 450
    assert max(map(len, CASES)) >= 30


@pytest.mark.parametrize("gss_class", BACKENDS)
def test_agrees_with_earley(gss_class: Any) -> None:
    wrong = [
        " ".join(tokens)
        for tokens, expected in zip(CASES, EXPECTED, strict=True)
        if glr.recognize(tokens, gss_class) != expected
    ]
    assert wrong == []


def test_parse_counts_agree_with_earley() -> None:
    # count_parses is the example's own oracle (used in its demonstration).
    assert [glr.count_parses(tokens) > 0 for tokens in CASES] == EXPECTED


# (text, accepted, distinct LR stacks stay few): with mixed operators the
# number of distinct LR stacks grows exponentially, which only a shared
# graph absorbs, so the dict baseline runs only the others.
LONG_INPUTS = {
    "sum40": (" + ".join(["1"] * 40), True, True),
    "sum40-dangling": (" + ".join(["1"] * 40) + " +", False, True),
    "nested30": ("(" * 30 + "1" + ")" * 30, True, True),
    "nested30-unbalanced": ("(" * 30 + "1" + ")" * 29, False, True),
    "negated50": ("- " * 50 + "1", True, True),
    "pairs20": (" + ".join(["1 * 2"] * 20), True, False),
    "products-then-sums": (" * ".join(["1"] * 20) + " + " + " + ".join(["-(2)"] * 20), True, False),
}


@pytest.mark.parametrize(
    ("gss_class", "text", "accepted"),
    [
        pytest.param(gss_class, text, accepted, id=f"{name}-{backend}")
        for name, (text, accepted, few_stacks) in LONG_INPUTS.items()
        for backend, gss_class in (("veldra", Veldra), ("dict", DictGSS))
        if few_stacks or gss_class is Veldra
    ],
)
def test_long_ambiguous_inputs_stay_small(gss_class: Any, text: str, accepted: bool) -> None:
    tokens = glr.tokenize(text)
    trace: list[glr.TokenStats] = []
    assert glr.recognize(tokens, gss_class, trace=trace) is accepted
    assert accepted == earley_accepts(tokens)
    if gss_class is Veldra:
        # The graph grows with the input, not with its number of parse trees
        # or of distinct LR stacks.
        assert max(stats.nodes or 0 for stats in trace) <= 5 * len(tokens) + 10
    else:
        # Identical LR stacks collapse to one entry.
        assert max(stats.paths for stats in trace) <= 2 * len(tokens) + 2


@pytest.mark.parametrize("gss_class", BACKENDS)
def test_trace_has_one_entry_per_token(gss_class: Any) -> None:
    trace: list[glr.TokenStats] = []
    assert glr.recognize("1 + 2 * 3", gss_class, trace=trace)
    assert [(s.position, s.token) for s in trace] == list(enumerate(["num", "+", "num", "*", "num", "$"]))
    assert all(s.shifted and s.paths >= 1 for s in trace)
    # Rounds of reductions: num -> E before "+"; num -> E, then E + E -> E
    # before "*"; num -> E, E * E -> E, E + E -> E at the end.
    assert [s.rounds for s in trace] == [0, 1, 0, 2, 0, 3]

    trace.clear()
    assert not glr.recognize("1 ) 2", gss_class, trace=trace)
    assert [(s.token, s.shifted) for s in trace] == [("num", True), (")", False)]


@pytest.mark.parametrize(
    ("text", "tokens"),
    [
        ("", []),
        ("  ", []),
        ("1 + -(2 * 3)", ["num", "+", "-", "(", "num", "*", "num", ")"]),
        ("12.5*-007", ["num", "*", "-", "num"]),
        ("(\t1\n)", ["(", "num", ")"]),
    ],
)
def test_tokenize(text: str, tokens: list[str]) -> None:
    assert glr.tokenize(text) == tokens
    assert glr.recognize(text) == glr.recognize(tokens) == earley_accepts(tokens)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: glr.tokenize("1 + x"), "unexpected character 'x' at offset 4"),
        (lambda: glr.recognize(["num", "/", "num"]), "unknown terminal '/' at position 1"),
        # The end marker is not input: a sentence followed by it and more tokens
        # was taken as a sentence.
        (lambda: glr.recognize(["num", "$", "+", "num"]), r"unknown terminal '\$' at position 1"),
        (lambda: plain_glr.recognize(["num", "$", "+", "num"]), r"unknown terminal '\$' at position 1"),
        (lambda: glr.build_slr_table([glr.Rule("S", ("A",)), glr.Rule("A", ())]), "epsilon"),
    ],
    ids=["bad-character", "bad-terminal", "end-marker-inside", "end-marker-inside-plain-driver", "epsilon-rule"],
)
def test_rejects_bad_input(call: Any, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        call()
