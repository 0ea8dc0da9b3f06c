"""Graphs that reach the same stacks along many paths.

The unweighted union keeps a stack reached through two nodes twice, so short
programs build graphs whose path counts grow exponentially while their node
and stack counts stay small. to_stacks must cost what the graph and its answer
cost and list what the plain walk over every path lists: the same stacks, in
the same order, with weights whose joins only leave out ones that add nothing.
popn(k) must give exactly what k pops give, at no more cost.
"""

import signal
from contextlib import contextmanager

import pytest
from hypothesis import given
from hypothesis import strategies as st

import model
from builders import binary
from invariants import check_invariants
from model import Key, SetWeight, assert_same_stacks, stacks_of
from veldra import Veldra


class TookTooLong(Exception):
    pass


@contextmanager
def time_limit(seconds):
    """Interrupts a native call that runs past `seconds` (the module runs
    signal handlers inside long walks), so a regression fails instead of hanging."""

    def expire(signum, frame):
        raise TookTooLong(f"still running after {seconds} s")

    if not hasattr(signal, "setitimer"):  # no interval timer: unbounded
        yield
        return
    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def paths_of(v):
    return v._dump_structure()["nodes"][0]["paths"]


# --- the families ---------------------------------------------------------------


def pop_and_merge(start, steps, top=9):
    """x -> x.push(top) | x.pop().push(top): every step doubles the paths."""
    x = start
    for _ in range(steps):
        x = x.push(top).merge(x.pop().push(top))
    return x


def unweighted_start():
    return Veldra.from_unweighted([[0, 1], [0, 2]])


def weighted_start():
    return Veldra.from_stacks([([0, 1], SetWeight({"a"})), ([0, 2], SetWeight({"b"})), ([3], SetWeight({"c"}))])


def keyed_start():
    """Stack values equal by payload but distinct objects, so equal prefixes
    are read through different objects."""
    return Veldra.from_unweighted([[Key(0), Key(1)], [Key(0), Key(2)]]).merge(
        Veldra.from_unweighted([[Key(0), Key(1)], [Key(3)]])
    )


def model_pop_and_merge(stacks, steps, top=9):
    for _ in range(steps):
        stacks = model.merge(model.push(stacks, top), model.push(model.pop(stacks), top))
    return stacks


# --- the plain walk over every path, from the dump -------------------------------


def walk_every_path(v):
    """to_stacks by reading every path of the dump depth first: the stacks in
    the order first found, with the weights of repeated stacks joined onto the
    first one's (the stored weight is the receiver). Exponential: small graphs only.
    Returns (pairs, join calls as (receiver, argument) items)."""
    dump = v._dump_structure()
    nodes = {n["id"]: n for n in dump["nodes"]}
    weights = {w["id"]: w["value"] for w in dump["weights"]}
    out = {n["id"]: [] for n in dump["nodes"]}
    for edge in dump["edges"]:
        out[edge["from"]].append(edge)
    found = {}  # stack (tuple of ids) -> [objects, weight]
    joins = []

    def record(path, weight):
        stack = tuple(reversed(path))
        key = tuple(stack)
        if key not in found:
            found[key] = [list(stack), weight]
            return
        stored = found[key][1]
        if stored is not weight:
            joins.append((stored.items, weight.items))
            found[key][1] = stored.join(weight)

    def visit(node_id, path, carried):
        node = nodes[node_id]
        variant = node["variant"]
        if variant == "Branch" and node["layer"] == "weighted":
            for weight_id in node["empty_weights"]:
                record(path, weights[weight_id])
        elif variant == "Branch" and node["empty"]:
            record(path, carried)
        if variant == "Shared":
            [edge] = out[node_id]
            visit(edge["to"], path, weights[node["weight"]])
        elif variant == "Segment":
            [edge] = out[node_id]
            visit(edge["to"], path + node["values_top_first"], carried)
        else:
            for edge in out[node_id]:
                visit(edge["to"], path + [edge["value"]], carried)

    visit(dump["root"], [], None)
    return [(stack, weight) for stack, weight in found.values()], joins


def assert_walk_agrees(v, join_log):
    """to_stacks lists what the plain walk lists, in the same order and with
    the very value objects; it makes a subsequence of the walk's joins, and
    every join it leaves out adds nothing to its receiver."""
    expected, walk_joins = walk_every_path(v)
    join_log.clear()
    got = v.to_stacks()
    assert len(got) == len(expected)
    for (stack, weight), (want_stack, want_weight) in zip(got, expected):
        assert [id(x) for x in stack] == [id(x) for x in want_stack], (stack, want_stack)
        if want_weight is None or not want_weight.derived:
            assert weight is want_weight
        else:
            assert weight == want_weight
    made = list(join_log)
    at = 0
    for call in walk_joins:
        if at < len(made) and made[at] == call:
            at += 1
        else:
            receiver, argument = call
            assert argument <= receiver, f"the skipped join {call} adds to its receiver"
    assert at == len(made), f"joins not made by the plain walk: {made[at:]}"


@pytest.fixture
def join_log(monkeypatch):
    """Records every SetWeight.join as (receiver items, argument items)."""
    log = []
    original = SetWeight.join

    def join(self, other):
        log.append((self.items, other.items))
        return original(self, other)

    monkeypatch.setattr(SetWeight, "join", join)
    return log


