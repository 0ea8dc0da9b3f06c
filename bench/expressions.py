"""Random inputs for the GLR example (examples/glr.py): sentences of its
grammar with a given number of terms, and copies broken by a token or two.

Token lists use the terminal names of ``glr.tokenize``.  Every function takes
its own seeded ``random.Random``, so the same seed gives the same inputs.
Importers put examples/ on ``sys.path`` first.
"""

from __future__ import annotations

import random

import glr


def sentence(rng: random.Random, terms: int) -> list[str]:
    """A random sentence with ``terms`` numbers (at least 1): ``+`` and ``*``
    at random, about a tenth of the numbers negated and a fifth of the
    compound subexpressions in parentheses (a quarter of those negated)."""
    if terms == 1:
        return ["-", glr.NUM] if rng.random() < 0.1 else [glr.NUM]
    left = rng.randint(1, terms - 1)
    tokens = [*sentence(rng, left), rng.choice(("+", "*")), *sentence(rng, terms - left)]
    wrap = rng.random()
    if wrap < 0.15:
        return ["(", *tokens, ")"]
    if wrap < 0.2:
        return ["-", "(", *tokens, ")"]
    return tokens


def mutate(rng: random.Random, tokens: list[str]) -> list[str]:
    """A copy of ``tokens`` with one or two tokens deleted, replaced or inserted."""
    tokens = list(tokens)
    for _ in range(rng.randint(1, 2)):
        where = rng.randrange(len(tokens) + 1)
        edit = rng.randrange(3)
        if edit == 0 and where < len(tokens):
            del tokens[where]
        elif edit == 1 and where < len(tokens):
            tokens[where] = rng.choice(glr.TERMINALS)
        else:
            tokens.insert(where, rng.choice(glr.TERMINALS))
    return tokens


def mixed_expressions(count: int = 40, seed: int = 1, max_terms: int = 20) -> list[list[str]]:
    """``count`` inputs: the first half sentences of 2 to ``max_terms`` terms,
    the rest mutated copies of them (most of which are no sentence)."""
    rng = random.Random(seed)
    sentences = [sentence(rng, rng.randint(2, max_terms)) for _ in range(count - count // 2)]
    return sentences + [mutate(rng, tokens) for tokens in sentences[: count // 2]]
