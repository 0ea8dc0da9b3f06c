"""The benchmark inputs (bench/workloads/) mean the same to Veldra and to the dict baseline.

A benchmark that times a wrong answer, or an input that is not the one its
name claims (an empty result, a rejected sentence, a stack listed twice, a
root of another shape), measures nothing.  These tests run the very
statements the runner times, on the runner's own builders at small sizes,
with Veldra and with the dict baseline, and compare what comes out.
"""

from __future__ import annotations

import gc
import importlib
import random
import sys
import time
from pathlib import Path
from typing import Any

import pytest

from model import stacks_of
from veldra import Veldra

# The benchmark's modules import one another, and the GLR example, by plain name.
ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "bench")]

import glr  # noqa: E402
import inputs  # noqa: E402
import plain_glr  # noqa: E402
import report  # noqa: E402
import timing  # noqa: E402
import traced_memory  # noqa: E402
import workloads  # noqa: E402
from dict_gss import DictGSS  # noqa: E402
from expressions import mixed_expressions  # noqa: E402
from family import Family  # noqa: E402
from workloads import (  # noqa: E402
    alternatives,
    construction,
    deep_graphs,
    folds,
    glr_recognizers,
    memory,
    one_stack,
)


def as_dict(value: Any) -> dict[tuple, Any]:
    return stacks_of(value, max_stacks=1 << 20)


def run(stmt: str, namespace: dict[str, Any]) -> Any:
    return eval(stmt, dict(namespace))


@pytest.mark.parametrize("op", sorted(one_stack.ONE_STACK_OPERATIONS))
def test_one_stack_operations_agree(op):
    stmt = one_stack.ONE_STACK_OPERATIONS[op]
    mine = run(stmt, one_stack.one_stack_namespace(Veldra))
    theirs = run(stmt, one_stack.one_stack_namespace(DictGSS))
    if isinstance(theirs, DictGSS):
        assert as_dict(mine) == as_dict(theirs)
        assert as_dict(mine), "the benchmarked result is empty"
    else:
        assert mine == theirs


def test_merge_inputs_differ_only_at_the_top():
    namespace = one_stack.one_stack_namespace(Veldra, depth=10)
    [(mine, _)] = namespace["v"].to_stacks()
    [(theirs, _)] = namespace["other"].to_stacks()
    assert len(mine) == len(theirs) == 10
    assert mine[:-1] == theirs[:-1] and mine[-1] != theirs[-1]


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("op", sorted(alternatives.ALT_OPERATIONS))
def test_alternative_operations_agree(op, weighted):
    stmt = alternatives.ALT_OPERATIONS[op]
    size = dict(count=120, depth=8)
    mine_ns = alternatives.alts_namespace(Veldra, weighted=weighted, **size)
    theirs_ns = alternatives.alts_namespace(DictGSS, weighted=weighted, **size)
    assert as_dict(mine_ns["g"]) == as_dict(theirs_ns["g"])
    assert as_dict(mine_ns["other"]) == as_dict(theirs_ns["other"])
    mine, theirs = run(stmt, mine_ns), run(stmt, theirs_ns)
    assert as_dict(mine) == as_dict(theirs)
    # pop_top and retain_top must select something, or they time a miss.
    assert 0 < len(as_dict(mine)) <= 2 * 120