ONE_WEIGHT = SetWeight({"w"})

FAMILIES = {
    "pop and merge, unweighted": lambda n: pop_and_merge(unweighted_start(), n),
    "pop and merge, weighted": lambda n: pop_and_merge(weighted_start(), n),
    "pop and merge, one weight": lambda n: pop_and_merge(
        Veldra.from_stacks([([0, 1], ONE_WEIGHT), ([0, 2], ONE_WEIGHT)]), n),
    "pop and merge, equal keys": lambda n: pop_and_merge(keyed_start(), n, top=Key(9)),
    "binary, unweighted": lambda n: binary(Veldra.from_unweighted([[]]), n),
    "binary, weighted": lambda n: binary(Veldra.from_stacks([([], SetWeight({"e"})), ([5], SetWeight({"f"}))]), n),
    "binary over shared weights": lambda n: binary(
        Veldra.from_stack([1], SetWeight({"x"})).merge(Veldra.from_stack([2], SetWeight({"y"}))).push(3), n
    ),
}


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("steps", [1, 3, 6])
def test_to_stacks_lists_what_every_path_lists(family, steps, join_log):
    v = FAMILIES[family](steps)
    check_invariants(v)
    assert_walk_agrees(v, join_log)


@pytest.mark.parametrize("build", [model.from_unweighted, lambda stacks: model.from_stacks(
    [(stack, ONE_WEIGHT) for stack in stacks])], ids=["unweighted", "one weight"])
def test_to_stacks_costs_the_answer_not_the_paths(build):
    start = build([[0, 1], [0, 2]])
    v = pop_and_merge(Veldra.from_stacks(list(start.items())), 60)
    assert paths_of(v) > 2**60
    expected = model_pop_and_merge(start, 60)
    with time_limit(10):
        assert_same_stacks(stacks_of(v), expected)
        with pytest.raises(OverflowError, match="more than 100 distinct"):
            v.to_stacks(max_stacks=100)


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("count", [2, 3, 7])
def test_popn_is_successive_pops(family, count, join_log):
    """popn(k) gives what k pops give: the same graph and the same joins."""
    v = FAMILIES[family](6)
    join_log.clear()
    popped = v.popn(count)
    popn_joins = list(join_log)
    join_log.clear()
    one_by_one = v
    for _ in range(count):
        one_by_one = one_by_one.pop()
    assert popped._dump_structure() == one_by_one._dump_structure()
    assert popn_joins == join_log
    check_invariants(popped)
    want = {stack[:-count] for stack in stacks_of(v) if len(stack) >= count}
    assert stacks_of(popped).keys() == want


@pytest.mark.parametrize("family", ["binary, unweighted", "binary, weighted", "pop and merge, one weight"])
def test_popn_costs_its_distinct_states_not_the_paths(family):
    v = FAMILIES[family](60)
    assert paths_of(v) > 2**59
    with time_limit(10):
        popped = v.popn(50)
        assert popped.max_depth() == v.max_depth() - 50
        assert stacks_of(popped.popn(8)).keys() == stacks_of(v.popn(58)).keys()


# --- random programs over values with repeated paths ------------------------------

OPS = st.sampled_from(["push", "pop", "popn", "merge", "merge_popped", "pop_branches"])


@given(st.data())
def test_random_programs_with_repeated_paths(data):
    weighted = data.draw(st.booleans(), label="weighted")
    if weighted:
        entries = [([0], SetWeight({"a"})), ([1, 0], SetWeight({"b"})), ([], SetWeight({"c"}))]
        start, expected = Veldra.from_stacks(entries), model.from_stacks(entries)
    else:
        stacks = [[0], [1, 0], []]
        start, expected = Veldra.from_unweighted(stacks), model.from_unweighted(stacks)
    pool = [(start, expected)]
    for _ in range(data.draw(st.integers(1, 12), label="steps")):
        v, stacks = data.draw(st.sampled_from(pool))
        op = data.draw(OPS)
        if op == "push":
            value = data.draw(st.integers(0, 2))
            result = (v.push(value), model.push(stacks, value))
        elif op == "pop":
            result = (v.pop(), model.pop(stacks))
        elif op == "popn":
            count = data.draw(st.integers(0, 4))
            result = (v.popn(count), model.popn(stacks, count))
        elif op == "merge":
            w, other = data.draw(st.sampled_from(pool))
            result = (v.merge(w), model.merge(stacks, other))
        elif op == "merge_popped":
            value = data.draw(st.integers(0, 2))
            result = (
                v.push(value).merge(v.pop().push(value)),
                model.merge(model.push(stacks, value), model.push(model.pop(stacks), value)),
            )
        else:
            branches = v.pop_branches()
            result = (Veldra.merge_all(b for _, b in branches), model.merge_all(model.pop_branches(stacks).values()))
        got, want = result
        check_invariants(got)
        assert_same_stacks(stacks_of(got, max_stacks=10**6), want)
        if paths_of(got) <= 20_000:
            found, _ = walk_every_path(got)
            assert [tuple(s) for s, _ in got.to_stacks(10**6)] == [tuple(s) for s, _ in found]
        pool.append((got, want))
