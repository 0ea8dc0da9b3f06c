"""A GLR parser that builds a shared packed parse forest, on one Veldra value.

The grammar and the SLR(1) table are those of ``examples/glr.py``:

    E -> E + E | E * E | - E | ( E ) | num

``glr.py`` recognizes; this parser also answers *how*: ``parse`` returns a
shared packed parse forest (or ``None`` when the tokens are no sentence),
``count_trees`` counts its trees exactly, memoised over the shared nodes,
and ``one_tree`` takes one tree out of it.

The forest
    A ``Node`` is one symbol over one span of the input: ``E`` over tokens
    2 to 7 exists once, however many ways there are to read it.  Its
    ``alternatives`` are the ways, packed: a list of the tuples of its
    children, each once (the rule is the one of the node's symbol whose
    right-hand side the children's symbols spell), so the same reduction
    done twice adds nothing.  A token is a ``Node`` with no alternatives.
    All of a node's alternatives are found at the position where its span
    ends, so the parser collects them in a dict of that position alone and
    the forest keeps a plain list: a dict per node held a fifth of the
    memory of a sum's forest (the 80-term sum's peak went from 9.8 to 7.4
    MiB).

    Nodes are numbered in the order they are made (``Forest.nodes``), and
    the stacks and the alternatives hold the numbers.  The graph hashes
    and compares ints without a call, and a tuple of ints is no work for
    the cyclic collector: with the node objects themselves in the
    alternatives, the collector's full passes over the 680,000 packed
    alternatives of the 160-term sum took as long as the parse did.

The stacks
    Every LR stack lives in one Veldra value, and the forest nodes ride in
    the stacks as values of their own, between the states:

        0, node_1, s_1, node_2, s_2, ..., node_k, s_k

    So the top of every stack is a plain LR state: ``tops()`` is the set
    of states to act on, ``retain_top(state)`` takes every stack in that
    state whatever nodes it carries, and all the stacks in one state at one
    position share one graph node, as Tomita's vertex.  Below it, a branch
    on the nodes plays the part of his labelled edges.  A reduction by a
    rule of length n pops 2n values; the popped sequence, bottom first, has
    the children at the even places.

    The other layout, ``(state, node)`` pairs as single values, makes every
    pair a top of its own: on a sum there are as many nodes per state at a
    position as there are terms before it, so a shift or a reduction needs
    a ``retain_top`` per pair instead of one per state, and stacks that
    agree on the state no longer share their top node.  Written that way
    (``bench/forest_pairs.py``), this driver took 1.5 to 1.6 times as long
    on the sums of 20 to 160 terms, 1.16 times on the mixed set and up to
    1.24 times on nesting, though a reduction then pops half as many
    values.

Weights
    All stacks carry ``None``.  A weight is joined when two alternatives
    turn out to be the same stack, which is exactly when the forest
    *shares* what they built: it describes a set of paths, never one
    subtree.  Forest nodes therefore go in the stack values; weights are
    for what may be joined (where a parse started, the cheapest cost with
    ``join = min``, the lookaheads seen), see docs/forest.md.

One edge, one reduction
    A reduction round reduces the stacks the previous round made.  Two
    rounds may make the same stack again (``E`` over the same span, reached
    by another split), and reducing it again would redo every reduction
    under it.  Since a node is interned by its span, a new stack is
    ``(below-state, node)`` pushed onto everything below that state at
    the node's start: the driver records each ``(below-state, node)``
    pushed at the current position and pushes it once.  That is the same
    test as Tomita's "is there already an edge from this vertex", and it
    needs no set difference of Veldra values.  Without it, the sums of 20,
    40 and 80 terms took 7.9, 12 and 23 times as long, the mixed set 3
    times.

A reduction takes its children with ``veldra.pop_paths``: every distinct
sequence of the top 2n values, bottom first, with the stacks below it, in
one call.  Written with ``pop_branches``, one level at a time, that walk
was a third of the instructions of a parse.  Run ``python examples/forest.py``
for a demonstration.
"""

from __future__ import annotations

import sys
from collections.abc import Iterable, Sequence
from typing import Any

import glr
from glr import END, TABLE, LRTable, Rule, then_end
from veldra import Veldra, pop_paths

__all__ = ["Forest", "Node", "count_trees", "one_tree", "parse", "tree_leaves", "tree_text"]


class Node:
    """A symbol over the tokens ``start`` to ``end`` (end excluded).

    ``alternatives`` lists the tuples of child node numbers that make it,
    each once; a token's node has none.  The parser interns nodes by
    (symbol, start, end), so one node stands for one span."""

    __slots__ = ("symbol", "start", "end", "alternatives")

    def __init__(self, symbol: str, start: int, end: int) -> None:
        self.symbol = symbol
        self.start = start
        self.end = end
        self.alternatives: list[tuple[int, ...]] = []

    def __repr__(self) -> str:
        return f"<{self.symbol} {self.start}:{self.end}, {len(self.alternatives)} alternatives>"


