"""A GLR recognizer that keeps every live LR stack in one Veldra value.

The grammar is deliberately ambiguous (no precedence, no associativity):

    E -> E + E | E * E | - E | ( E ) | num

An SLR(1) table for it has shift/reduce conflicts.  A deterministic LR parser
would have to pick one action; a GLR parser takes all of them and keeps one
LR stack (a stack of automaton states) per choice.  Kept one by one, those
stacks explode with the ambiguity: "1 * 2 + 1 * 2 + ..." with 10 terms
already needs 28655 distinct LR stacks.  Here all stacks live in ONE Veldra
value: identical stacks collapse, and the stacks that continue from the same
state share what lies below it, so the graph grows with the input, not with
its ambiguity ("1 + 1 + ... + 1" with 40 terms, about 10**21 parse trees,
takes 231 nodes).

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

import importlib
import re
import sys
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from functools import cache, cached_property
from pathlib import Path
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


def then_end(tokens: Iterable[str]) -> Iterator[tuple[int, str]]:
    """``(position, token)`` for each token, then for the end marker.

    Raises ``ValueError`` at the first token that is not a terminal; the end
    marker is not one, so input cannot end before its end."""
    position = -1
    for position, token in enumerate(tokens):
        if token not in TERMINALS:
            raise ValueError(f"unknown terminal {token!r} at position {position}")
        yield position, token
    yield position + 1, END


# --------------------------------------------------------------------------
# SLR(1) automaton
#
# An item is (rule index, dot position).  States are closed item sets,
# numbered in discovery order, so state 0 is the start state.

Item = tuple[int, int]
# What reducing by a rule takes: its length, and the goto column of its
# left-hand side (state -> next state).
Reduction = tuple[int, dict[int, int]]


@dataclass(frozen=True)
class LRTable:
    grammar: tuple[Rule, ...]
    states: tuple[frozenset[Item], ...]
    shift: tuple[dict[str, int], ...]  # state -> terminal -> next state
    goto: tuple[dict[str, int], ...]  # state -> nonterminal -> next state
    reduce: tuple[dict[str, tuple[Rule, ...]], ...]  # state -> lookahead -> rules
    accept: frozenset[int]  # states that accept on END

    @cached_property
    def shifts_on(self) -> dict[str, dict[int, int]]:
        """terminal -> state -> next state: the shift table by column."""
        return _columns(self.shift)

    @cached_property
    def reductions_on(self) -> dict[str, dict[int, tuple[Reduction, ...]]]:
        """lookahead -> state -> the reductions to make: the reduce table by column."""
        goto_on = _columns(self.goto)
        columns: dict[str, dict[int, tuple[Reduction, ...]]] = {}
        for state, row in enumerate(self.reduce):
            for lookahead, rules in row.items():
                columns.setdefault(lookahead, {})[state] = tuple((len(rule.rhs), goto_on[rule.lhs]) for rule in rules)
        return columns

    def conflicts(self) -> int:
        """Number of (state, lookahead) cells with more than one action."""
        count = 0
        for state in range(len(self.states)):
            for lookahead, rules in self.reduce[state].items():
                actions = len(rules) + (lookahead in self.shift[state])
                count += actions > 1
        return count


def _columns(rows: Sequence[dict[str, int]]) -> dict[str, dict[int, int]]:
    """A table of rows (state -> symbol -> next state) by column (symbol -> state -> next state)."""
    columns: dict[str, dict[int, int]] = {}
    for state, moves in enumerate(rows):
        for symbol, target in moves.items():
            columns.setdefault(symbol, {})[state] = target
    return columns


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


class StackSetClass(Protocol[G]):
    def from_stack(self, stack: Sequence[int]) -> G: ...
    def merge_all(self, values: Iterable[G]) -> G: ...


def _route(stacks: G, tops: set[Any], moves: dict[int, int], groups: dict[int, list[G]]) -> None:
    """File the stacks of ``stacks`` in each top state under the state they
    move to next.

    ``tops`` are the top states of ``stacks``; ``moves`` maps states to the
    state to push, and stacks in states it does not map are dropped."""
    for state in tops:
        if state in moves:
            groups.setdefault(moves[state], []).append(stacks.retain_top(state))


def _push_groups(groups: dict[int, list[G]], cls: StackSetClass[G]) -> G:
    # One push per target state over the union of everything going there:
    # this is Tomita's "one stack vertex per state and position".  Pushing
    # each stack separately and merging afterwards would represent the same
    # stacks, but lose the sharing of what lies below the new top.
    if len(groups) == 1:
        [(target, parts)] = groups.items()
        return (parts[0] if len(parts) == 1 else cls.merge_all(parts)).push(target)
    return cls.merge_all([cls.merge_all(parts).push(target) for target, parts in groups.items()])


@dataclass
class TokenStats:
    """The stacks tracked while looking at one token (after its reductions)."""

    position: int
    token: str
    rounds: int  # reduction rounds until nothing more could be reduced
    paths: int  # stacks represented, counted once per way the graph holds them
    nodes: int | None  # graph nodes holding them (None when not a Veldra)
    edges: int | None  # graph edges between those nodes
    shifted: bool  # whether some stack took the token (at END: accepted)


def measure(stacks: Any) -> tuple[int, int | None, int | None]:
    """(paths, nodes, edges) of a Veldra value; (stacks, None, None) for a
    collection that lists its stacks one by one, such as a dict baseline."""
    if not hasattr(stacks, "_dump_structure"):
        return len(stacks), None, None
    graph = stacks._dump_structure()
    return graph["nodes"][0]["paths"], len(graph["nodes"]), len(graph["edges"])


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
    end of input) is appended to it.

    Per token, first the reductions, in rounds: each round reduces every
    stack the previous round produced, all at once.  For each top state with
    a reduction on the token, take the stacks in that state, pop the rule's
    states and push the goto state of whatever state is exposed.  Without
    epsilon rules or cycles every chain of reductions is finite, so the
    rounds stop; a stack reached twice is kept once because merging identical
    stacks collapses them.  Then the stacks that can shift the token do, and
    the others drop out.

    This loop is the whole cost of a parse beside the graph operations, so it
    stays in one function with the common case inline: a Python call costs
    about as much as one of the operations, and a value with one top state
    (most of them) is moved whole."""
    if isinstance(tokens, str):
        tokens = tokenize(tokens)
    reductions_on, shifts_on = table.reductions_on, table.shifts_on
    stacks = gss_class.from_stack([0])
    for position, token in then_end(tokens):
        reducing = reductions_on.get(token)
        everything = pending = stacks
        rounds = 0
        while reducing:
            groups: dict[int, list[Any]] = {}
            tops = pending.tops()
            for state in tops:
                reductions = reducing.get(state)
                if reductions is None:
                    continue
                in_state = pending if len(tops) == 1 else pending.retain_top(state)
                for length, goto in reductions:
                    handle_popped = in_state.popn(length)
                    exposed = handle_popped.tops()
                    if len(exposed) != 1:
                        _route(handle_popped, exposed, goto, groups)
                        continue
                    [below] = exposed
                    if below in goto:
                        groups.setdefault(goto[below], []).append(handle_popped)
            if not groups:
                break
            rounds += 1
            pending = _push_groups(groups, gss_class)
            everything = everything.merge(pending)

        tops = everything.tops()
        if token == END:
            took = not table.accept.isdisjoint(tops)
        elif len(tops) == 1:
            [state] = tops
            moves = shifts_on.get(token, {})
            took = state in moves
            if took:
                stacks = everything.push(moves[state])
        else:
            groups = {}
            _route(everything, tops, shifts_on.get(token, {}), groups)
            took = bool(groups)
            if took:
                stacks = _push_groups(groups, gss_class)
        if trace is not None:
            trace.append(TokenStats(position, token, rounds, *measure(everything), took))
        if not took:
            return False  # no stack can take this token
    return True


