"""Random programs run on Veldra values and on the dict model side by side."""

import hashlib
import json
import random
from collections import Counter
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, initialize, multiple, rule

import model
from conftest import JoinLog
from invariants import check_invariants
from model import SetWeight, Token, assert_same_stacks, same_weight, stacks_of
from veldra import Veldra, pop_paths

# A small alphabet, so that stacks share parts and meet often. 1.0 and True are
# the value 1 under another type; -1 and -2 hash alike but differ.
VALUES = st.one_of(
    st.integers(0, 3), st.integers(0, 3), st.integers(0, 3), st.sampled_from([1.0, True, -1, -2])
)
STACKS = st.one_of(st.lists(VALUES, max_size=4), st.lists(VALUES, max_size=4).map(tuple))
# Wide fan-out at one position: a construction trie with 9 or more children
# looks its values up by hash instead of scanning them.
WIDE = st.lists(st.one_of(st.integers(0, 11), st.sampled_from([1.0, True, -1, -2])), max_size=3)
MANY_STACKS = st.one_of(st.lists(STACKS, max_size=6), st.lists(WIDE, min_size=9, max_size=14))
# Weights shared between stacks, and weights made afresh for one stack (whose
# content may still equal another's).
POOL = (SetWeight({"p"}), SetWeight({"q"}), SetWeight({"p", "q"}))
SET_WEIGHTS = st.one_of(st.sampled_from(POOL), st.integers(0, 5).map(lambda i: SetWeight({i})))
# A program keeps to one kind of weight: where None meets a SetWeight, the result
# depends on which is the receiver of join.
MODES = st.sampled_from(["none", "set"])


class Entry:
    """A Veldra value with its model and its dump as they were when it was made."""

    def __init__(self, v, expected):
        assert type(v) is Veldra
        self.v = v
        self.stacks = expected
        self.dump = check_invariants(v)
        assert_same_stacks(stacks_of(v), expected)
        assert v.is_empty() is model.is_empty(expected)
        assert bool(v) is not model.is_empty(expected)
        assert v.max_depth() == model.max_depth(expected)
        assert v.has_empty_stack() is model.has_empty_stack(expected)
        assert v.tops() == model.tops(expected)
        flag = "true" if model.is_empty(expected) else "false"
        assert repr(v) == f"Veldra(is_empty={flag}, max_depth={model.max_depth(expected)})"

    def assert_unchanged(self):
        assert self.v._dump_structure() == self.dump
        assert_same_stacks(stacks_of(self.v), self.stacks)

    def __repr__(self):
        return f"Entry({self.stacks!r})"


def outcome(call):
    try:
        return "ok", call()
    except (ValueError, OverflowError) as exc:
        return "error", (type(exc), str(exc))


def both(actual, expected):
    """Call the value and the model; errors must agree in type and message.
    Returns (actual result, expected result), or None when both raised."""
    got, want = outcome(actual), outcome(expected)
    if "error" in (got[0], want[0]):
        assert got == want
        return None
    return got[1], want[1]


# --- construction and merging programs ---------------------------------------

BUILDERS = ("empty", "from_stack", "from_stacks", "from_unweighted")
COMBINERS = ("with_stack", "merge", "merge_all")


def construction_step(data, pool, weights, mode):
    """Draw and run one construction or merge; return (result entry, operands)."""
    op = data.draw(st.sampled_from(BUILDERS + (COMBINERS if pool else ())), label="op")
    operands = []
    if op == "empty":
        result = Entry(Veldra(), model.empty())
    elif op == "from_stack":
        stack, weight = data.draw(STACKS), data.draw(weights)
        result = Entry(Veldra.from_stack(stack, weight), model.from_stack(stack, weight))
    elif op == "from_stacks":
        stacks = data.draw(MANY_STACKS)
        entries = [(stack, data.draw(weights)) for stack in stacks]
        result = Entry(Veldra.from_stacks(iter(entries)), model.from_stacks(entries))
    elif op == "from_unweighted":
        stacks = data.draw(MANY_STACKS)
        result = Entry(Veldra.from_unweighted(stacks), model.from_unweighted(stacks))
        if mode != "none":
            return None, []
    elif op == "with_stack":
        e = data.draw(st.sampled_from(pool))
        stack, weight = data.draw(STACKS), data.draw(weights)
        result = Entry(e.v.with_stack(stack, weight), model.with_stack(e.stacks, stack, weight))
        operands = [e]
    elif op == "merge":
        a, b = data.draw(st.sampled_from(pool)), data.draw(st.sampled_from(pool))
        result = Entry(a.v.merge(b.v), model.merge(a.stacks, b.stacks))
        operands = [a, b]
    else:
        operands = data.draw(st.lists(st.sampled_from(pool), max_size=5))
        values = (e.v for e in operands)
        result = Entry(Veldra.merge_all(values), model.merge_all(e.stacks for e in operands))
    return result, operands


