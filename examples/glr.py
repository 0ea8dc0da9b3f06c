"""A GLR recognizer that keeps every live LR stack in one Veldra value.

The grammar is deliberately ambiguous (no precedence, no associativity):

    E -> E + E | E * E | - E | ( E ) | num

An SLR(1) table for it has shift/reduce conflicts.  A deterministic LR parser
would have to pick one action; a GLR parser takes all of them and keeps one
LR stack (a stack of automaton states) per choice.  With plain lists the
number of stacks explodes with the ambiguity.  Here all stacks live in ONE
Veldra value: stacks that reach the same states collapse into one, and
common parts are stored once, so "1 + 1 + ... + 1" with 40 terms (about
10**21 parse trees) is handled with a few dozen stacks.

Per token the driver uses only whole-collection operations:

    tops        which LR states are on top of some stack
    retain_top  the stacks in one state (to apply that state's actions)
    popn        reduce by a rule of length n: pop its n states from every stack
    push        goto after a reduction, or shift the token
    merge       combine the results

Run ``python examples/glr.py`` for a demonstration.  ``recognize`` takes the
GSS class as a parameter, so the same driver runs with any class offering
these operations (the benchmarks pass a dict-of-tuples baseline).
"""

from __future__ import annotations

import re
import sys
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from functools import lru_cache
from typing import Any, Protocol, TypeVar

from veldra import Veldra

# --------------------------------------------------------------------------
# Grammar and tokenizer

NUM = "num"
END = "$"  # end-of-input marker
TERMINALS = ("+", "*", "-", "(", ")", NUM)


@dataclass(frozen=True)
class Rule:
    lhs: str
    rhs: tuple[str, ...]

    def __str__(self) -> str:
        return f"{self.lhs} -> {' '.join(self.rhs)}"


START = "S'"
GRAMMAR: tuple[Rule, ...] = (
    Rule(START, ("E",)),  # augmented start rule; accepting means reducing it on END
    Rule("E", ("E", "+", "E")),
    Rule("E", ("E", "*", "E")),
    Rule("E", ("-", "E")),
    Rule("E", ("(", "E", ")")),
    Rule("E", (NUM,)),
)

_TOKEN = re.compile(r"\s*(?:(\d+(?:\.\d+)?)|(\S))")


def tokenize(text: str) -> list[str]:
    """Split ``text`` into terminal names: ``"1 + -(2*3)"`` gives
    ``['num', '+', '-', '(', 'num', '*', 'num', ')']``."""
    tokens: list[str] = []
    position = 0
    while (match := _TOKEN.match(text, position)) is not None:
        number, symbol = match.groups()
        if number is not None:
            tokens.append(NUM)
        elif symbol in TERMINALS:
            tokens.append(symbol)
        else:
            raise ValueError(f"unexpected character {symbol!r} at offset {match.start(2)}")
        position = match.end()
    return tokens


# --------------------------------------------------------------------------
# SLR(1) automaton
#
# An item is (rule index, dot position).  States are closed item sets,
# numbered in discovery order, so state 0 is the start state.

Item = tuple[int, int]


@dataclass(frozen=True)
class LRTable:
    grammar: tuple[Rule, ...]
    states: tuple[frozenset[Item], ...]
    shift: tuple[dict[str, int], ...]  # state -> terminal -> next state
    goto: tuple[dict[str, int], ...]  # state -> nonterminal -> next state
    reduce: tuple[dict[str, tuple[Rule, ...]], ...]  # state -> lookahead -> rules
    accept: frozenset[int]  # states that accept on END

    def conflicts(self) -> int:
        """Number of (state, lookahead) cells with more than one action."""
        count = 0
        for state in range(len(self.states)):
            for lookahead, rules in self.reduce[state].items():
                actions = len(rules) + (lookahead in self.shift[state])
                count += actions > 1
        return count


def build_slr_table(grammar: Sequence[Rule]) -> LRTable:
    """The LR(0) automaton of ``grammar`` (whose first rule is the start
    rule) with SLR(1) reduce lookaheads.  Conflicts are kept, not resolved."""
    grammar = tuple(grammar)
    if any(not rule.rhs for rule in grammar):
        raise ValueError("this driver does not handle empty (epsilon) rules")
    nonterminals = {rule.lhs for rule in grammar}

    def closure(items: Iterable[Item]) -> frozenset[Item]:
        result = set(items)
        work = list(result)
        while work:
            rule_index, dot = work.pop()
            rhs = grammar[rule_index].rhs
            if dot < len(rhs) and rhs[dot] in nonterminals:
                for index, rule in enumerate(grammar):
                    if rule.lhs == rhs[dot] and (index, 0) not in result:
                        result.add((index, 0))
                        work.append((index, 0))
        return frozenset(result)

    states = [closure([(0, 0)])]
    numbers = {states[0]: 0}
    transitions: list[dict[str, int]] = []
    for state in states:  # grows while we iterate
        moves: dict[str, int] = {}
        symbols = sorted({grammar[r].rhs[d] for r, d in state if d < len(grammar[r].rhs)})
        for symbol in symbols:
            target = closure(
                (r, d + 1) for r, d in state if d < len(grammar[r].rhs) and grammar[r].rhs[d] == symbol
            )
            if target not in numbers:
                numbers[target] = len(states)
                states.append(target)
            moves[symbol] = numbers[target]
        transitions.append(moves)

    follow = _follow_sets(grammar, nonterminals)
    reduce: list[dict[str, tuple[Rule, ...]]] = []
    accept = set()
    for number, state in enumerate(states):
        by_lookahead: dict[str, tuple[Rule, ...]] = {}
        for rule_index, dot in sorted(state):
            rule = grammar[rule_index]
            if dot < len(rule.rhs):
                continue
            if rule_index == 0:
                accept.add(number)
                continue
            for lookahead in sorted(follow[rule.lhs]):
                by_lookahead[lookahead] = (*by_lookahead.get(lookahead, ()), rule)
        reduce.append(by_lookahead)

    return LRTable(
        grammar=grammar,
        states=tuple(states),
        shift=tuple({s: t for s, t in moves.items() if s not in nonterminals} for moves in transitions),
        goto=tuple({s: t for s, t in moves.items() if s in nonterminals} for moves in transitions),
        reduce=tuple(reduce),
        accept=frozenset(accept),
    )


