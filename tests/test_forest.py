"""The parse-forest example (examples/forest.py) and its benchmark rows (bench/workloads/forests.py).

The forest must hold every tree and nothing else: its count equals the
example's counting by spans (glr.count_parses) and parglare's forest on
every input the race times, its verdicts equal parglare's and lark's on the
mixed set, every packed alternative is a rule over adjacent spans, and a
tree taken out of it reads back the tokens.  ``veldra.pop_paths``, which
the reductions use, is checked against the loop of ``pop_branches`` it
stands for and against the stacks listed one by one.
"""

from __future__ import annotations

import math
import random
import re
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

import veldra
from veldra import Veldra

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "bench")]
import forest  # noqa: E402
import glr  # noqa: E402
from expressions import mixed_expressions, mutate, sentence  # noqa: E402

parglare = pytest.importorskip("parglare")
pytest.importorskip("lark")
import forest_pairs  # noqa: E402
from timing import Case  # noqa: E402
from workloads import forests  # noqa: E402
from workloads.glr_recognizers import glr_inputs  # noqa: E402
import peers  # noqa: E402

PARGLARE = peers.ParglareGLR()
LARK = peers.LarkEarley()
RULES = {(rule.lhs, rule.rhs) for rule in glr.GRAMMAR}


def catalan(n: int) -> int:
    return math.comb(2 * n, n) // (n + 1)


def check_forest(result: forest.Forest, tokens: list[str]) -> None:
    """Every node reachable from the root: a token node is the token at its
    position; a nonterminal's alternatives are distinct, each spells a rule
    of the grammar, over adjacent spans covering the node's."""
    nodes = result.nodes
    root = nodes[result.root]
    assert (root.symbol, root.start, root.end) == ("E", 0, len(tokens))
    seen = {result.root}
    work = [result.root]
    while work:
        node = nodes[work.pop()]
        if not node.alternatives:
            assert node.end == node.start + 1 and tokens[node.start] == node.symbol
            continue
        assert len(set(node.alternatives)) == len(node.alternatives)  # each reading once
        for children in node.alternatives:
            assert (node.symbol, tuple(nodes[child].symbol for child in children)) in RULES
            edges = [node.start] + [nodes[child].end for child in children]
            assert [nodes[child].start for child in children] == edges[:-1] and edges[-1] == node.end
            for child in children:
                if child not in seen:
                    seen.add(child)
                    work.append(child)


def check_tree(tree: forest.Tree | str, tokens: list[str]) -> None:
    """``tree`` derives ``tokens``: each inner node is a rule, its leaves the tokens in order."""
    work = [tree]
    while work:
        item = work.pop()
        if isinstance(item, tuple):
            symbol, *children = item
            rhs = tuple(child if isinstance(child, str) else child[0] for child in children)
            assert (symbol, rhs) in RULES
            work.extend(children)
    assert forest.tree_leaves(tree) == tokens


def race_inputs(largest_sum: int):
    for name, inputs in forests.forest_rows():
        _, family, size = name.split()
        if family == "sum" and int(size) > largest_sum:
            continue
        for index, tokens in enumerate(inputs):
            yield pytest.param(family, tokens, id=f"{family}-{size}" + (f"-{index}" if family == "mixed" else ""))


def count_by_spans(tokens: list[str]) -> int:
    # glr.count_parses recurses once per nesting level, a few frames each.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 10 * len(tokens)))
    try:
        return glr.count_parses(tokens)
    finally:
        sys.setrecursionlimit(limit)