@given(st.data())
def test_construction_and_merge_programs(data):
    mode = data.draw(MODES, label="mode")
    weights = SET_WEIGHTS if mode == "set" else st.none()
    pool = []
    for _ in range(data.draw(st.integers(1, 10), label="steps")):
        result, operands = construction_step(data, pool, weights, mode)
        for e in operands:
            e.assert_unchanged()
        if result is not None:
            pool.append(result)


# --- every method, on several live values ------------------------------------

class VeldraMachine(RuleBasedStateMachine):
    values = Bundle("values")

    @initialize(target=values, mode=MODES)
    def start(self, mode):
        self.mode = mode
        self.made = []
        return self.keep(Veldra(), model.empty())

    def keep(self, v, expected):
        entry = Entry(v, expected)
        self.made.append(entry)
        return entry

    def keep_derived(self, v, expected, *operands):
        """Keep the result of an operation, then check its operands are unchanged."""
        result = self.keep(v, expected)
        for e in operands:
            e.assert_unchanged()
        return result

    def weight(self, w):
        return None if self.mode == "none" else w

    def teardown(self):
        for entry in getattr(self, "made", []):
            entry.assert_unchanged()

    # construction

    @rule(target=values, stack=STACKS, w=SET_WEIGHTS)
    def from_stack(self, stack, w):
        w = self.weight(w)
        return self.keep(Veldra.from_stack(stack, w), model.from_stack(stack, w))

    @rule(target=values, entries=st.lists(st.tuples(STACKS, SET_WEIGHTS), max_size=6))
    def from_stacks(self, entries):
        entries = [(stack, self.weight(w)) for stack, w in entries]
        return self.keep(Veldra.from_stacks(entries), model.from_stacks(entries))

    @rule(target=values, stacks=st.lists(STACKS, max_size=6))
    def from_unweighted(self, stacks):
        v, expected = Veldra.from_unweighted(stacks), model.from_unweighted(stacks)
        if self.mode != "none":
            Entry(v, expected)  # checked, but kept apart from SetWeight values
            return multiple()
        return self.keep(v, expected)

    @rule(target=values, e=values, stack=STACKS, w=SET_WEIGHTS)
    def with_stack(self, e, stack, w):
        w = self.weight(w)
        return self.keep_derived(e.v.with_stack(stack, w), model.with_stack(e.stacks, stack, w), e)

    @rule(target=values, a=values, b=values)
    def merge(self, a, b):
        return self.keep_derived(a.v.merge(b.v), model.merge(a.stacks, b.stacks), a, b)

    @rule(target=values, items=st.lists(values, max_size=5))
    def merge_all(self, items):
        return self.keep_derived(
            Veldra.merge_all([e.v for e in items]), model.merge_all(e.stacks for e in items), *items
        )

    # stack operations

    @rule(target=values, e=values, x=VALUES)
    def push(self, e, x):
        return self.keep_derived(e.v.push(x), model.push(e.stacks, x), e)

    @rule(target=values, e=values)
    def pop(self, e):
        return self.keep_derived(e.v.pop(), model.pop(e.stacks), e)

    @rule(target=values, e=values, count=st.integers(-1, 5))
    def popn(self, e, count):
        results = both(lambda: e.v.popn(count), lambda: model.popn(e.stacks, count))
        e.assert_unchanged()
        return multiple(self.keep(*results)) if results else multiple()

    @rule(target=values, e=values, x=VALUES)
    def retain_top(self, e, x):
        return self.keep_derived(e.v.retain_top(x), model.retain_top(e.stacks, x), e)

    @rule(target=values, e=values)
    def retain_empty(self, e):
        return self.keep_derived(e.v.retain_empty(), model.retain_empty(e.stacks), e)

    @rule(target=values, e=values, x=VALUES)
    def pop_top(self, e, x):
        return self.keep_derived(e.v.pop_top(x), model.pop_top(e.stacks, x), e)

    @rule(target=values, e=values)
    def pop_branches(self, e):
        pairs = e.v.pop_branches()
        expected = model.pop_branches(e.stacks)
        assert type(pairs) is list
        assert all(type(pair) is tuple and len(pair) == 2 for pair in pairs)
        assert len({top for top, _ in pairs}) == len(pairs), f"a top listed twice: {pairs!r}"
        assert {top for top, _ in pairs} == expected.keys()
        remainders = [self.keep(rest, expected[top]) for top, rest in pairs]
        e.assert_unchanged()
        return multiple(*remainders)

    @rule(target=values, e=values, count=st.integers(-1, 5), max_paths=st.one_of(st.none(), st.integers(0, 4)))
    def pop_paths(self, e, count, max_paths):
        limit = {} if max_paths is None else {"max_paths": max_paths}
        results = both(lambda: pop_paths(e.v, count, **limit), lambda: model.pop_paths(e.stacks, count, **limit))
        e.assert_unchanged()
        if results is None:
            return multiple()
        pairs, expected = results
        assert type(pairs) is list and all(type(p) is tuple and type(p[0]) is tuple for p in pairs)
        assert len({popped for popped, _ in pairs}) == len(pairs), f"a sequence listed twice: {pairs!r}"
        assert {popped for popped, _ in pairs} == expected.keys()
        # The same pairs, in the same order, built the same way as popping
        # one level at a time gives them.
        composed = [((), e.v)] if count >= 0 else []
        for _ in range(max(count, 0)):
            composed = [((top, *popped), rest) for popped, below in composed for top, rest in below.pop_branches()]
        composed = [(popped, rest) for popped, rest in composed if not rest.is_empty()]
        assert [popped for popped, _ in pairs] == [popped for popped, _ in composed]
        assert [rest._dump_structure() for _, rest in pairs] == [rest._dump_structure() for _, rest in composed]
        return multiple(*[self.keep(rest, expected[popped]) for popped, rest in pairs])

    # inspection

    @rule(e=values)
    def top(self, e):
        results = both(e.v.top, lambda: model.top(e.stacks))
        if results:
            assert results[0] == results[1]
        e.assert_unchanged()

    @rule(e=values)
    def joined_weight(self, e):
        results = both(e.v.joined_weight, lambda: model.joined_weight(e.stacks))
        if results:
            assert same_weight(*results), results
        e.assert_unchanged()

    @rule(e=values)
    def empty_weight(self, e):
        results = both(e.v.empty_weight, lambda: model.empty_weight(e.stacks))
        if results:
            assert same_weight(*results), results
        e.assert_unchanged()

    @rule(e=values, max_stacks=st.integers(0, 4))
    def to_stacks_limited(self, e, max_stacks):
        results = both(
            lambda: stacks_of(e.v, max_stacks), lambda: model.to_stacks(e.stacks, max_stacks)
        )
        if results:
            assert_same_stacks(*results)
        e.assert_unchanged()

    @rule(e=values, indent=st.integers(0, 3))
    def dump_json(self, e, indent):
        text = e.v._dump_json(indent)
        assert text == json.dumps(e.v._dump_structure(), indent=indent, default=repr)
        e.assert_unchanged()