def _follow_sets(grammar: tuple[Rule, ...], nonterminals: set[str]) -> dict[str, set[str]]:
    # Without epsilon rules FIRST of a sequence is FIRST of its first symbol.
    first: dict[str, set[str]] = {n: set() for n in nonterminals}
    follow: dict[str, set[str]] = {n: set() for n in nonterminals}
    follow[grammar[0].lhs].add(END)

    def first_of(symbol: str) -> set[str]:
        return first[symbol] if symbol in nonterminals else {symbol}

    changed = True
    while changed:
        changed = False
        for rule in grammar:
            size = len(first[rule.lhs])
            first[rule.lhs] |= first_of(rule.rhs[0])
            changed |= len(first[rule.lhs]) != size
            for position, symbol in enumerate(rule.rhs):
                if symbol not in nonterminals:
                    continue
                size = len(follow[symbol])
                if position + 1 < len(rule.rhs):
                    follow[symbol] |= first_of(rule.rhs[position + 1])
                else:
                    follow[symbol] |= follow[rule.lhs]
                changed |= len(follow[symbol]) != size
    return follow


TABLE = build_slr_table(GRAMMAR)

# --------------------------------------------------------------------------
# The GLR driver

G = TypeVar("G", bound="StackSet")


class StackSet(Protocol):
    """What the driver needs from a collection of stacks."""

    def push(self: G, value: int) -> G: ...
    def popn(self: G, count: int) -> G: ...
    def retain_top(self: G, value: int) -> G: ...
    def merge(self: G, other: G) -> G: ...
    def tops(self) -> set[Any]: ...
    def is_empty(self) -> bool: ...


class StackSetClass(Protocol[G]):
    def from_stack(self, stack: Sequence[int]) -> G: ...
    def merge_all(self, values: Iterable[G]) -> G: ...


@dataclass
class TokenStats:
    """What the parser tracked while looking at one token."""

    position: int
    token: str
    rounds: int  # reduction rounds until nothing more could be reduced
    stacks: int  # distinct LR stacks after the reductions
    nodes: int | None  # graph nodes of that value (None when not a Veldra)
    shifted: int  # stacks that survived shifting the token


def reduce_all(stacks: G, lookahead: str, cls: StackSetClass[G], table: LRTable = TABLE) -> tuple[G, int]:
    """Every stack reachable from ``stacks`` by reductions on ``lookahead``,
    together with ``stacks`` themselves, and the number of rounds it took.

    Each round reduces every stack produced by the previous round, all at
    once: for each top state with a reduction on the lookahead, take the
    stacks in that state, pop the rule's states and push the goto state of
    whatever state is exposed.  Without epsilon rules or cycles every chain of
    reductions is finite, so the rounds stop; a stack reached twice is stored
    once because merging identical stacks collapses them."""
    everything = pending = stacks
    rounds = 0
    while True:
        produced: list[G] = []
        for state in pending.tops():
            rules = table.reduce[state].get(lookahead, ())
            if not rules:
                continue
            in_state = pending.retain_top(state)
            for rule in rules:
                handle_popped = in_state.popn(len(rule.rhs))
                for exposed in handle_popped.tops():
                    produced.append(handle_popped.retain_top(exposed).push(table.goto[exposed][rule.lhs]))
        if not produced:
            return everything, rounds
        rounds += 1
        pending = cls.merge_all(produced)
        everything = everything.merge(pending)


def shift(stacks: G, token: str, cls: StackSetClass[G], table: LRTable = TABLE) -> G:
    """The stacks that can shift ``token``, each with the target state pushed."""
    return cls.merge_all(
        stacks.retain_top(state).push(table.shift[state][token])
        for state in stacks.tops()
        if token in table.shift[state]
    )