@pytest.mark.parametrize("family, tokens", list(race_inputs(largest_sum=80)))
def test_forest_counts_agree_on_race_inputs(family: str, tokens: list[str]) -> None:
    result = forest.parse(tokens)
    count = forest.count_trees(result)
    assert count == count_by_spans(tokens) == PARGLARE.count(tokens)
    if family == "sum":
        assert count == catalan(len(tokens) // 2)
    elif family in ("paren", "neg"):
        assert count == 1
    if result is not None:
        check_forest(result, tokens)
        check_tree(forest.one_tree(result), tokens)


@pytest.mark.slow
def test_forest_counts_agree_on_the_160_term_sum() -> None:
    [tokens] = glr_inputs("sum", 160)
    count = forest.count_trees(forest.parse(tokens))
    assert count == catalan(159) == count_by_spans(tokens) == PARGLARE.count(tokens)


def test_verdicts_agree_with_parglare_and_lark_on_the_mixed_set() -> None:
    mixed = mixed_expressions(40)
    verdicts = [forest.parse(tokens) is not None for tokens in mixed]
    assert verdicts == [PARGLARE.accepts(tokens) for tokens in mixed] == [LARK.accepts(tokens) for tokens in mixed]
    assert 0 < sum(verdicts) < len(mixed)  # both verdicts are tried


def test_counts_agree_on_random_sentences_and_breakages() -> None:
    rng = random.Random(5)
    for _ in range(200):
        tokens = sentence(rng, rng.randint(1, 12))
        if rng.random() < 0.5:
            tokens = mutate(rng, tokens)
        result = forest.parse(tokens)
        assert forest.count_trees(result) == glr.count_parses(tokens), tokens
        if result is not None:
            check_forest(result, tokens)


@pytest.mark.parametrize(
    "text, tree",
    [
        ("7", ("E", "num")),
        ("-(7)", ("E", "-", ("E", "(", ("E", "num"), ")"))),
        ("1 + 2", ("E", ("E", "num"), "+", ("E", "num"))),
    ],
)
def test_unambiguous_inputs_give_their_one_tree(text: str, tree: tuple) -> None:
    result = forest.parse(text)
    assert forest.count_trees(result) == 1 and forest.one_tree(result) == tree


def test_a_span_is_one_node_holding_each_reading_once() -> None:
    # "1 + 2 + 3": E over all five tokens is one node with two readings,
    # (1 + 2) + 3 and 1 + (2 + 3); every E over a shorter span has one.
    result = forest.parse("1 + 2 + 3")
    spans = [(node.symbol, node.start, node.end) for node in result.nodes]
    assert len(spans) == len(set(spans))
    root = result.nodes[result.root]
    assert len(root.alternatives) == 2
    assert sorted(len(node.alternatives) for node in result.nodes if node.symbol == "E") == [1, 1, 1, 1, 1, 2]


@pytest.mark.parametrize("tokens", [[], ["+"], ["num", "num"], ["(", "num"], ["num", "+"]])
def test_no_sentence_gives_none(tokens: list[str]) -> None:
    assert forest.parse(tokens) is None and forest.count_trees(None) == 0


@pytest.mark.parametrize("tokens, bad", [(["num", "x"], "'x' at position 1"), (["num", "$", "+", "num"], "'$' at position 1")])
def test_unknown_terminal_is_refused(tokens: list[str], bad: str) -> None:
    # The end marker is no terminal: a sentence followed by it is not cut there.
    with pytest.raises(ValueError, match=re.escape(f"unknown terminal {bad}")):
        forest.parse(tokens)


def test_deep_nesting_needs_no_deep_recursion() -> None:
    depth = 3 * sys.getrecursionlimit()
    tokens = glr.tokenize("-(" * depth + "1" + ")" * depth)
    result = forest.parse(tokens)
    assert forest.count_trees(result) == 1
    assert forest.tree_leaves(forest.one_tree(result)) == tokens


# --------------------------------------------------------------------------
# pop_paths: the popped sequences and what lies below each


def pop_paths_by_levels(value: Veldra, count: int) -> list:
    """What pop_paths means: pop_branches one level at a time."""
    paths = [((), value)]
    for _ in range(count):
        paths = [((top, *popped), rest) for popped, below in paths for top, rest in below.pop_branches()]
    return paths


def pop_paths_by_listing(value: Veldra, count: int) -> dict[tuple, dict[tuple, object]]:
    """popped sequence -> the stacks below it with their weights, from the stacks listed one by one."""
    paths: dict[tuple, dict[tuple, object]] = {}
    for stack, weight in value.to_stacks(max_stacks=1 << 16):
        if len(stack) >= count:
            paths.setdefault(tuple(stack[len(stack) - count :]), {})[tuple(stack[: len(stack) - count])] = weight
    return paths


class Labels:
    """A weight: a frozen set of labels, joined by union."""

    def __init__(self, labels: frozenset[int]) -> None:
        self.labels = labels

    def join(self, other: Labels) -> Labels:
        return Labels(self.labels | other.labels)


stack_lists = st.lists(st.tuples(st.lists(st.integers(0, 3), max_size=5), st.integers(0, 3)), max_size=12)


@given(stack_lists, st.integers(0, 6), st.booleans())
def test_pop_paths_matches_the_loop_and_the_listed_stacks(entries: list, count: int, weighted: bool) -> None:
    value = Veldra.from_stacks((stack, Labels(frozenset([label])) if weighted else None) for stack, label in entries)
    paths = veldra.pop_paths(value, count)
    loop = pop_paths_by_levels(value, count) if value else []
    assert [popped for popped, _ in paths] == [popped for popped, _ in loop]

    def listed(pairs: list) -> dict:
        return {popped: {tuple(s): w and w.labels for s, w in rest.to_stacks()} for popped, rest in pairs}

    assert listed(paths) == listed(loop)
    by_listing = {popped: {s: w and w.labels for s, w in below.items()}
                  for popped, below in pop_paths_by_listing(value, count).items()}
    assert listed(paths) == by_listing


def test_pop_paths_edge_cases() -> None:
    value = Veldra.from_unweighted([[1, 2, 3], [4, 2, 3], [5]])
    [(popped, rest)] = veldra.pop_paths(value, 2)
    assert popped == (2, 3)  # bottom first: a reduction's children in rule order
    assert sorted(stack for stack, _ in rest.to_stacks()) == [[1], [4]]
    [(popped, rest)] = veldra.pop_paths(value, 0)
    assert popped == () and rest.to_stacks() == value.to_stacks()
    assert veldra.pop_paths(value, 4) == []  # every stack too short
    assert veldra.pop_paths(Veldra(), 1) == []
    wide = Veldra.from_unweighted([[n, 0] for n in range(10)])
    assert len(veldra.pop_paths(wide, 2, max_paths=10)) == 10
    with pytest.raises(OverflowError, match="more than 9 distinct sequences"):
        veldra.pop_paths(wide, 2, max_paths=9)


# --------------------------------------------------------------------------
# The example and the race harness


def test_forest_example_runs() -> None:
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "forest.py")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "1 + 1 + 1 + 1... (40 terms)     6.804e+20    899   10700" in done.stdout
    assert "1 + * 2                       no sentence" in done.stdout