TestVeldraMachine = VeldraMachine.TestCase


# --- merges as recorded -------------------------------------------------------
# Random programs of construction, merging, pushes and pops, whose every
# outcome was recorded: the structure dumps of all values made and every join,
# in order, and every == between stack values. The == calls count as a
# multiset: a many-way union groups edges once all its pairs are united, so
# the comparisons of keys come after those of runs, where uniting pair by
# pair would interleave them; none is added or left out. Merging folds each key's
# alternatives from the left; these programs give keys long lists that mix
# alternatives of one weight (holder or object), of other weights, single
# paths, branches and runs, and whatever shortcut a merge takes through
# such a list must leave all three unchanged.

RECORDED_OUTCOMES = Path(__file__).with_name("merge_outcomes.json")


class Label:
    """A stack value equal to another Label of the same number, which logs every
    == made on it. Numbers fall into three hash classes: values meet by hash
    whether equal or not, and equal ones are mostly different objects."""

    __slots__ = ("number", "log")

    def __init__(self, number, log):
        self.number, self.log = number, log

    def __eq__(self, other):
        self.log.append((self.number, other.number))
        return self.number == other.number

    def __hash__(self):
        return self.number % 3

    def __repr__(self):
        return f"L{self.number}"


def merge_program(seed):
    """The outcome of program `seed`: every dump, == and join, as JSON text."""
    rng = random.Random(seed)
    compared, joins = [], JoinLog()
    weighted = rng.random() < 0.6
    weights = list(joins.weights("a b c").__dict__.values()) if weighted else [None]
    # With 12 numbers a branch may have more keys than a table scans in order.
    numbers = rng.choice((3, 5, 12, 12))
    shared_labels = [Label(n, compared) for n in range(numbers)]
    made, drawn = [], []

    def value():
        n = rng.randrange(numbers)
        return shared_labels[n] if rng.random() < 0.3 else Label(n, compared)

    def stack():
        # Often one drawn before, so that stacks meet under different weights.
        if drawn and rng.random() < 0.4:
            return [Label(n, compared) for n in rng.choice(drawn)]
        made_stack = [value() for _ in range(rng.choice((0, 1, 2, 2, 3, 3, 4, 6)))]
        drawn.append([label.number for label in made_stack])
        return made_stack

    def build(depth):
        kinds = ["one", "one weight", "one weight", "stacks"] + (["merge", "push", "pop"] if depth < 3 else [])
        if not weighted:
            kinds.append("unweighted")
        kind = rng.choice(kinds)
        if kind == "one":
            v = Veldra.from_stack(stack(), rng.choice(weights))
        elif kind == "one weight":
            w = rng.choice(weights)
            v = Veldra.from_stack(stack(), w)
            for _ in range(rng.randrange(2, 24)):
                v = v.with_stack(stack(), w) if rng.random() < 0.5 else v.merge(Veldra.from_stack(stack(), w))
        elif kind == "stacks":
            v = Veldra.from_stacks([(stack(), rng.choice(weights)) for _ in range(rng.randrange(1, 10))])
        elif kind == "unweighted":
            v = Veldra.from_unweighted([stack() for _ in range(rng.randrange(1, 40))])
        elif kind == "merge":
            v = build(depth + 1).merge(build(depth + 1))
        elif kind == "push":
            v = build(depth + 1).push(value())
        else:
            v = build(depth + 1).pop()
        made.append(v)
        return v

    made.append(build(0).merge(build(0)))
    return json.dumps([[v._dump_json(0) for v in made], sorted(compared), joins.calls()])