def recognize(
    tokens: str | Iterable[str],
    gss_class: StackSetClass[Any] = Veldra,
    *,
    table: LRTable = TABLE,
    trace: list[TokenStats] | None = None,
) -> bool:
    """Whether ``tokens`` (terminal names, or a text to tokenize) is a sentence.

    ``gss_class`` is the class that holds the stacks (``Veldra`` by default).
    When ``trace`` is a list, one ``TokenStats`` per token (and one for the
    end of input) is appended to it."""
    if isinstance(tokens, str):
        tokens = tokenize(tokens)
    stacks = gss_class.from_stack([0])
    position = 0
    for position, token in enumerate([*tokens, END]):
        if token not in TERMINALS and token != END:
            raise ValueError(f"unknown terminal {token!r} at position {position}")
        reduced, rounds = reduce_all(stacks, token, gss_class, table)
        if token == END:
            accepted = not table.accept.isdisjoint(reduced.tops())
            if trace is not None:
                trace.append(_stats(position, token, rounds, reduced, int(accepted)))
            return accepted
        stacks = shift(reduced, token, gss_class, table)
        if trace is not None:
            trace.append(_stats(position, token, rounds, reduced, count_stacks(stacks)))
        if stacks.is_empty():
            return False  # no stack can take this token
    raise AssertionError("unreachable: the loop returns at END")


def count_stacks(stacks: Any) -> int:
    """Distinct stacks held by a Veldra value or a dict-based baseline."""
    if hasattr(stacks, "__len__"):
        return len(stacks)
    return len(stacks.to_stacks(max_stacks=sys.maxsize))


def count_nodes(stacks: Any) -> int | None:
    """Graph nodes of a Veldra value (each shared node counted once)."""
    if not hasattr(stacks, "_dump_structure"):
        return None
    return len(stacks._dump_structure()["nodes"])


def _stats(position: int, token: str, rounds: int, reduced: Any, shifted: int) -> TokenStats:
    return TokenStats(position, token, rounds, count_stacks(reduced), count_nodes(reduced), shifted)


def count_parses(tokens: Sequence[str]) -> int:
    """Number of distinct parse trees of ``tokens`` (0 if not a sentence),
    by dynamic programming over spans; independent of the LR machinery."""

    @lru_cache(maxsize=None)
    def trees(start: int, stop: int) -> int:  # parses of tokens[start:stop] as E
        if stop - start == 1:
            return int(tokens[start] == NUM)
        total = 0
        if tokens[start] == "-":
            total += trees(start + 1, stop)
        if tokens[start] == "(" and tokens[stop - 1] == ")" and stop - start > 2:
            total += trees(start + 1, stop - 1)
        for middle in range(start + 1, stop - 1):
            if tokens[middle] in ("+", "*"):
                total += trees(start, middle) * trees(middle + 1, stop)
        return total

    return trees(0, len(tokens)) if tokens else 0


# --------------------------------------------------------------------------
# Demonstration

SAMPLES = (
    "1 + -(2 * 3)",
    "1 + 2 * 3 + 4",
    "-(1 + 2) * -3 * 4",
    "((7))",
    "1 + * 2",
    "(1 + 2",
    "1 2",
    "",
    " + ".join(["1"] * 40),
)


def _short(text: str, width: int = 26) -> str:
    if not text:
        return "(empty)"
    return text if len(text) <= width else text[: width - 7] + " ... " + text[-2:]


def main() -> None:
    print(f"Grammar: {' | '.join(' '.join(rule.rhs) for rule in GRAMMAR[1:])}")
    print(
        f"SLR(1) automaton: {len(TABLE.states)} states, {TABLE.conflicts()} conflicting cells "
        "(GLR follows every action)\n"
    )
    print(f"{'sentence':<27} {'accepted':<9} {'tokens':>6} {'parse trees':>12} {'max stacks':>11} {'max nodes':>10}")
    for text in SAMPLES:
        tokens = tokenize(text)
        trace: list[TokenStats] = []
        accepted = recognize(tokens, trace=trace)
        parses = count_parses(tokens)
        assert accepted == (parses > 0)
        print(
            f"{_short(text):<27} {'yes' if accepted else 'no':<9} {len(tokens):>6} {parses:>12.4g} "
            f"{max(s.stacks for s in trace):>11} {max(s.nodes or 0 for s in trace):>10}"
        )

    for text, every in (("1 + 2 * 3 + 4", 1), (" + ".join(["1"] * 40), 8)):
        trace = []
        recognize(text, trace=trace)
        title = _short(text, 40)
        print(f"\nPer token for {title!r}" + (f" (every {every}th shown)" if every > 1 else "") + ":")
        print(f"  {'pos':>4} {'token':<5} {'rounds':>6} {'stacks':>6} {'nodes':>6} {'shifted':>7}")
        for stats in trace:
            if stats.position % every == 0 or stats.token == END:
                print(
                    f"  {stats.position:>4} {stats.token:<5} {stats.rounds:>6} {stats.stacks:>6} "
                    f"{stats.nodes:>6} {stats.shifted:>7}"
                )
    print(
        "\nstacks: distinct LR stacks after the reductions on that token; nodes: nodes of the one\n"
        "shared graph holding them all; shifted: stacks left after shifting the token (1 at $ = accepted)."
    )


if __name__ == "__main__":
    main()