def spans(result: forest.Forest) -> dict:
    """Each node by its symbol and span, with its readings spelled the same way."""
    nodes = result.nodes
    key = lambda n: (nodes[n].symbol, nodes[n].start, nodes[n].end)  # noqa: E731
    return {key(n): {tuple(map(key, c)) for c in nodes[n].alternatives} for n in range(len(nodes))}


@pytest.mark.parametrize("variant", ["(state, node) values", "pop_branches loop"])
def test_compared_drivers_build_the_same_forest(variant: str) -> None:
    # The benchmark times these beside the example: they must do the same work.
    parse = forest_pairs.parse if variant == "(state, node) values" else forests.parse_by_branches
    for tokens in [*mixed_expressions(40), glr.tokenize(" + ".join(["1"] * 12))]:
        ours, theirs = forest.parse(tokens), parse(tokens)
        assert (ours is None) == (theirs is None)
        if ours is not None and theirs is not None:
            assert spans(ours) == spans(theirs)
    assert forest.pop_paths is veldra.pop_paths  # put back


def test_forest_rows_are_the_glr_workloads() -> None:
    names = [name for name, _ in forests.forest_rows()]
    assert names == [f"forest {family} {size}" for family, sizes in (
        ("sum", (20, 40, 80, 160)), ("paren", (50, 100, 200, 400)), ("neg", (50, 100, 200, 400))) for size in sizes
    ] + ["forest mixed 40"]
    assert "forest sum 160" not in [name for name, _ in forests.forest_rows(quick=True)]
    cases, targets = forests.timed(quick=False)
    keys = {case.key for case in cases}
    assert all(target.case in keys and target.reference in keys for target in targets)
    assert {workload for workload, variant in keys if "loop" in variant} == set(forests.COMPARED)


def test_summary_and_memory_rows() -> None:
    def case(workload: str, variant: str, seconds: float) -> Case:
        return Case(workload, variant, "", {}, samples=[seconds])

    timed = [case("forest a", "veldra, collector on", 1.0), case("forest a", "parglare, collector on", 4.0),
             case("forest b", "veldra, collector on", 1.0), case("forest b", "parglare, collector on", 9.0),
             case("forest a", "veldra, collector off", 1.0)]  # no peer: left out of its mean
    [row] = forests.summary({c.key: c for c in timed})
    assert row.value == "6x over 2" and row.holds == "yes"
    rows = forests.memory_rows({"forest peaks": {"forest a": {"veldra": 100, "parglare": 400}}})
    assert [(r.variant, r.holds) for r in rows] == [("parglare", ""), ("veldra", "yes")]