class Forest:
    """A shared packed parse forest: ``nodes[number]`` is a ``Node``, and
    ``root`` the number of the start symbol's node over every token."""

    __slots__ = ("nodes", "root")

    def __init__(self, nodes: list[Node], root: int) -> None:
        self.nodes = nodes
        self.root = root

    def __getitem__(self, number: int) -> Node:
        return self.nodes[number]

    def __repr__(self) -> str:
        return f"<Forest of {len(self.nodes)} nodes, root {self.nodes[self.root]!r}>"


# The stacks the parser keeps: LR states and node numbers, unweighted.
Stacks = Veldra[int, None]


# A reduction whose handle is read more ways than this is refused: its node
# would get that many alternatives at once.
MAX_PATHS = 1 << 20


def parse(tokens: str | Iterable[str], *, table: LRTable = TABLE) -> Forest | None:
    """The parse forest of ``tokens`` (terminal names, or a text to
    tokenize), rooted at the start symbol's node over all the tokens; or
    ``None`` when they are no sentence.

    Per token: reduce in rounds (each round reduces the stacks the previous
    one made, all at once, per top state), then shift the token's node and
    the next state onto every stack that can take it."""
    if isinstance(tokens, str):
        tokens = glr.tokenize(tokens)
    reductions_on, shifts_on = _reductions_by_rule(table), table.shifts_on
    nodes: list[Node] = []
    stacks = Veldra.from_stack([0])
    for position, token in then_end(tokens):
        reducing = reductions_on.get(token)
        everything = pending = stacks
        # The nodes ending here, by (symbol, start), with their readings so
        # far (a dict used as an ordered set); and the (state below, node)
        # pairs pushed here.
        made: dict[tuple[str, int], tuple[int, dict[tuple[int, ...], None]]] = {}
        pushed: set[tuple[int, int]] = set()
        while reducing:
            # goto state -> node -> what lies below it, one value per state below
            groups: dict[int, dict[int, list[Stacks]]] = {}
            tops = pending.tops()
            for state in tops:
                reductions = reducing.get(state)
                if reductions is None:
                    continue
                in_state = pending if len(tops) == 1 else pending.retain_top(state)
                for rule, length, goto in reductions:
                    for popped, rest in pop_paths(in_state, 2 * length, MAX_PATHS):
                        children = popped[0::2]
                        start = nodes[children[0]].start
                        entry = made.get((rule.lhs, start))
                        if entry is None:
                            entry = made[(rule.lhs, start)] = (len(nodes), {})
                            nodes.append(Node(rule.lhs, start, position))
                        node, readings = entry
                        readings[children] = None
                        below = rest.tops()
                        for exposed in below:
                            if exposed not in goto or (exposed, node) in pushed:
                                continue
                            pushed.add((exposed, node))
                            part = rest if len(below) == 1 else rest.retain_top(exposed)
                            groups.setdefault(goto[exposed], {}).setdefault(node, []).append(part)
            if not groups:
                break
            # One push of a node per node and state below, one push of a
            # state per goto state: what lies below is shared, not copied.
            if len(groups) == 1 and len(by_node := next(iter(groups.values()))) == 1:
                [target] = groups  # one node over one state below: most rounds of most inputs
                [(node, parts)] = by_node.items()
                pending = _union(parts).push(node).push(target)
            else:
                pending = _union(
                    [_union([_union(parts).push(node) for node, parts in by_node.items()]).push(target)
                     for target, by_node in groups.items()]
                )
            everything = everything.merge(pending)
        for node, readings in made.values():
            nodes[node].alternatives = list(readings)

        tops = everything.tops()
        if token == END:
            accepted = [everything.pop_top(state) for state in tops if state in table.accept]
            if not accepted:
                return None
            [root] = Veldra.merge_all(accepted).tops()  # one node: E over every token
            return Forest(nodes, root)
        moves = shifts_on.get(token, {})
        leaf = len(nodes)
        if len(tops) == 1:  # most tokens: every stack in one state, moved whole
            [state] = tops
            if state not in moves:
                return None
            stacks = everything.push(leaf).push(moves[state])
        else:
            targets: dict[int, list[Stacks]] = {}
            for state in tops:
                if state in moves:
                    targets.setdefault(moves[state], []).append(everything.retain_top(state))
            if not targets:
                return None  # no stack can take this token
            stacks = _union([_union(parts).push(leaf).push(target) for target, parts in targets.items()])
        nodes.append(Node(token, position, position + 1))
    raise AssertionError("unreachable: the end marker always returns")  # pragma: no cover


def _union(parts: list[Stacks]) -> Stacks:
    # Most positions of most inputs have one part: no merge to make.
    return parts[0] if len(parts) == 1 else Veldra.merge_all(parts)


_BY_RULE: dict[int, dict[str, dict[int, tuple[tuple[Rule, int, dict[int, int]], ...]]]] = {}


