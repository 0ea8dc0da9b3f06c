"""The parse-forest example's driver with the other stack layout, for comparison.

examples/forest.py pushes a forest node and an LR state as two stack values,
so the tops are plain states.  Here each stack value is one
``(state, node)`` pair: the tops are pairs, a shift or a reduction takes the
stacks of each pair apart, and a reduction of a rule of length n pops n
values.  Everything else (node numbering, the span interning, the one-edge
test, the fast paths) is the example's.

The forest rows of ``bench/run.py`` (workloads/forests.py) time it beside
the example's layout: ``python bench/run.py --only forest``.
"""

from __future__ import annotations

import sys
from collections.abc import Iterable
from pathlib import Path

HERE = Path(__file__).resolve().parent
for _path in (str(HERE.parent / "examples"),):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import forest  # noqa: E402
import glr  # noqa: E402
from forest import MAX_PATHS, Forest, Node  # noqa: E402
from veldra import Veldra, pop_paths  # noqa: E402

Pair = tuple[int, int]  # (LR state, node number); the bottom is (0, -1)
PairStacks = Veldra[Pair, None]


def _union(parts: list[PairStacks]) -> PairStacks:
    return parts[0] if len(parts) == 1 else Veldra.merge_all(parts)


def parse(tokens: Iterable[str], *, table: glr.LRTable = glr.TABLE) -> Forest | None:
    """What ``forest.parse`` returns, with ``(state, node)`` pairs as stack values."""
    reductions_on, shifts_on = forest._reductions_by_rule(table), table.shifts_on
    nodes: list[Node] = []
    stacks: PairStacks = Veldra.from_stack([(0, -1)])
    for position, token in glr.then_end(tokens):
        reducing = reductions_on.get(token)
        everything = pending = stacks
        made: dict[tuple[str, int], tuple[int, dict[tuple[int, ...], None]]] = {}
        pushed: set[tuple[Pair, int]] = set()
        while reducing:
            groups: dict[Pair, list[PairStacks]] = {}
            tops = pending.tops()
            for top in tops:
                reductions = reducing.get(top[0])
                if reductions is None:
                    continue
                in_state = pending if len(tops) == 1 else pending.retain_top(top)
                for rule, length, goto in reductions:
                    for popped, rest in pop_paths(in_state, length, MAX_PATHS):
                        children = tuple(node for _, node in popped)
                        start = nodes[children[0]].start
                        entry = made.get((rule.lhs, start))
                        if entry is None:
                            entry = made[(rule.lhs, start)] = (len(nodes), {})
                            nodes.append(Node(rule.lhs, start, position))
                        node, readings = entry
                        readings[children] = None
                        below = rest.tops()
                        for exposed in below:
                            if exposed[0] not in goto or (exposed, node) in pushed:
                                continue
                            pushed.add((exposed, node))
                            part = rest if len(below) == 1 else rest.retain_top(exposed)
                            groups.setdefault((goto[exposed[0]], node), []).append(part)
            if not groups:
                break
            pending = _union([_union(parts).push(pair) for pair, parts in groups.items()])
            everything = everything.merge(pending)
        for node, readings in made.values():
            nodes[node].alternatives = list(readings)

        tops = everything.tops()
        if token == glr.END:
            accepted = [everything.retain_top(top) for top in tops if top[0] in table.accept]
            if not accepted:
                return None
            [(_, root)] = _union(accepted).tops()
            return Forest(nodes, root)
        moves = shifts_on.get(token, {})
        leaf = len(nodes)
        targets: dict[int, list[PairStacks]] = {}
        for top in tops:
            if top[0] in moves:
                targets.setdefault(moves[top[0]], []).append(everything if len(tops) == 1 else everything.retain_top(top))
        if not targets:
            return None
        nodes.append(Node(token, position, position + 1))
        stacks = _union([_union(parts).push((target, leaf)) for target, parts in targets.items()])
    raise AssertionError("unreachable: the end marker always returns")  # pragma: no cover