def outcome_digest(seed):
    return hashlib.sha256(merge_program(seed).encode()).hexdigest()[:16]


def test_merges_give_the_recorded_outcomes():
    recorded = json.loads(RECORDED_OUTCOMES.read_text())
    changed = [seed for seed, digest in enumerate(recorded) if outcome_digest(seed) != digest]
    assert changed == [], f"programs whose outcome changed: {changed}"


# Tables of more than 64 keys keep their entries in shared chunks, and a
# union with a few stacks lends them whole instead of walking them. The same
# programs over such tables, recorded the same way: a fold of pieces into a
# big value (with new keys, keys it has, equal keys that are other objects),
# big operands on either side (on the right, the big table lends itself and
# its keys come first), merge_all with a big first value, and filters.
RECORDED_BIG_OUTCOMES = Path(__file__).with_name("big_merge_outcomes.json")


class WideLabel(Label):
    """A Label of 61 hash classes: big tables, and still keys that meet by hash."""

    __slots__ = ()

    def __hash__(self):
        return self.number % 61


def big_merge_program(seed):
    rng = random.Random(seed)
    compared, joins = [], JoinLog()
    weighted = rng.random() < 0.5
    weights = list(joins.weights("a b c").__dict__.values()) if weighted else [None]
    count = rng.choice((65, 100, 300))
    labels = [WideLabel(n, compared) for n in range(count + 40)]

    def label(n):
        return labels[n] if rng.random() < 0.5 else WideLabel(n, compared)

    shape = rng.choice(["distinct tops", "one top", "parser-like"])

    def stack(i):
        if shape == "distinct tops":
            return [label(0), label(1), label(i)]
        if shape == "one top":
            return [label(0), label(i), label(7)]
        return [label(0), label(i % 50), label(i), label(3), label(7)]

    def piece():
        return Veldra.from_stack(stack(rng.randrange(count + 40)), rng.choice(weights))

    if weighted:
        big = Veldra.from_stacks([(stack(i), rng.choice(weights)) for i in range(count)])
    else:
        big = Veldra.from_unweighted([stack(i) for i in range(count)])
    made = [big]
    for _ in range(rng.randrange(4, 24)):
        op = rng.choice(["merge", "merge", "with_stack", "big on the right", "merge_all", "filter"])
        if op == "merge":
            big = big.merge(piece())
        elif op == "with_stack":
            big = big.with_stack(stack(rng.randrange(count + 40)), rng.choice(weights))
        elif op == "big on the right":
            big = piece().merge(big)
        elif op == "merge_all":
            big = Veldra.merge_all([big] + [piece() for _ in range(rng.randrange(1, 6))])
        else:
            made.extend([big.pop(), big.popn(2).push(label(5)), big.pop_top(label(7)),
                         big.retain_top(label(rng.randrange(count)))])
        made.append(big)
    return json.dumps([[v._dump_json(0) for v in made], sorted(compared), joins.calls()])