def count_parses(tokens: Sequence[str]) -> int:
    """Number of distinct parse trees of ``tokens`` (0 if not a sentence),
    by dynamic programming over spans; independent of the LR machinery."""

    @cache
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
    " + ".join(["1 * 2"] * 10),
)


def _dict_baseline() -> Any:
    """The dict-of-tuples class from bench/, for comparison, if it is there."""
    bench = Path(__file__).resolve().parent.parent / "bench"
    if not (bench / "dict_gss.py").exists():
        return None
    sys.path.insert(0, str(bench))
    return importlib.import_module("dict_gss").DictGSS


def _short(text: str, width: int = 28) -> str:
    if not text:
        return "(empty)"
    if len(text) <= width:
        return text
    terms = text.count("+") + 1
    return f"{text[: width - 15]}... ({terms} terms)"


def main() -> None:
    dict_gss = _dict_baseline()
    print("Grammar: E -> " + " | ".join(" ".join(rule.rhs) for rule in GRAMMAR[1:]))
    print(
        f"SLR(1) automaton: {len(TABLE.states)} states, {TABLE.conflicts()} conflicting cells; "
        "GLR follows every action.\n"
    )
    print("Peak size of the one Veldra value holding all LR stacks, per sentence:")
    header = f"{'sentence':<29}{'accepted':>8}{'tokens':>7}{'parse trees':>12}{'paths':>10}{'nodes':>6}{'edges':>6}"
    print(header + (f"{'dict stacks':>12}" if dict_gss else ""))
    for text in SAMPLES:
        tokens = tokenize(text)
        trace: list[TokenStats] = []
        accepted = recognize(tokens, trace=trace)
        parses = count_parses(tokens)
        assert accepted == (parses > 0)
        line = (
            f"{_short(text):<29}{'yes' if accepted else 'no':>8}{len(tokens):>7}{parses:>12.3g}"
            f"{max(s.paths for s in trace):>10.3g}{max(s.nodes or 0 for s in trace):>6}"
            f"{max(s.edges or 0 for s in trace):>6}"
        )
        if dict_gss:
            dict_trace: list[TokenStats] = []
            recognize(tokens, dict_gss, trace=dict_trace)
            line += f"{max(s.paths for s in dict_trace):>12}"
        print(line)

    for text, every in (("1 + 2 * 3 + 4", 1), (" + ".join(["1"] * 40), 10)):
        trace = []
        recognize(text, trace=trace)
        print(f"\nPer token of {_short(text)!r}" + (f", every {every}th:" if every > 1 else ":"))
        print(f"  {'pos':>4} {'token':<6}{'rounds':>6}{'paths':>10}{'nodes':>6}{'edges':>6}")
        for stats in trace:
            if stats.position % every == 0 or stats.token == END:
                print(
                    f"  {stats.position:>4} {stats.token:<6}{stats.rounds:>6}{stats.paths:>10.3g}"
                    f"{stats.nodes or 0:>6}{stats.edges or 0:>6}"
                )
    print(
        "\nparse trees: counted independently by dynamic programming.  paths: LR stacks the\n"
        "graph represents after the token's reductions, once per way it holds them (it may\n"
        "hold one stack several ways); nodes, edges: size of that graph.  dict stacks: the\n"
        "distinct stacks a dict of tuples needs for the same work (bench/dict_gss.py)."
    )


if __name__ == "__main__":
    main()