@pytest.mark.parametrize("count, depth, alphabet", [(1, 5, 16), (120, 8, 16), (300, 20, 16), (40, 6, 3)])
def test_shared_bottom_stacks_shape(count, depth, alphabet):
    bottoms = 4
    stacks = inputs.shared_bottom_stacks(count, depth, alphabet, seed=5, bottoms=bottoms)
    assert len({tuple(stack) for stack in stacks}) == len(stacks) == count
    assert all(len(stack) == depth and set(stack) <= set(range(alphabet)) for stack in stacks)
    floor = max(1, depth // 4)
    roots = {tuple(stack[:floor]) for stack in stacks[:bottoms]}
    assert all(tuple(stack[:floor]) in roots for stack in stacks)
    assert stacks == inputs.shared_bottom_stacks(count, depth, alphabet, seed=5, bottoms=bottoms)


def test_shared_bottom_stacks_share_more_than_their_bottoms():
    # Without sharing above the bottom the graph would degenerate into a
    # bundle of separate runs, which is not the workload the name promises.
    stacks = inputs.shared_bottom_stacks(200, 20, seed=11)
    prefixes = {tuple(stack[:10]) for stack in stacks}
    assert len(prefixes) < len(stacks) // 2
    assert inputs.shared_bottom_stacks(200, 20, seed=12) != stacks


def test_from_unweighted_agrees_with_set_of_tuples():
    stacks = inputs.random_stacks(3000, depth=3, alphabet=16)
    expected = set(map(tuple, stacks))
    assert len(expected) < len(stacks), "the input should repeat some stacks"
    assert set(as_dict(Veldra.from_unweighted(stacks))) == expected
    assert as_dict(Veldra.from_unweighted(stacks)) == as_dict(DictGSS.from_unweighted(stacks))


def test_to_stacks_lists_the_distinct_stacks():
    stacks = inputs.distinct_stacks(300, depth=4, alphabet=6)
    assert len({tuple(stack) for stack in stacks}) == 300
    mine = Veldra.from_unweighted(stacks).to_stacks()
    theirs = DictGSS.from_unweighted(stacks).to_stacks()
    assert len(mine) == len(theirs) == 300
    assert as_dict(Veldra.from_unweighted(stacks)) == as_dict(DictGSS.from_unweighted(stacks))


GLR_INPUTS = [(family, size) for family, sizes in glr_recognizers.GLR_SIZES.items() for size in sizes if family != "sum"]
GLR_INPUTS += [("sum", 2), ("sum", 7), ("sum", 12), ("paren", 1), ("neg", 1)]


@pytest.mark.parametrize("family, size", GLR_INPUTS)
def test_glr_inputs_are_accepted_by_both(family, size):
    tokens = glr.tokenize(glr_recognizers.glr_text(family, size))
    assert glr.recognize(tokens, Veldra) is True
    assert glr.recognize(tokens, DictGSS) is True
    # Counting by spans recurses once per nesting level: the deepest inputs
    # need more than the default limit of the interpreter.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 2 * len(tokens) + 1000))
    try:
        assert glr.count_parses(tokens) > 0
    finally:
        sys.setrecursionlimit(limit)


def test_glr_mixed_inputs_get_one_verdict_from_both():
    inputs = glr_recognizers.glr_inputs("mixed", glr_recognizers.MIXED_COUNT)
    verdicts = [glr.count_parses(tokens) > 0 for tokens in inputs]
    assert [glr.recognize(tokens, Veldra) for tokens in inputs] == verdicts
    assert [glr.recognize(tokens, DictGSS) for tokens in inputs] == verdicts
    assert True in verdicts and False in verdicts


@pytest.mark.parametrize("family, size", [("sum", 2), ("paren", 3), ("neg", 3)])
def test_glr_inputs_broken_by_one_token_are_rejected_by_both(family, size):
    tokens = glr.tokenize(glr_recognizers.glr_text(family, size))[:-1]
    assert glr.recognize(tokens, Veldra) is glr.recognize(tokens, DictGSS) is False


def plain_glr_inputs() -> list[list[str]]:
    """Sentences and non-sentences for the plain driver: every size of the
    nesting rows and short sums, each also without its last token; the
    runner's mixed set; 200 more of that kind, shorter; and seeded random
    token strings (mostly rejected)."""
    inputs = [glr.tokenize(glr_recognizers.glr_text(family, size)) for family, size in GLR_INPUTS]
    inputs += [tokens[:-1] for tokens in inputs]
    inputs += glr_recognizers.glr_inputs("mixed", glr_recognizers.MIXED_COUNT)
    inputs += mixed_expressions(200, seed=7, max_terms=6)
    rng = random.Random(7)
    symbols = sorted(glr.TERMINALS)
    inputs += [[rng.choice(symbols) for _ in range(rng.randrange(12))] for _ in range(200)]
    return inputs


@pytest.mark.parametrize("cls", [Veldra, DictGSS], ids=["veldra", "dict"])
def test_plain_glr_gives_the_tuned_drivers_verdicts(cls):
    inputs = plain_glr_inputs()
    verdicts = [glr.recognize(tokens, cls) for tokens in inputs]
    assert [plain_glr.recognize(tokens, cls) for tokens in inputs] == verdicts
    assert sum(verdicts) > 100 and verdicts.count(False) > 200
    # As the runner calls it.
    accepts = glr_recognizers.plain_glr_parsers()[f"plain {'veldra' if cls is Veldra else 'dict'}"]
    namespace = {"count_accepted": glr_recognizers.count_accepted, "accepts": accepts, "inputs": inputs[:2 * len(GLR_INPUTS)]}
    assert run(glr_recognizers.GLR_STATEMENT, namespace) == len(GLR_INPUTS)


@pytest.mark.parametrize(
    "tokens",
    [
        glr.tokenize(glr_recognizers.glr_text("sum", 9)),
        glr.tokenize("-(1 * 2) + 3 * -4 + (5)"),
        glr.tokenize("1 + 2 * 3 + 4"),
        glr.tokenize("1 + (2 * 3"),
        glr.tokenize("1 * + 2"),
        [],
    ],
    ids=["sum 9", "mixed", "ambiguous", "unclosed", "broken", "empty"],
)
def test_plain_glr_holds_the_tuned_drivers_stacks_after_every_token(tokens):
    # The tuned driver's trace gives, per token, the distinct stacks a dict
    # holds after the reductions; the plain driver's holds those stacks.
    tuned: list[Any] = []
    verdict = glr.recognize(tokens, DictGSS, trace=tuned)
    mine: list[Any] = []
    theirs: list[Any] = []
    assert plain_glr.recognize(tokens, Veldra, trace=mine) is verdict
    assert plain_glr.recognize(tokens, DictGSS, trace=theirs) is verdict
    assert [len(value) for value in theirs] == [stats.paths for stats in tuned]
    assert [as_dict(value) for value in mine] == [as_dict(value) for value in theirs]


def test_plain_glr_rejects_unknown_terminals_like_the_tuned_driver():
    for recognize in (glr.recognize, plain_glr.recognize):
        with pytest.raises(ValueError, match="unknown terminal 'x' at position 2"):
            recognize(["num", "+", "x"], Veldra)


def test_segment_root_is_a_weighted_run_and_pushes_agree():
    root = deep_graphs.segment_root(Veldra)
    graph = root._dump_structure()
    top = next(node for node in graph["nodes"] if node["id"] == graph["root"])
    assert (top["layer"], top["variant"]) == ("weighted", "Segment")
    assert len(as_dict(root)) == 2
    assert len({weight for weight in as_dict(root).values()}) == 2

    values = inputs.pushed_values(40)
    mine = inputs.push_run(root, values)
    theirs = inputs.push_run(deep_graphs.segment_root(DictGSS), values)
    assert as_dict(mine) == as_dict(theirs)
    assert {len(stack) for stack in as_dict(mine)} == {4 + 40}


@pytest.mark.parametrize("steps", [1, 5, 9])
def test_doubling_paths_double_and_list_their_stacks(steps):
    mine, theirs = deep_graphs.doubling_paths(Veldra, steps), deep_graphs.doubling_paths(DictGSS, steps)
    assert as_dict(mine) == as_dict(theirs)
    assert len(as_dict(mine)) == 3 * steps
    # Every step doubles the paths to the stacks (the workload's point).
    paths = mine._dump_structure()["nodes"][0]["paths"]
    assert paths >= 2 ** steps
    listed = run("x.to_stacks()", {"x": mine})
    stacks = [stack for stack, _ in theirs.to_stacks()]
    assert {tuple(stack) for stack, _ in listed} == run("set(map(tuple, stacks))", {"stacks": stacks})


@pytest.mark.parametrize("steps, popped", [(3, 2), (6, 4), (8, 8)])
def test_binary_stacks_popn_agrees_with_pops(steps, popped):
    mine, theirs = deep_graphs.binary_stacks(Veldra, steps), deep_graphs.binary_stacks(DictGSS, steps)
    assert as_dict(mine) == as_dict(theirs)
    assert len(as_dict(mine)) == 2**steps
    namespace = {"w": mine, "pops": deep_graphs.pops, "k": popped}
    expected = as_dict(theirs.popn(popped))
    assert as_dict(run("w.popn(k)", namespace)) == as_dict(run("pops(w, k)", namespace)) == expected
    assert len(expected) == 2 ** (steps - popped)


def test_weighted_stack_into_unweighted_agrees():
    stacks = inputs.random_stacks(300)
    added = construction.weighted_stack_to_add()
    mine = run("g.with_stack(stack, weight)", {"g": Veldra.from_unweighted(stacks), **added})
    theirs = run("g.with_stack(stack, weight)", {"g": DictGSS.from_unweighted(stacks), **added})
    assert as_dict(mine) == as_dict(theirs)
    assert tuple(added["stack"]) in as_dict(mine)


FOLDS = [(op, shape) for op in folds.FOLD_OPERATIONS for shape in folds.FOLD_SHAPES]


@pytest.mark.parametrize("op, shape", FOLDS)
def test_fold_adds_its_batch_to_the_value_the_fold_makes(op, shape):
    count, batch = 150, 24
    stmt, weighted = folds.FOLD_OPERATIONS[op]
    held, added = folds.fold_stacks(shape, 0, count), folds.fold_stacks(shape, count, batch)
    assert len(set(held + added)) == count + batch
    spaces = {cls: folds.fold_namespace(cls, shape, count, weighted=weighted, batch=batch) for cls in (Veldra, DictGSS)}
    namespace = spaces[Veldra]
    # The prebuilt value is the graph the fold itself makes, not merely the
    # same stacks: the rows time one more step of that fold.
    if op == "with_stack":
        folded = folds.with_each(Veldra(), held)
    else:
        weights = inputs.distinct_weights(count) if weighted else None
        folded = folds.merge_each(Veldra(), inputs.one_stack_values(Veldra, held, weights))
    assert namespace["acc"]._dump_json() == folded._dump_json()
    mine, theirs = run(stmt, spaces[Veldra]), run(stmt, spaces[DictGSS])
    assert as_dict(mine) == as_dict(theirs)
    # Stack i, with its own weight (label i) when weighted.
    expected = {stack: frozenset({i}) if weighted else None for i, stack in enumerate(held + added)}
    assert {stack: weight and weight.labels for stack, weight in as_dict(mine).items()} == expected
    # Every loop starts from the same value: the statement leaves it as it was.
    exec(stmt, namespace)
    assert set(as_dict(namespace["acc"])) == set(held)


@pytest.mark.skipif(folds.immutables is None, reason="immutables is not installed")
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("shape", sorted(folds.FOLD_SHAPES))
def test_fold_map_sets_the_same_stacks(shape, weighted):
    count, batch = 150, 24
    namespace = folds.fold_map_namespace(shape, count, weighted=weighted, batch=batch)
    result = run(folds.FOLD_MAP, namespace)
    stacks = folds.fold_stacks(shape, 0, count + batch)
    assert set(result.keys()) == set(stacks) and len(namespace["m"]) == count
    veldra = folds.fold_namespace(Veldra, shape, count, weighted=weighted, batch=batch)
    grown = as_dict(run("merge_each(acc, pieces)", veldra))
    assert dict(result.items()) == grown


@pytest.mark.parametrize("op", sorted(deep_graphs.RUN_OPERATIONS))
def test_weighted_run_operations_agree(op):
    depth = 50
    root = deep_graphs.weighted_run(Veldra, depth)
    graph = root._dump_structure()
    top = graph["nodes"][0]
    assert (top["layer"], top["variant"]) == ("weighted", "Segment")
    assert len(top["values_top_first"]) == depth + 1
    namespace = {"pop_push_cycles": deep_graphs.pop_push_cycles}
    mine = run(deep_graphs.RUN_OPERATIONS[op], {"r": root, **namespace})
    theirs = run(deep_graphs.RUN_OPERATIONS[op], {"r": deep_graphs.weighted_run(DictGSS, depth), **namespace})
    assert as_dict(mine) == as_dict(theirs)
    assert len(as_dict(mine)) == (2 if op == "pop/push" else 4)


@pytest.mark.parametrize("steps", [1, 2, 7])
def test_glr_cycle_after_builds_the_graph_of_the_steps(steps):
    stepped = deep_graphs.glr_cycle(deep_graphs.cycle_start(Veldra), steps)
    made = deep_graphs.glr_cycle_after(Veldra, steps)
    assert made._dump_json() == stepped._dump_json()
    theirs = deep_graphs.glr_cycle(deep_graphs.cycle_start(DictGSS), steps)
    assert as_dict(made) == as_dict(theirs) == as_dict(deep_graphs.glr_cycle_after(DictGSS, steps))
    assert len(as_dict(made)) == deep_graphs.CYCLE_STACKS
    assert {len(stack) for stack in as_dict(made)} == {2 + steps}
    # The timed steps go on from there alike.
    assert as_dict(deep_graphs.glr_cycle(made, 3)) == as_dict(deep_graphs.glr_cycle(theirs, 3))


def test_a_case_past_the_budget_is_skipped_and_misses_its_target():
    slow = timing.Case("w", "slow", "sleep(10)", {"sleep": time.sleep}, budgeted=True)
    quick = timing.Case("w", "quick", "len(())", {}, budgeted=True)
    for case in (slow, quick):
        timing.calibrate(case, min_time=0.001, keep_after=0.5, budget=0.05)
    assert slow.skipped and not quick.skipped and quick.number > 0
    timing.take_sample(quick)
    target = timing.Target(slow.key, quick.key, 2, "<= 2x")
    rows = {row.variant: row for row in report.timed_rows([slow, quick], [target])}
    assert (rows["slow"].value, rows["slow"].holds) == (report.SKIPPED, "NO")
    assert timing.within_budget(5, lambda: 7) == 7


@pytest.mark.parametrize("collect", [False, True])
def test_samples_run_with_the_collector_as_asked(collect):
    seen: list[bool] = []
    case = timing.Case("w", "v", "seen.append(isenabled())", {"seen": seen, "isenabled": gc.isenabled}, collect=collect)
    case.number = 3
    timing.take_sample(case)
    assert seen == [collect] * 3


@pytest.mark.parametrize(
    "bound, at_least, ratio, target, holds",
    [
        (5, True, "6", ">= 5x", "yes"),  # a peer 6x slower than veldra meets ">= 5x"
        (8, True, "6", ">= 8x", "NO"),
        (8, False, "6", "<= 8x", "yes"),
        (5, False, "6", "<= 5x", "NO"),
        (None, False, "6", "", ""),  # a ratio shown without a target
    ],
)
def test_target_bounds_from_above_below_or_not_at_all(bound, at_least, ratio, target, holds):
    case = timing.Case("w", "case", "", {}, samples=[6.0, 6.0, 6.0])
    reference = timing.Case("w", "reference", "", {}, samples=[1.0, 1.0, 1.0])
    text = "" if bound is None else f"{'>=' if at_least else '<='} {bound}x"
    rows = report.timed_rows([case, reference], [timing.Target(case.key, reference.key, bound, text, at_least)])
    assert (rows[0].ratio, rows[0].target, rows[0].holds) == (ratio, target, holds)


@pytest.mark.parametrize(
    "peer_large, skipped, value, ratio, holds",
    [
        (4.0, None, "30x vs 2x", "15", "NO"),  # veldra grows 30x where the peer grows 2x
        (60.0, None, "30x vs 30x", "1", "yes"),
        (4.0, "peer large", "", "", ""),  # no growth of the peer: no ratio, no verdict
        (4.0, "large", "", "", "NO"),  # veldra's case past its budget misses the target
    ],
)
def test_a_growth_target_is_judged_against_the_peers_growth(peer_large, skipped, value, ratio, holds):
    def case(variant: str, median: float) -> Any:
        return timing.Case("w", variant, "", {}, samples=[median] * 3, skipped=variant == skipped)

    cases = [case("peer small", 2.0), case("small", 1.0), case("peer large", peer_large), case("large", 30.0)]
    growth = timing.Target(
        ("w", "large"), ("w", "small"), 1.5, "<= 1.5x peer's", against=(("w", "peer large"), ("w", "peer small"))
    )
    first = timing.Target(("w", "large"), ("w", "peer large"), None)
    rows = report.timed_rows(cases, [first, growth])
    assert [row.variant for row in rows] == ["peer small", "small", "peer large", "large", "large vs small"]
    row = rows[-1]
    assert (row.value, row.ratio, row.holds) == (value, ratio, holds)
    assert row.target == ("<= 1.5x peer's" if holds else "")


@pytest.mark.parametrize(
    "build, low, high",
    [
        (lambda: [bytes(1000) for _ in range(50)], 50_000, 60_000),  # kept: counted
        (lambda: len([bytes(1000) for _ in range(50)]), 0, 1_000),  # temporaries: not
    ],
    ids=["kept", "temporary"],
)
def test_retained_bytes_counts_what_the_result_keeps(build, low, high):
    size, _ = traced_memory.retained_bytes(build)
    assert low <= size <= high


@pytest.mark.parametrize(
    "build, low, high",
    [
        (lambda: len(bytes(1_000_000)), 1_000_000, 1_010_000),  # a temporary: counted at its peak
        (lambda: len(bytes(1000)), 1000, 3000),
    ],
    ids=["large", "small"],
)
def test_peak_bytes_counts_temporaries(build, low, high):
    peak, result = traced_memory.peak_bytes(build)
    assert low <= peak <= high
    assert result == low


def test_memory_workloads_measure_the_graph():
    # A chain of pushed small ints: nothing but the graph is allocated.
    per_push = memory.chain_bytes_per_push(5000)
    assert 8 <= per_push <= 512
    assert memory.alts_bytes(DictGSS, weighted=False, count=100, depth=20) >= 100 * sys.getsizeof(tuple(range(20)))


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_merge_all_of_one_stack_values_agrees(weighted):
    # Few short stacks over a small alphabet: many repeat, so weights join.
    stacks = inputs.random_stacks(400, depth=3, alphabet=4)
    spaces = [construction.merge_all_namespace(cls, stacks, weighted=weighted) for cls in (Veldra, DictGSS)]
    for namespace in spaces:
        assert len(namespace["values"]) == len(stacks)
        assert all(len(as_dict(value)) == 1 for value in namespace["values"])
    mine, theirs = (run(construction.MERGE_ALL, namespace) for namespace in spaces)
    assert as_dict(mine) == as_dict(theirs)
    assert set(as_dict(mine)) == {tuple(stack) for stack in stacks}
    assert len(as_dict(mine)) < len(stacks)
    if weighted:
        # Each stack's weight joins the pool's labels of its every occurrence.
        expected: dict[tuple, set[int]] = {}
        for i, stack in enumerate(stacks):
            expected.setdefault(tuple(stack), set()).add(i % inputs.WEIGHT_POOL)
        assert {stack: weight.labels for stack, weight in as_dict(mine).items()} == expected
        assert max(map(len, expected.values())) > 1
    else:
        assert set(as_dict(mine).values()) == {None}


def test_pooled_weights_take_the_pool_in_turn():
    weights = inputs.pooled_weights(3 * inputs.WEIGHT_POOL)
    assert len(set(weights)) == inputs.WEIGHT_POOL
    assert weights[: inputs.WEIGHT_POOL] == weights[inputs.WEIGHT_POOL : 2 * inputs.WEIGHT_POOL]
    # Taken from the pool, not made anew: an unjoined weight is one object.
    assert weights[0] is weights[inputs.WEIGHT_POOL]


@pytest.mark.parametrize(
    "workload, depth, weighted",
    [
        ("memory: 100k d10", 10, False),
        ("memory: 100k d10 weighted", 10, True),
        ("memory: 100k common top", 20, False),
        ("memory: 10k d100", 100, False),
        ("memory: 10k with_stack d10", 10, False),
    ],
)
def test_memory_stores_hold_the_stacks_claimed(workload, depth, weighted):
    count = 300
    _, constructor = memory.STORES[workload]
    mine, theirs = constructor(Veldra, count)(), constructor(DictGSS, count)()
    assert as_dict(mine) == as_dict(theirs)
    assert len(as_dict(mine)) == count
    assert {len(stack) for stack in as_dict(mine)} == {depth}
    weights = set(as_dict(mine).values())
    assert weights == (set(inputs.pooled_weights(count)) if weighted else {None})


def test_common_top_stacks_share_their_whole_top():
    count, top = 2000, 16
    stacks = inputs.shared_top_stacks(count, top=top)
    assert len({tuple(stack[-top:]) for stack in stacks}) == 1
    bottoms = {tuple(stack[:-top]) for stack in stacks}
    assert len(bottoms) == count and {len(bottom) for bottom in bottoms} == {4}
    assert max(max(bottom) for bottom in bottoms) >= 900
    # Below the common top there are only the bottoms.
    value = Veldra.from_unweighted(stacks)
    assert value.tops() == {top - 1}
    assert set(as_dict(value.popn(top))) == bottoms


@pytest.mark.skipif(memory.resource is None, reason="no resource module")
def test_rss_growth_in_a_child_follows_the_bytes_kept():
    # A dict of 5,000 tuples of 100 values keeps about 4 MiB: the child's
    # peak grows by about that much, in bytes (not KiB, not zero).
    workload, count = "memory: 10k d100", 5000
    kept = memory.store_bytes(workload, "dict", count)
    grown = memory.rss_growth(workload, "dict", count)
    assert isinstance(grown, int)
    assert kept / 2 <= grown <= 4 * kept


def test_a_second_target_of_a_case_gets_a_row_of_its_own():
    reference = timing.Case("w", "dict", "", {}, samples=[3.0] * 3)
    small = timing.Case("w", "small", "", {}, samples=[2.0] * 3)
    large = timing.Case("w", "large", "", {}, samples=[6.0] * 3)
    targets = [
        timing.Target(large.key, reference.key, 3, "<= 3x"),
        timing.Target(large.key, small.key, 1.5, "<= 1.5x"),
    ]
    rows = report.timed_rows([reference, small, large], targets)
    assert [(row.variant, row.ratio, row.target, row.holds) for row in rows] == [
        ("dict", "", "", ""),
        ("small", "", "", ""),
        ("large", "2", "<= 3x", "yes"),
        ("large vs small", "3", "<= 1.5x", "NO"),
    ]
    large.skipped = True
    rows = report.timed_rows([reference, small, large], targets)
    assert [(row.variant, row.value, row.target, row.holds) for row in rows[2:]] == [
        ("large", report.SKIPPED, "<= 3x", "NO"),
        ("large vs small", "", "<= 1.5x", "NO"),
    ]


def test_store_rows_judge_the_bytes_kept_and_only_show_the_rss():
    measured = {"stacks": 10, "veldra": 1000, "dict": 2000, "veldra RSS": 4096, "dict RSS": 0}
    rows = memory.memory_rows({"stores": {"memory: w": measured}})
    assert [(row.variant, row.value, row.ratio, row.target, row.holds) for row in rows] == [
        ("dict", "200 B/stack", "", "", ""),
        ("veldra", "100 B/stack", "0.5", "< dict", "yes"),
        ("dict RSS", "0 B/stack", "", "", ""),
        ("veldra RSS", "410 B/stack", "", "", ""),
    ]


def test_every_workload_module_is_a_listed_family():
    # A family module left out of the list would drop its rows from the
    # table without a word; one listed twice would time its rows twice.
    names = sorted(path.stem for path in (ROOT / "bench" / "workloads").glob("*.py") if path.stem != "__init__")
    families = [importlib.import_module(f"workloads.{name}").FAMILY for name in names]
    assert sorted(map(id, workloads.FAMILIES)) == sorted(map(id, families))


def test_sections_split_where_the_name_before_the_colon_changes():
    names = ["1k alts: push", "1k alts: pop", "1k alts weighted: push", "to_stacks 4096", "memory: a", "memory: b"]
    sections = report.sections_by_name([report.Row(name, "v", "") for name in names])
    assert [[row.workload for row in section] for section in sections] == [
        names[:2], names[2:3], names[3:4], names[4:]
    ]


@pytest.mark.parametrize("one_section, expected", [(True, [3]), (False, [1, 1, 1])])
def test_a_family_of_one_section_keeps_its_rows_and_summary_together(one_section, expected):
    runner = importlib.import_module("run")
    cases = [timing.Case(f"glr sum {size}", "veldra", "", {}, samples=[1.0] * 3) for size in (20, 40)]

    def summary(by_key: dict) -> list:
        assert set(by_key) == {case.key for case in cases}
        return [report.Row("glr sum growth", "20->40", "")]

    family = Family(summary=summary, one_section=one_section)
    sections = runner.table_sections([(family, cases, [])], memory={})
    assert [len(section) for section in sections] == expected
    assert [row.workload for section in sections for row in section][-1] == "glr sum growth"


def test_two_families_may_not_measure_under_one_key(monkeypatch):
    # The run's "memory" is one dict: a second family's key would overwrite the first's.
    runner = importlib.import_module("run")
    measure = Family(measure=lambda selected, quick: {"dump": 1.0})
    monkeypatch.setattr(runner, "FAMILIES", [measure, measure])
    with pytest.raises(RuntimeError, match="dump"):
        runner.measure_memory(lambda name: True, quick=True)


@pytest.mark.parametrize("quick", [False, True], ids=["full", "quick"])
@pytest.mark.parametrize("gc_option", [False, True], ids=["gc off", "--gc"])
def test_the_plan_keeps_what_the_options_ask(monkeypatch, quick, gc_option):
    runner = importlib.import_module("run")

    def timed(quick: bool):
        cases = [
            timing.Case("a: small", "dict", "", {}),
            timing.Case("a: small", "veldra", "", {}),
            timing.Case("a: large", "veldra", "", {}, quick=False),
            timing.Case("b", "veldra collected", "", {}, collect=True),
        ]
        targets = [
            timing.Target(("a: small", "veldra"), ("a: small", "dict"), 2),
            timing.Target(("a: large", "veldra"), ("a: small", "veldra"), 2),
        ]
        return cases, targets

    monkeypatch.setattr(runner, "FAMILIES", [Family(timed=timed), Family()])
    [(_, cases, targets)] = runner.plan(quick, lambda name: name.startswith("a"), gc_option)
    # --only "a": the cases of the a rows, and the references of their targets.
    expected = [("a: small", "dict"), ("a: small", "veldra")] + ([] if quick else [("a: large", "veldra")])
    assert [case.key for case in cases] == expected
    assert [target.case for target in targets] == expected[1:]
    assert {case.collect for case in cases} == {gc_option}
    # A case made to keep the collector on keeps it without --gc.
    [(_, cases, _)] = runner.plan(quick, lambda name: name == "b", gc_option)
    assert [(case.key, case.collect) for case in cases] == [(("b", "veldra collected"), True)]
