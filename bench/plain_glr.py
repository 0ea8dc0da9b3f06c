"""The GLR recognizer as a user writes it after the tutorial, on the example's grammar.

``examples/glr.py`` has a tuned driver: it reads the table by column, moves
a value with one top state whole, groups pushes by target state and merges
each group in one ``merge_all``.  This one is the loop of docs/tutorial.md,
written plainly over ``glr.TABLE``'s rows:

- reductions go in rounds; in each, every top state is taken apart with
  ``retain_top``; a reduction pops the rule's states with ``popn``, splits
  the result by the state it exposes with ``pop_branches`` and pushes that
  state back with the goto state on top of it;
- every piece is added to an accumulator one at a time,
  ``acc = acc.merge(piece)``, starting from an empty value;
- the shift likewise: ``retain_top`` per top state, ``push``, ``merge``.

It accepts exactly what the tuned driver accepts (tests/test_bench_agreement.py
checks the verdicts and the stacks held after every token), so the runner
can time what the tuning buys and what merging into a growing accumulator
costs.  ``gss_class`` is the class that holds the stacks: ``Veldra`` or the
dict baseline ``DictGSS``.  Importers put examples/ on ``sys.path`` first.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import glr
from veldra import Veldra

__all__ = ["recognize", "reduce_all", "shift"]


def reduce_all(stacks: Any, lookahead: str, gss_class: Any = Veldra, table: glr.LRTable = glr.TABLE) -> Any:
    """``stacks`` and every stack the reductions on ``lookahead`` make from
    them, round after round until a round reduces nothing."""
    everything = pending = stacks
    while True:
        reduced = gss_class()
        for state in pending.tops():
            rules = table.reduce[state].get(lookahead)
            if rules is None:
                continue
            in_state = pending.retain_top(state)
            for rule in rules:
                for below, rest in in_state.popn(len(rule.rhs)).pop_branches():
                    target = table.goto[below].get(rule.lhs)
                    if target is not None:
                        reduced = reduced.merge(rest.push(below).push(target))
        if reduced.is_empty():
            return everything
        everything = everything.merge(reduced)
        pending = reduced


def shift(stacks: Any, token: str, gss_class: Any = Veldra, table: glr.LRTable = glr.TABLE) -> Any:
    """The stacks of ``stacks`` that can shift ``token``, each with the next
    state pushed; the others drop out."""
    shifted = gss_class()
    for state in stacks.tops():
        target = table.shift[state].get(token)
        if target is not None:
            shifted = shifted.merge(stacks.retain_top(state).push(target))
    return shifted


def recognize(
    tokens: str | Iterable[str],
    gss_class: Any = Veldra,
    *,
    table: glr.LRTable = glr.TABLE,
    trace: list[Any] | None = None,
) -> bool:
    """Whether ``tokens`` (terminal names, or a text to tokenize) is a sentence.

    When ``trace`` is a list, the value holding the stacks after each
    token's reductions (and after those on the end of input) is appended to it."""
    if isinstance(tokens, str):
        tokens = glr.tokenize(tokens)
    stacks = gss_class.from_stack([0])
    for _, token in glr.then_end(tokens):
        reduced = reduce_all(stacks, token, gss_class, table)
        if trace is not None:
            trace.append(reduced)
        if token == glr.END:
            if table.accept.isdisjoint(reduced.tops()):
                return False
        else:
            stacks = shift(reduced, token, gss_class, table)
            if stacks.is_empty():
                return False
    return True