class Clash(Label):
    """A Label of one hash class: a big table finds it by == alone."""

    __slots__ = ()

    def __hash__(self):
        return 7


def test_a_big_table_tries_keys_of_one_hash_in_the_order_they_came():
    compared = []
    big = Veldra.from_unweighted([[0, Clash(i, compared)] for i in range(100)])
    compared.clear()
    grown = big.merge(Veldra.from_stack([0, Clash(40, compared)])).with_stack([0, Clash(100, compared)])
    # The stored key on the left of ==, until the one that matches; a new
    # key meets every key of its hash.
    assert compared == [(i, 40) for i in range(41)] + [(i, 100) for i in range(100)]
    assert sorted(stack[1].number for stack, _ in grown.to_stacks()) == list(range(101))
    check_invariants(grown)


def compared_grouping_from_the_left(left_keys, right_keys):
    """The == calls of a union that groups the left operand's keys first: each
    right key meets the left keys of its hash in order, until one matches."""
    calls = []
    for right in right_keys:
        for left in left_keys:
            calls.append((left, right))
            if left == right:
                break
    return calls


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_a_bigger_table_on_the_right_lends_itself_to_a_union_of_two(weighted):
    compared, joins = [], JoinLog()
    w = joins.weights(" ".join(f"b{i}" for i in range(100)) + " piece")
    bottom = object()
    stacks = [[bottom, Clash(i, compared)] for i in range(100)]
    if weighted:  # a weight each: a weighted branch
        big = Veldra.from_stacks([(stack, getattr(w, f"b{i}")) for i, stack in enumerate(stacks)])
    else:
        big = Veldra.from_unweighted(stacks)
    piece_keys = [Clash(k, compared) for k in (50, 100, 3, 101)]
    piece = Veldra.from_stacks([([bottom, key], w.piece if weighted else None) for key in piece_keys])
    compared.clear()
    merged = piece.merge(big)
    # The piece's keys probe the big table, on the left of ==, each among the
    # entries no earlier key has found: never more calls than grouping the
    # piece's keys first would make.
    expected = []
    found = set()
    for key in (50, 100, 3, 101):
        for i in range(100):
            if i in found:
                continue
            expected.append((key, i))
            if i == key:
                found.add(i)
                break
    assert compared == expected
    assert not Counter(compared) - Counter(compared_grouping_from_the_left([50, 100, 3, 101], range(100)))
    # The big table's keys keep their order, the piece's object standing for a
    # key of both; the piece's new keys follow.
    tops = [stack[-1] for stack, _ in merged.to_stacks()]
    assert [t.number for t in tops] == list(range(100)) + [100, 101]
    assert tops[50] is piece_keys[0] and tops[3] is piece_keys[2] and tops[4] is stacks[4][1]
    if weighted:
        # Each stack of both joins the piece's weight first, in the big table's order.
        assert joins.calls() == [("piece", "b3"), ("piece", "b50")]
    check_invariants(merged)


def test_merges_of_big_tables_give_the_recorded_outcomes():
    recorded = json.loads(RECORDED_BIG_OUTCOMES.read_text())
    changed = [seed for seed, digest in enumerate(recorded)
               if hashlib.sha256(big_merge_program(seed).encode()).hexdigest()[:16] != digest]
    assert changed == [], f"programs whose outcome changed: {changed}"