def _reductions_by_rule(table: LRTable) -> dict[str, dict[int, tuple[tuple[Rule, int, dict[int, int]], ...]]]:
    """lookahead -> state -> (rule, its length, the goto column of its
    left-hand side): the reduce table by column, with the rules."""
    columns = _BY_RULE.get(id(table))
    if columns is None:
        goto_on: dict[str, dict[int, int]] = {}
        for state, moves in enumerate(table.goto):
            for symbol, target in moves.items():
                goto_on.setdefault(symbol, {})[state] = target
        columns = {}
        for state, row in enumerate(table.reduce):
            for lookahead, rules in row.items():
                columns.setdefault(lookahead, {})[state] = tuple((r, len(r.rhs), goto_on[r.lhs]) for r in rules)
        _BY_RULE[id(table)] = columns
    return columns


# --------------------------------------------------------------------------
# Reading the forest.  Nesting 400 deep makes a forest 800 nodes deep, so
# these walk with a list of their own instead of recursing.


def count_trees(forest: Forest | None) -> int:
    """The number of parse trees in ``forest`` (0 for ``None``): for a
    node, the sum over its alternatives of the product of its children's
    counts, each shared node counted once."""
    if forest is None:
        return 0
    nodes = forest.nodes
    counts: dict[int, int] = {}
    work: list[tuple[int, bool]] = [(forest.root, False)]
    while work:
        number, expanded = work.pop()
        if number in counts:
            continue
        alternatives = nodes[number].alternatives
        if not alternatives:
            counts[number] = 1
        elif expanded:
            total = 0
            for children in alternatives:
                product = 1
                for child in children:
                    product *= counts[child]
                total += product
            counts[number] = total
        else:
            work.append((number, True))
            work.extend((child, False) for children in alternatives for child in children if child not in counts)
    return counts[forest.root]


Tree = tuple[Any, ...]  # (symbol, child, ...) for a nonterminal; a token is its terminal name


def one_tree(forest: Forest) -> Tree | str:
    """One parse tree of ``forest``, the first alternative at every node:
    ``(symbol, child, ...)`` for a nonterminal, the terminal's name for a
    token."""
    nodes = forest.nodes
    built: dict[int, Tree | str] = {}
    work: list[tuple[int, bool]] = [(forest.root, False)]
    while work:
        number, expanded = work.pop()
        if number in built:
            continue
        node = nodes[number]
        if not node.alternatives:
            built[number] = node.symbol
            continue
        children = node.alternatives[0]
        if expanded:
            built[number] = (node.symbol, *(built[child] for child in children))
        else:
            work.append((number, True))
            work.extend((child, False) for child in children)
    return built[forest.root]


def tree_leaves(tree: Tree | str) -> list[str]:
    """The tokens of ``tree``, left to right."""
    leaves: list[str] = []
    work: list[Tree | str] = [tree]
    while work:
        item = work.pop()
        if isinstance(item, str):
            leaves.append(item)
        else:
            work.extend(reversed(item[1:]))
    return leaves


def tree_text(tree: Tree | str) -> str:
    """``tree`` with its nonterminals as brackets: ``[[num] + [num]]``."""
    parts: list[str] = []
    work: list[Tree | str] = [tree]
    while work:
        item = work.pop()
        if isinstance(item, str):
            parts.append(item)
        else:
            work.append("]")
            work.extend(reversed(item[1:]))
            parts.append("[")
    return " ".join(parts).replace("[ ", "[").replace(" ]", "]")


# --------------------------------------------------------------------------
# Demonstration

SAMPLES = (
    "1 + 2 * 3",
    "-(1 + 2) * -3",
    "((7))",
    "1 + * 2",
    "1 + 2 + 3 + 4 + 5",
    " + ".join(["1"] * 40),
)


def forest_size(forest: Forest) -> tuple[int, int]:
    """(nodes, packed alternatives) of ``forest`` reachable from its root."""
    seen = {forest.root}
    work = [forest.root]
    packed = 0
    while work:
        node = forest.nodes[work.pop()]
        packed += len(node.alternatives)
        for children in node.alternatives:
            for child in children:
                if child not in seen:
                    seen.add(child)
                    work.append(child)
    return len(seen), packed


def main(argv: Sequence[str] = ()) -> None:
    print("Grammar: E -> " + " | ".join(" ".join(rule.rhs) for rule in glr.GRAMMAR[1:]))
    print(f"{'sentence':<29}{'trees':>12}{'nodes':>7}{'packed':>8}  one tree")
    for text in SAMPLES:
        tokens = glr.tokenize(text)
        forest = parse(tokens)
        trees = count_trees(forest)
        assert trees == glr.count_parses(tokens)
        if forest is None:
            print(f"{glr._short(text):<29}{'no sentence':>12}")
            continue
        nodes, packed = forest_size(forest)
        shown = tree_text(one_tree(forest))
        print(f"{glr._short(text):<29}{trees:>12.4g}{nodes:>7}{packed:>8}  {shown[:60]}{'...' if len(shown) > 60 else ''}")
    print(
        "\ntrees: counted over the shared forest (and checked against glr.count_parses);\n"
        "nodes: one per symbol and span, tokens included; packed: the alternatives they hold."
    )


if __name__ == "__main__":
    main(sys.argv[1:])