# --- weighted runs shared between versions -----------------------------------

P, Q = SetWeight({"p"}), SetWeight({"q"})
# A Token equals no int but hashes like its number, so lookups call ==.
RUN_VALUES = st.one_of(st.integers(0, 3), st.integers(0, 3).map(Token))


def run_lists(most, least=0):
    """Runs of any length from `least` to `most`, not mostly short ones."""
    return st.integers(least, most).flatmap(lambda n: st.lists(RUN_VALUES, min_size=n, max_size=n))


RUN_STEPS = st.one_of(
    st.tuples(st.just("pop")),
    st.tuples(st.just("popn"), st.integers(0, 70)),
    st.tuples(st.just("push"), RUN_VALUES),
    # Long enough to fill every size of vector the pushes use.
    st.tuples(st.just("pushes"), run_lists(80, least=1)),
    st.tuples(st.just("fork"), RUN_VALUES, RUN_VALUES),
    st.tuples(st.just("merge"), st.integers(0, 10**6)),
    # With the stacks of a version built afresh: the construction cuts them into
    # runs where they part, and the merge meets those runs one by one.
    st.tuples(st.just("merge rebuilt"), st.integers(0, 10**6)),
    st.tuples(st.just("round"), RUN_VALUES),
)


def run_in_one_go(run):
    """[0, *run] with P and [5, *run] with Q, bottom first, made at once: a
    weighted run over a branch of the two bottoms."""
    return Veldra.from_stacks([([0, *run], P), ([5, *run], Q)])


def one_run(stacks):
    """The run of `stacks` when they are the two stacks run_in_one_go makes."""
    if len(stacks) != 2:
        return None
    (a, wa), (b, wb) = sorted(stacks.items(), key=lambda item: item[0][:1] != (0,))
    if a[:1] == (0,) and b == (5, *a[1:]) and wa is P and wb is Q:
        return list(a[1:])
    return None


def round_of_branches(v, x):
    return Veldra.merge_all([rest.push(top).push(x) for top, rest in v.pop_branches()])


def model_round(stacks, x):
    return model.merge_all(model.push(model.push(rest, top), x)
                           for top, rest in model.pop_branches(stacks).items())


@given(run_lists(80), st.lists(st.tuples(st.integers(0, 10**6), RUN_STEPS), min_size=5, max_size=40))
def test_weighted_runs_under_long_programs(initial, steps):
    """Pops, pushes, forks, merges and GLR-style rounds on versions of one weighted
    run: each result agrees with the model, and where it holds one run over the
    two bottoms, it looks exactly like that run built in one go."""
    made = [(run_in_one_go(initial), model.from_stacks([((0, *initial), P), ((5, *initial), Q)]))]
    for pick, step in steps:
        v, stacks = made[pick % len(made)]
        op, args = step[0], step[1:]
        if op == "pop":
            results = [(v.pop(), model.pop(stacks))]
        elif op == "popn":
            results = [(v.popn(args[0]), model.popn(stacks, args[0]))]
        elif op in ("push", "fork"):
            results = [(v.push(x), model.push(stacks, x)) for x in args]
        elif op == "pushes":
            results = []
            for x in args[0]:
                v, stacks = v.push(x), model.push(stacks, x)
                results.append((v, stacks))
        elif op == "merge":
            other, other_stacks = made[args[0] % len(made)]
            results = [(v.merge(other), model.merge(stacks, other_stacks))]
        elif op == "merge rebuilt":
            _, other_stacks = made[args[0] % len(made)]
            other = Veldra.from_stacks(list(other_stacks.items()))
            results = [(v.merge(other), model.merge(stacks, other_stacks))]
        else:
            results = [(round_of_branches(v, args[0]), model_round(stacks, args[0]))]
        made.extend(results)
        v, stacks = results[-1]
        Entry(v, stacks)
        run = one_run(stacks)
        if run is not None:
            fresh = run_in_one_go(run)
            assert v._dump_structure() == fresh._dump_structure()
            assert v.to_stacks() == fresh.to_stacks()
    # Nothing built later changed an earlier version.
    for v, stacks in made:
        assert_same_stacks(stacks_of(v), stacks)


if __name__ == "__main__":
    # Records the outcomes of the current build: python tests/test_differential.py
    RECORDED_OUTCOMES.write_text(json.dumps([outcome_digest(seed) for seed in range(600)], indent=0) + "\n")
