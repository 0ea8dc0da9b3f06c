"""Behaviour of every operation on small, hand-picked values."""

import math

import pytest

import model
from conftest import RecordingWeight
from invariants import check_invariants
from model import Key, SetWeight, Token, assert_same_stacks, stacks_of
from veldra import Veldra


class Boom(Exception):
    pass


class RaisingJoin(RecordingWeight):
    def join(self, other):
        self.log.append((self, other))
        raise Boom(self.name)


@pytest.fixture
def w(joins):
    """w(name) makes a weight whose joins are recorded in w.log; the result of
    a join is named after the call, e.g. "a.join(b).join(c)", so tests see
    which operand was the receiver. w(name, RaisingJoin) makes one whose
    join fails."""

    def make(name, cls=RecordingWeight):
        return cls(name, joins)

    make.log = joins
    return make


class Hostile:
    """Hashes alike; == between two of them raises, tagged by the left operand."""

    eq_calls = 0

    def __init__(self, tag):
        self.tag = tag

    def __hash__(self):
        return 777

    def __eq__(self, other):
        if isinstance(other, Hostile):
            Hostile.eq_calls += 1
            raise Boom(self.tag)
        return NotImplemented


class Counting:
    """Equal by payload; counts every == call."""

    calls = 0

    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        Counting.calls += 1
        return isinstance(other, Counting) and other.v == self.v

    def __hash__(self):
        return hash(self.v)

    def __repr__(self):
        return f"Counting({self.v})"


class BadBool:
    def __bool__(self):
        raise Boom("bool")


class EqBadBool:
    def __hash__(self):
        return 5

    def __eq__(self, other):
        return BadBool()


def content(v):
    """The represented stacks as {bottom-first tuple: weight}; checks the graph too."""
    assert type(v) is Veldra
    check_invariants(v)
    return stacks_of(v)


def build(w, given):
    """Make a value from [(stack, weight name or None), ...]."""
    return Veldra.from_stacks([(s, None if n is None else w(n)) for s, n in given])


def names(d):
    return {k: (v.name if isinstance(v, RecordingWeight) else v) for k, v in d.items()}


# --------------------------------------------------------------------------
# Construction

def test_from_stack_empty_stack():
    v = Veldra.from_stack([])
    assert v.has_empty_stack() is True
    assert v.max_depth() == 0
    assert not v.is_empty()
    assert v.to_stacks() == [([], None)]


def test_from_stack_keeps_weight_and_objects(w):
    a = w("a")
    items = [Key(1), Key(2), Key(3)]
    v = Veldra.from_stack(items, a)
    assert v.max_depth() == 3
    assert v.top() is items[2]
    ((stack, weight),) = v.to_stacks()
    assert stack == items and all(x is y for x, y in zip(stack, items))
    assert weight is a
    assert w.log == []


@pytest.mark.parametrize("make", [
    lambda: Veldra.from_stacks([]),
    lambda: Veldra.from_unweighted([]),
    lambda: Veldra.from_stacks(iter(())),
    lambda: Veldra.merge_all([]),
    lambda: Veldra.merge_all([Veldra(), Veldra()]),
], ids=["from_stacks", "from_unweighted", "from_stacks-iter", "merge_all", "merge_all-empties"])
def test_constructions_of_nothing_are_empty(make):
    v = make()
    assert v.is_empty() and v.max_depth() == 0 and not v.has_empty_stack()
    assert v.to_stacks() == []
    assert v._dump_structure() == Veldra()._dump_structure()


@pytest.mark.parametrize("given,expected", [
    ([("a", [1]), ("b", [1])], "a.join(b)"),
    ([("a", [1]), ("b", [1]), ("c", [1])], "a.join(b).join(c)"),
    ([("a", [1, 2]), ("x", [3]), ("b", [1, 2])], None),
    ([("a", []), ("b", [])], "a.join(b)"),
], ids=["two", "three", "apart", "empty-stacks"])
def test_from_stacks_joins_equal_stacks(w, given, expected):
    v = Veldra.from_stacks([(s, w(n)) for n, s in given])
    got = names(content(v))
    if expected is not None:
        assert got == {tuple(given[0][1]): expected}
    else:
        # [1, 2] is given twice around another stack; the order of that
        # join is fixed by the pairing of merges: (a.x) first, then b.
        assert got[(3,)] == "x"
        assert got[(1, 2)] == "a.join(b)"


def test_from_stacks_same_weight_object_never_joined(w):
    a = w("a")
    v = Veldra.from_stacks([([1], a), ([1], a), ([2], a)])
    assert content(v) == {(1,): a, (2,): a}
    assert content(v)[(1,)] is a
    assert v.joined_weight() is a
    assert w.log == []


@pytest.mark.parametrize("stacks,expected_type,first", [
    ([[1], [1.0]], int, 1),
    ([[1.0], [1]], float, 1.0),
    ([[True], [1], [1.0]], bool, True),
], ids=["int-first", "float-first", "bool-first"])
def test_first_object_seen_is_kept(stacks, expected_type, first):
    for v in (Veldra.from_unweighted(stacks),
              Veldra.from_stacks([(s, None) for s in stacks])):
        ((stack, weight),) = v.to_stacks()
        assert weight is None
        assert type(stack[0]) is expected_type and stack[0] == first


def test_first_object_seen_is_kept_below_a_split():
    k1, k2 = Key(1), Key(1)
    v = Veldra.from_unweighted([[k1, 2], [k2, 3]])
    for stack, _ in v.to_stacks():
        assert stack[0] is k1


def test_bytes_stacks():
    assert content(Veldra.from_unweighted([b"ab"])) == {(97, 98): None}
    assert content(Veldra.from_stacks([(b"", None), (b"a", None)])) == {(): None, (97,): None}


@pytest.mark.parametrize("n", [8, 9, 10, 40])
def test_many_children_at_one_position(n, w):
    # Up to 8 children a trie position scans a list; the 9th turns it into a map.
    stacks = [[0, i] for i in range(n)]
    extra = [[0, float(n // 2)], [0, 0], []]
    v = Veldra.from_unweighted(stacks + extra)
    got = content(v)
    assert got == {**{(0, i): None for i in range(n)}, (): None}
    for stack in got:
        if stack:
            assert type(stack[1]) is int
    assert v.tops() == set(range(n))
    weighted = Veldra.from_stacks([(s, w(f"s{s[1]}")) for s in stacks]
                                  + [([0, n // 2], w("again")), ([0, float(n - 1)], w("last"))])
    got = names(content(weighted))
    assert got[(0, n // 2)] == f"s{n // 2}.join(again)"
    assert got[(0, n - 1)] == f"s{n - 1}.join(last)"
    assert len(got) == n


def test_runs_of_every_length_built_together():
    # The runs of one construction share value vectors of a bounded size (64
    # values); runs on both sides of the bound, longer than it, and many short
    # ones must each read back as given, also after pushing onto them, popping
    # through them and merging them.
    lengths = [1, 2, 62, 63, 64, 65, 127, 128, 129, 300, 3, 1]
    stacks = []
    for i, length in enumerate(lengths):
        bottom = list(range(1000 + i, 1000 + i + length))
        stacks += [bottom, bottom + [i, "top"], bottom + [i, "other", "top"]]
    entries = [(stack, SetWeight({k})) for k, stack in enumerate(stacks)]
    built = [
        (Veldra.from_unweighted(stacks), model.from_unweighted(stacks)),
        (Veldra.from_stacks(entries), model.from_stacks(entries)),
    ]
    for v, expected in built:
        assert_same_stacks(stacks_of(v), expected)
        assert_same_stacks(stacks_of(v.push("new").push("newer")),
                           model.push(model.push(expected, "new"), "newer"))
        assert_same_stacks(stacks_of(v.pop().push("back")), model.push(model.pop(expected), "back"))
        for count in (2, 64, 70):
            assert_same_stacks(stacks_of(v.popn(count)), model.popn(expected, count))
    unweighted, expected = built[0]
    again = Veldra.from_unweighted(stacks[::-1])
    assert_same_stacks(stacks_of(unweighted.merge(again.pop())),
                       model.merge(expected, model.pop(model.from_unweighted(stacks))))


def test_generators_accepted():
    pairs = [([1, 2], None), ([1, 3], None)]
    assert content(Veldra.from_stacks(x for x in pairs)) == {(1, 2): None, (1, 3): None}
    assert content(Veldra.from_unweighted(iter([[1], [2]]))) == {(1,): None, (2,): None}


def test_with_stack(w):
    x, y, z = w("x"), w("y"), w("z")
    v = Veldra.from_stacks([([1], x), ([2, 3], y)])
    before = content(v)
    same = v.with_stack([1], x)
    joined = v.with_stack([1], z)
    added = v.with_stack([4], z)
    assert content(v) == before
    assert names(content(same)) == {(1,): "x", (2, 3): "y"}
    assert w.log.calls() == [("x", "z")]
    assert names(content(joined)) == {(1,): "x.join(z)", (2, 3): "y"}
    assert names(content(added)) == {(1,): "x", (2, 3): "y", (4,): "z"}
    assert content(Veldra().with_stack([5], z)) == {(5,): z}
    assert content(v.with_stack([])) == {**before, (): None}


@pytest.mark.parametrize("factory", [Veldra.from_unweighted,
                                     lambda ss: Veldra.from_stacks([(s, None) for s in ss])],
                         ids=["from_unweighted", "from_stacks"])
def test_equal_stacks_cost_no_join_and_one_path(factory):
    v = factory([[1, 2], [1, 2], [1, 2]])
    assert content(v) == {(1, 2): None}
    assert v._dump_structure()["nodes"][0]["paths"] == 1


def test_trie_comparison_failure_raises_first_and_completes():
    a, b, c = Hostile("A"), Hostile("B"), Hostile("C")
    Hostile.eq_calls = 0
    # list form: the stored key is the left operand of ==
    with pytest.raises(Boom, match="^A$"):
        Veldra.from_unweighted([[0, a], [0, b], [0, c]])
    # comparisons go on after the first failure: c meets both a and b
    assert Hostile.eq_calls >= 3
    with pytest.raises(Boom, match="^A$"):
        Veldra.from_stacks([([0, a], None), ([0, b], None)])
    # the same object at that position is matched by identity
    assert content(Veldra.from_unweighted([[0, a], [0, a]])) == {(0, a): None}


def test_trie_map_form_puts_new_value_left():
    a, b = Hostile("A"), Hostile("B")
    stacks = [[i] for i in range(9)] + [[a], [b]]
    with pytest.raises(Boom, match="^B$"):
        Veldra.from_unweighted(stacks)


# --------------------------------------------------------------------------
# to_stacks

def test_to_stacks_max_stacks_boundary():
    v = Veldra.from_unweighted([[i] for i in range(5)] + [[]])
    assert len(v.to_stacks(6)) == 6
    with pytest.raises(OverflowError) as e:
        v.to_stacks(5)
    assert str(e.value) == "the GSS contains more than 5 distinct stacks; increase max_stacks"


@pytest.mark.parametrize("make,count", [
    (lambda: Veldra.from_stack([]), 1),
    (lambda: Veldra.from_stack([1, 2]), 1),
    (lambda: Veldra.from_stack([1, 2]).push(3).pop(), 1),
    (lambda: Veldra.from_unweighted([[1], [2]]), 2),
], ids=["only-empty-stack", "single-path", "single-path-pushed", "two-paths"])
def test_to_stacks_zero_on_non_empty(make, count):
    with pytest.raises(OverflowError) as e:
        make().to_stacks(0)
    assert str(e.value) == "the GSS contains more than 0 distinct stacks; increase max_stacks"
    assert len(make().to_stacks(count)) == count
    assert make().to_stacks(1 << 40) == make().to_stacks(count)


def test_to_stacks_empty_value_any_limit():
    assert Veldra().to_stacks(0) == []
    assert Veldra.from_stack([1]).pop().pop().to_stacks(0) == []


def test_to_stacks_default_limit_is_4096():
    ok = Veldra.from_unweighted([[i] for i in range(4096)])
    assert len(ok.to_stacks()) == 4096
    over = ok.with_stack([4096])
    with pytest.raises(OverflowError, match="^the GSS contains more than 4096 distinct stacks; "
                                            "increase max_stacks$"):
        over.to_stacks()
    assert len(over.to_stacks(4097)) == 4097


def test_to_stacks_counts_distinct_stacks_not_paths():
    # Both sides hold [1, 9] under the top 9 through different nodes: the
    # union keeps both, so four paths stand for three stacks.
    left = Veldra.from_unweighted([[1, 9], [2, 8]])
    right = Veldra.from_unweighted([[1, 9], [3, 7]])
    v = left.merge(right)
    assert v._dump_structure()["nodes"][0]["paths"] == 4
    assert content(v) == {(1, 9): None, (2, 8): None, (3, 7): None}
    assert len(v.to_stacks(3)) == 3
    with pytest.raises(OverflowError):
        v.to_stacks(2)


def test_to_stacks_returns_fresh_lists_of_stored_objects():
    k = Key(1)
    v = Veldra.from_stack([k, 2])
    first, second = v.to_stacks(), v.to_stacks()
    assert first == second
    assert first[0][0] is not second[0][0]
    assert first[0][0][0] is k
    first[0][0].append("junk")
    assert v.to_stacks() == [([k, 2], None)]
    assert type(first[0]) is tuple and len(first[0]) == 2


def test_to_stacks_after_push():
    v = Veldra.from_stack([1, 2, 3])
    assert v.to_stacks() == [([1, 2, 3], None)]
    assert v.push(4).to_stacks() == [([1, 2, 3, 4], None)]


# --------------------------------------------------------------------------
# push / pop / popn / top / tops / has_empty_stack

A, B, C, D, X, Y = "a", "b", "c", "d", "x", "y"

PUSH_POP_CASES = [
    # (name, stacks [(stack, weight name)], operation, expected {stack: weight name})
    ("push-empty-gss", [], lambda v: v.push(X), {}),
    ("push-empty-stack", [([], "w")], lambda v: v.push(X), {(X,): "w"}),
    ("push-many", [([A], "1"), ([], "2"), ([B, C], "3")], lambda v: v.push(X),
     {(A, X): "1", (X,): "2", (B, C, X): "3"}),
    ("push-twice", [([A], "1"), ([B], "2")], lambda v: v.push(X).push(Y),
     {(A, X, Y): "1", (B, X, Y): "2"}),
    ("pop-only-empty", [([], "w")], lambda v: v.pop(), {}),
    ("pop-empty-gss", [], lambda v: v.pop(), {}),
    ("pop-different-bottoms", [([A, B], "1"), ([C, B], "2")], lambda v: v.pop(),
     {(A,): "1", (C,): "2"}),
    ("pop-drops-empty", [([A, B], "1"), ([], "2")], lambda v: v.pop(), {(A,): "1"}),
    ("pop-to-empty-stack", [([A], "1"), ([B, C], "2")], lambda v: v.pop(), {(): "1", (B,): "2"}),
    ("popn-0", [([A, B], "1"), ([], "2")], lambda v: v.popn(0), {(A, B): "1", (): "2"}),
    ("popn-2", [([A, B, C], "1"), ([D], "2")], lambda v: v.popn(2), {(A,): "1"}),
    ("popn-depth", [([A, B, C], "1"), ([D], "2")], lambda v: v.popn(3), {(): "1"}),
    ("popn-beyond", [([A, B, C], "1"), ([D], "2")], lambda v: v.popn(4), {}),
    ("popn-huge", [([A, B, C], "1")], lambda v: v.popn(2 ** 63 - 1), {}),
    ("pop-pop-equals-popn", [([A, B, C], "1"), ([D, C], "2"), ([X], "3")],
     lambda v: v.pop().pop(), {(A,): "1", (): "2"}),
    ("push-pop-roundtrip", [([A, B], "1"), ([], "2")], lambda v: v.push(X).pop(),
     {(A, B): "1", (): "2"}),
]


@pytest.mark.parametrize("name,given,op,expected", PUSH_POP_CASES,
                         ids=[c[0] for c in PUSH_POP_CASES])
def test_push_pop(w, name, given, op, expected):
    v = build(w, given)
    before = content(v)
    result = op(v)
    assert names(content(result)) == expected
    assert content(v) == before
    assert result.max_depth() == max((len(s) for s in expected), default=0)
    assert result.is_empty() is (not expected)
    assert result.has_empty_stack() is (() in expected)
    assert w.log == []


def test_pop_joins_stacks_that_meet(w):
    v = build(w, [([A, B], "1"), ([A, C], "2")])
    got = names(content(v.pop()))
    assert got in ({(A,): "1.join(2)"}, {(A,): "2.join(1)"})
    assert len(w.log) == 1


def test_push_unhashable_on_empty_gss_still_refused():
    with pytest.raises(TypeError, match="^stack values must be hashable$"):
        Veldra().push([])


def test_push_onto_weighted_run_then_pop_back(w):
    # a weighted Segment root (common top run of two weighted stacks)
    v = build(w, [([1, 2, 3, 4], "p"), ([9, 3, 4], "q")])
    pushed = v.push(5).push(6)
    assert names(content(pushed)) == {(1, 2, 3, 4, 5, 6): "p", (9, 3, 4, 5, 6): "q"}
    assert names(content(pushed.popn(3))) == {(1, 2, 3): "p", (9, 3): "q"}
    assert names(content(pushed.popn(4))) == {(1, 2): "p", (9,): "q"}
    assert names(content(pushed.popn(5))) == {(1,): "p", (): "q"}
    assert w.log == []


TOP_ERRORS = [
    ("empty-gss", []),
    ("two-tops", [([A], "1"), ([B], "2")]),
    ("top-and-empty-stack", [([X], "1"), ([], "2")]),
    ("only-empty-stack", [([], "1")]),
    ("unweighted-two-tops", "unweighted"),
]


@pytest.mark.parametrize("name,given", TOP_ERRORS, ids=[c[0] for c in TOP_ERRORS])
def test_top_without_one_exclusive_top(w, name, given):
    v = Veldra.from_unweighted([[A], [B], []]) if given == "unweighted" else build(w, given)
    with pytest.raises(ValueError) as e:
        v.top()
    assert str(e.value) == "the GSS does not have one exclusive top value"


@pytest.mark.parametrize("make", [
    lambda w, x: build(w, [([A, x], "1"), ([B, x], "2")]),
    lambda w, x: Veldra.from_unweighted([[A, x], [B, x]]),
    lambda w, x: Veldra.from_stack([A, x]),
    lambda w, x: build(w, [([1, 2, x], "p"), ([9, 2, x], "q")]),
    lambda w, x: build(w, [([A, x], "1"), ([B, Key(7)], "2")]).retain_top(x),
], ids=["weighted-branch", "unweighted", "single", "weighted-run", "after-retain"])
def test_top_returns_stored_object(w, make):
    x = Key(7)
    v = make(w, x)
    assert v.top() is x


def test_tops(w):
    assert Veldra().tops() == set()
    assert Veldra.from_stack([]).tops() == set()
    v = build(w, [([A, X], "1"), ([B, Y], "2"), ([X], "3")])
    assert v.tops() == {X, Y}
    assert type(v.tops()) is set
    assert Veldra.from_unweighted([[A, X], [B, Y], [X], []]).tops() == {X, Y}
    assert Veldra.from_stack([1, 2]).tops() == {2}
    k = Key(1)
    (only,) = Veldra.from_unweighted([[k], [Key(1)]]).tops()
    assert only is k


@pytest.mark.parametrize("make,expected", [
    (lambda: Veldra(), False),
    (lambda: Veldra.from_stack([]), True),
    (lambda: Veldra.from_stack([1]), False),
    (lambda: Veldra.from_unweighted([[1], []]), True),
    (lambda: Veldra.from_unweighted([[1], [2]]), False),
    (lambda: Veldra.from_stack([1]).pop(), True),
    (lambda: Veldra.from_stack([]).push(1), False),
], ids=["empty-gss", "empty-stack", "one", "unweighted-with-empty", "unweighted-without",
        "popped-to-empty", "pushed-onto-empty"])
def test_has_empty_stack(make, expected):
    assert make().has_empty_stack() is expected


def test_has_empty_stack_weighted(w):
    assert build(w, [([1], "a"), ([], "b")]).has_empty_stack() is True
    assert build(w, [([1], "a"), ([2], "b")]).has_empty_stack() is False


# --------------------------------------------------------------------------
# retain_top / retain_empty / pop_top / pop_branches

FILTER_BASE = [([A, X], "1"), ([B, Y], "2"), ([], "3")]

FILTER_CASES = [
    ("retain_top-empty-gss", [], lambda v: v.retain_top(X), {}),
    ("retain_top-only-empty", [([], "1")], lambda v: v.retain_top(X), {}),
    ("retain_top-no-match", FILTER_BASE, lambda v: v.retain_top("zz"), {}),
    ("retain_top-match", FILTER_BASE, lambda v: v.retain_top(X), {(A, X): "1"}),
    ("retain_top-run", [([1, 2, X], "p"), ([9, 2, X], "q")], lambda v: v.retain_top(X),
     {(1, 2, X): "p", (9, 2, X): "q"}),
    ("retain_top-run-no-match", [([1, 2, X], "p"), ([9, 2, X], "q")],
     lambda v: v.retain_top(2), {}),
    ("retain_empty-without", [([A], "1"), ([B], "2")], lambda v: v.retain_empty(), {}),
    ("retain_empty-with", [([A], "1"), ([], "2")], lambda v: v.retain_empty(), {(): "2"}),
    ("retain_empty-run", [([1, 2, X], "p"), ([9, 2, X], "q")], lambda v: v.retain_empty(), {}),
    ("retain_empty-empty-gss", [], lambda v: v.retain_empty(), {}),
    ("pop_top-match", FILTER_BASE, lambda v: v.pop_top(X), {(A,): "1"}),
    ("pop_top-no-match", FILTER_BASE, lambda v: v.pop_top("zz"), {}),
    ("pop_top-single", [([X], "1")], lambda v: v.pop_top(X), {(): "1"}),
    ("pop_top-single-no-match", [([X], "1")], lambda v: v.pop_top(Y), {}),
    ("pop_top-run", [([1, 2, X], "p"), ([9, 2, X], "q")], lambda v: v.pop_top(X),
     {(1, 2): "p", (9, 2): "q"}),
    ("pop_top-empty-gss", [], lambda v: v.pop_top(X), {}),
]


@pytest.mark.parametrize("name,given,op,expected", FILTER_CASES, ids=[c[0] for c in FILTER_CASES])
def test_filters(w, name, given, op, expected):
    v = build(w, given)
    before = content(v)
    result = op(v)
    assert names(content(result)) == expected
    assert result.has_empty_stack() is (() in expected)
    assert result.is_empty() is (not expected)
    assert content(v) == before
    assert w.log == []


UNWEIGHTED_FILTER_CASES = [
    ("retain_top", lambda v: v.retain_top(X), {(A, X): None, (C, X): None}),
    ("retain_top-miss", lambda v: v.retain_top("zz"), {}),
    ("retain_empty", lambda v: v.retain_empty(), {(): None}),
    ("pop_top", lambda v: v.pop_top(X), {(A,): None, (C,): None}),
    ("pop_top-miss", lambda v: v.pop_top("zz"), {}),
]


@pytest.mark.parametrize("name,op,expected", UNWEIGHTED_FILTER_CASES,
                         ids=[c[0] for c in UNWEIGHTED_FILTER_CASES])
def test_filters_unweighted(name, op, expected):
    v = Veldra.from_unweighted([[A, X], [B, Y], [C, X], []])
    assert content(op(v)) == expected
    single = Veldra.from_unweighted([[A, X]])
    assert content(single.retain_empty()) == {}
    assert content(single.pop_top(X)) == {(A,): None}
    assert content(single.retain_top(X)) == {(A, X): None}


def test_pop_top_equals_retain_then_pop(w):
    values = [
        build(w, FILTER_BASE),
        build(w, [([1, 2, X], "p"), ([9, 2, X], "q")]),
        Veldra.from_unweighted([[A, X], [B, Y], [C, X], []]),
        Veldra.from_stack([A, X]),
        Veldra.from_stack([]),
        Veldra(),
    ]
    for v in values:
        for t in (X, Y, A, "zz"):
            assert names(content(v.pop_top(t))) == names(content(v.retain_top(t).pop()))


RETAIN_IDENTITY = [
    # (name, builder given (w, x_stored), whether the argument object becomes the top)
    ("weighted-branch", lambda w, x: build(w, [([A, x], "1"), ([B, Y], "2")]), True),
    ("weighted-branch-with-empty", lambda w, x: build(w, [([A, x], "1"), ([], "2")]), True),
    ("unweighted-branch", lambda w, x: Veldra.from_unweighted([[A, x], [B, Y]]), True),
    ("unweighted-branch-with-empty", lambda w, x: Veldra.from_unweighted([[A, x], []]), True),
    ("unweighted-segment", lambda w, x: Veldra.from_stack([A, x]), False),
    ("weighted-segment", lambda w, x: build(w, [([1, 2, x], "p"), ([9, 2, x], "q")]), False),
]


@pytest.mark.parametrize("name,make,argument_kept", RETAIN_IDENTITY,
                         ids=[c[0] for c in RETAIN_IDENTITY])
def test_retain_top_which_object_is_stored(w, name, make, argument_kept):
    stored, argument = Key(5), Key(5)
    v = make(w, stored)
    kept = v.retain_top(argument)
    assert kept.top() is (argument if argument_kept else stored)
    ((top, _),) = kept.pop_branches()
    assert top is kept.top()
    for stack, _ in kept.to_stacks():
        assert stack[-1] is kept.top()
    # the receiver still holds its own object
    assert all(s[-1] is stored for s, _ in v.to_stacks() if s and s[-1] == stored)


def test_pop_branches(w):
    assert Veldra().pop_branches() == []
    assert Veldra.from_stack([]).pop_branches() == []
    x, y = Key("x"), Key("y")
    v = build(w, [([A, x], "1"), ([B, y], "2"), ([], "3"), ([C, x], "4")])
    pairs = v.pop_branches()
    assert type(pairs) is list
    assert all(type(p) is tuple and len(p) == 2 and type(p[1]) is Veldra for p in pairs)
    got = {top: names(content(rest)) for top, rest in pairs}
    assert got == {x: {(A,): "1", (C,): "4"}, y: {(B,): "2"}}
    tops = [top for top, _ in pairs]
    assert any(t is x for t in tops) and any(t is y for t in tops)
    assert w.log == []


@pytest.mark.parametrize("make,expected", [
    (lambda: Veldra.from_stack([1, 2, 3]), {3: {(1, 2): None}}),
    (lambda: Veldra.from_unweighted([[1, 2], [3, 2], [4]]), {2: {(1,): None, (3,): None},
                                                             4: {(): None}}),
    (lambda: Veldra.from_unweighted([[1, 2], []]), {2: {(1,): None}}),
], ids=["single", "unweighted", "unweighted-with-empty"])
def test_pop_branches_shapes(make, expected):
    got = {top: content(rest) for top, rest in make().pop_branches()}
    assert got == expected


def test_pop_branches_weighted_run(w):
    v = build(w, [([1, 2, 3], "p"), ([9, 2, 3], "q")])
    ((top, rest),) = v.pop_branches()
    assert top == 3
    assert names(content(rest)) == {(1, 2): "p", (9, 2): "q"}


# --------------------------------------------------------------------------
# joined_weight / empty_weight

def test_joined_weight(w):
    assert Veldra.from_unweighted([[1], [2, 3], []]).joined_weight() is None
    with pytest.raises(ValueError) as e:
        Veldra().joined_weight()
    assert str(e.value) == "the GSS is empty"
    a = w("a")
    assert Veldra.from_stack([1], a).joined_weight() is a
    assert Veldra.from_stack([], a).joined_weight() is a
    assert w.log == []
    two = build(w, [([1], "p"), ([2], "q")])
    assert two.joined_weight().name in ("p.join(q)", "q.join(p)")
    three = build(w, [([1], "p"), ([2], "q"), ([], "r")])
    # r (the empty stack's weight) is folded before the branches below it
    assert three.joined_weight().name in ("r.join(p).join(q)", "r.join(q).join(p)")


def test_joined_weight_visits_shared_nodes_once(w):
    a = w("a")
    v = Veldra.from_stacks([([1, 2], a), ([3, 2], a), ([4], a)]).push(5).push(6)
    assert v.joined_weight() is a
    assert w.log == []


def test_joined_weight_with_none_and_object(w):
    a = w("a")
    v = Veldra.from_stacks([([1], None), ([2], a)])
    # The fold order is the edge order, which is not promised: None.join(a)
    # fails with AttributeError, a.join(None) works.
    try:
        joined = v.joined_weight()
    except AttributeError:
        assert w.log == []
    else:
        assert joined.name == "a.join(None)"
        assert w.log.calls() == [("a", "None")]


def test_empty_weight(w):
    with pytest.raises(ValueError) as e:
        Veldra.from_stack([1]).empty_weight()
    assert str(e.value) == "the GSS has no empty-stack alternative"
    with pytest.raises(ValueError, match="^the GSS has no empty-stack alternative$"):
        Veldra().empty_weight()
    a = w("a")
    assert Veldra.from_stack([], a).empty_weight() is a
    assert build(w, [([1], "p"), ([], "q")]).empty_weight().name == "q"
    assert Veldra.from_unweighted([[1], []]).empty_weight() is None
    assert w.log == []
    assert build(w, [([], "p"), ([1], "x"), ([], "q")]).empty_weight().name == "p.join(q)"


def test_joined_weight_join_failure_is_raised(w):
    p = w("p", RaisingJoin)
    # the empty stack's weight is folded first, so p is the receiver
    v = Veldra.from_stacks([([], p), ([1], w("q"))])
    assert w.log == []
    with pytest.raises(Boom, match="^p$"):
        v.joined_weight()
    # the failure of a join while merging is raised by the merge
    with pytest.raises(Boom, match="^p$"):
        v.merge(Veldra.from_stack([], w("r")))


def test_join_failure_stops_later_joins(w):
    a = w("a", RaisingJoin)
    with pytest.raises(Boom, match="^a$"):
        Veldra.from_stacks([([1], a), ([1], w("b")), ([1], w("c"))])
    assert w.log.calls() == [("a", "b")]


@pytest.mark.parametrize("left_none", [True, False])
def test_merge_none_with_weight(w, left_none):
    a = w("a")
    left, right = (None, a) if left_none else (a, None)
    if left_none:
        with pytest.raises(AttributeError):
            Veldra.from_stack([1], left).merge(Veldra.from_stack([1], right))
    else:
        got = Veldra.from_stack([1], left).merge(Veldra.from_stack([1], right))
        assert names(content(got)) == {(1,): "a.join(None)"}
        assert w.log.calls() == [("a", "None")]


# --------------------------------------------------------------------------
# Merging

def test_merge_self_and_empty_share_the_graph():
    Counting.calls = 0
    v = Veldra.from_unweighted([[Counting(1), Counting(2)], [Counting(3)]])
    dump = v._dump_structure()
    Counting.calls = 0
    for result in (v.merge(v), v.merge(Veldra()), Veldra().merge(v), Veldra.merge_all([v]),
                   Veldra.merge_all([Veldra(), v, Veldra()])):
        assert result is not v
        assert result._dump_structure() == dump
    assert Counting.calls == 0


def test_merge_five_pairing(w):
    vals = [Veldra.from_stack([1], w(n)) for n in "ABCDE"]
    got = Veldra.merge_all(vals)
    assert names(content(got)) == {(1,): "A.join(B).join(C.join(D)).join(E)"}


def test_merge_same_weight_object_or_none_no_join(w):
    a = w("a")
    v = Veldra.from_stack([1, 2], a).merge(Veldra.from_stack([1, 2], a))
    assert content(v) == {(1, 2): a}
    u = Veldra.from_unweighted([[1], [2]]).merge(Veldra.from_unweighted([[2], [3]]))
    assert content(u) == {(1,): None, (2,): None, (3,): None}
    assert w.log == []


def test_merge_equality_failure_raises(w):
    Hostile.eq_calls = 0
    a, b = Hostile("A"), Hostile("B")
    with pytest.raises(Boom, match="^A$"):
        Veldra.from_stack([a]).merge(Veldra.from_stack([b]))
    with pytest.raises(Boom, match="^B$"):
        Veldra.from_stack([b], w("p")).merge(Veldra.from_stack([a], w("q")))
    with pytest.raises(Boom, match="^bool$"):
        Veldra.from_stack([EqBadBool()]).merge(Veldra.from_stack([EqBadBool()]))
    Hostile.eq_calls = 0
    same = Veldra.from_stack([a]).merge(Veldra.from_stack([a]))
    assert Hostile.eq_calls == 0
    assert content(same) == {(a,): None}


# --------------------------------------------------------------------------
# Special values

def test_nan_values():
    n, m = float("nan"), float("nan")
    assert content(Veldra.from_unweighted([[n], [n]])) == {(n,): None}
    assert len(Veldra.from_unweighted([[n], [m]]).to_stacks()) == 2
    assert len(Veldra.from_stack([n]).merge(Veldra.from_stack([n])).to_stacks()) == 1
    assert len(Veldra.from_stack([n]).merge(Veldra.from_stack([m])).to_stacks()) == 2
    assert Veldra.from_stack([n]).retain_top(n).top() is n
    assert Veldra.from_stack([n]).retain_top(m).is_empty()
    assert Veldra.from_stack([n]).pop_top(m).is_empty()
    assert len(Veldra.from_unweighted([[n], [m]]).tops()) == 2
    assert math.isnan(Veldra.from_stack([1, n]).top())


def test_one_true_and_float_one_are_one_value():
    v = Veldra.from_unweighted([[1], [1.0], [True]])
    assert v.to_stacks() == [([1], None)]
    (stack, _), = v.to_stacks()
    assert type(stack[0]) is int
    assert v.tops() == {1}
    assert content(v.retain_top(True)) == {(1,): None}
    assert content(v.pop_top(1.0)) == {(): None}
    m = Veldra.from_stack([2, 1]).merge(Veldra.from_stack([2, True]))
    (stack, _), = m.to_stacks()
    assert type(stack[1]) is int
    assert Veldra.from_unweighted([[1, 5], [True, 5]]).to_stacks() == [([1, 5], None)]


# --------------------------------------------------------------------------
# Weighted runs shared between versions: pushed after a pop, pushed twice from
# one value, pushed far, popped deep, merged. Every version must look exactly
# like the same run built in one go, and no version may change another.

def run_in_one_go(w, run):
    """The stacks [0, *run] (weight p) and [5, *run] (weight q), bottom first,
    made at once: a weighted run over a branch of the two bottoms."""
    return Veldra.from_stacks([([0, *run], w("p")), ([5, *run], w("q"))])


def pop_then_push(v):
    made = []
    for i in range(100):
        v = v.pop().push(i)
        made.append((v, [1, 2, i]))
    return made


def forks(v):
    popped = v.pop()
    return ([(v.push(x), [1, 2, 3, x]) for x in (7, 8, 9)]
            + [(popped.push(x), [1, 2, x]) for x in (7, 8, 9)])


def push_far_after_a_pop(v):
    # Far past the room any one push makes: every size of vector the pushes use.
    made = []
    v = v.pop()
    for i in range(300):
        v = v.push(i)
        made.append((v, [1, 2, *range(i + 1)]))
    return made


def fork_at_every_value(v):
    # Every value of the run ends up alone in its vector, the forks' values
    # in front of them; then the run is popped to every depth.
    for i in range(60):
        v.push(-1)
        v = v.push(i)
    run = [1, 2, 3, *range(60)]
    return [(v.popn(k), run[: len(run) - k]) for k in range(len(run) + 1)]


def push_back_what_was_popped(v):
    made = []
    for i in range(50):
        v = v.push(i).pop().push(i)
        made.append((v, [1, 2, 3, *range(i + 1)]))
    return made


def branch_rounds(v):
    # A round of a GLR-style driver: split by top value, push the top back
    # and one more value, merge.
    made = []
    run = [1, 2, 3]
    for i in range(40):
        v = Veldra.merge_all([rest.push(top).push(i) for top, rest in v.pop_branches()])
        run.append(i)
        made.append((v, list(run)))
    return made


RUN_PROGRAMS = [pop_then_push, forks, push_far_after_a_pop, fork_at_every_value, push_back_what_was_popped,
                branch_rounds]


@pytest.mark.parametrize("program", RUN_PROGRAMS, ids=[p.__name__ for p in RUN_PROGRAMS])
def test_weighted_run_versions_look_built_in_one_go(w, program):
    made = program(run_in_one_go(w, [1, 2, 3]))
    expected = [(run_in_one_go(w, run), run) for _, run in made]
    for (v, run), (fresh, _) in zip(made, expected):
        check_invariants(v)
        assert v._dump_structure() == fresh._dump_structure(), run
        assert v.to_stacks() == fresh.to_stacks()
        assert repr(v) == repr(fresh)
        if run:
            top = run[-1]
            assert v.top() == top and v.tops() == {top}
            assert v.pop_top(top)._dump_structure() == fresh.pop_top(top)._dump_structure()
            assert v.retain_top(top)._dump_structure() == fresh.retain_top(top)._dump_structure()
    # Built later, no version changed an earlier one.
    for (v, run), (fresh, _) in zip(made, expected):
        assert v._dump_structure() == fresh._dump_structure(), run
    assert w.log == []


class Noted:
    """Equal by payload; every == call is noted as (left tag, right tag)."""

    def __init__(self, v, tag, log):
        self.v, self.tag, self.log = v, tag, log

    def __eq__(self, other):
        self.log.append((self.tag, getattr(other, "tag", other)))
        return isinstance(other, Noted) and other.v == self.v

    def __hash__(self):
        return hash(self.v)


def test_merge_copies_the_common_top_of_a_shared_run_and_nothing_below(w):
    eq_log = []
    mine = {v: Noted(v, f"a{v}", eq_log) for v in (2, 11, 12, 13)}
    theirs = {v: Noted(v, f"b{v}", eq_log) for v in (2, 10, 11, 12, 13, 99)}
    # The stacks part above 13, so the construction cuts the first one into the
    # runs 10, 11, 12 | 13, 2, 0 (top first); without its top, the merge meets
    # the run 11, 12 first.
    other = Veldra.from_stacks([([0, *(theirs[v] for v in (2, 13, 12, 11, 10))], w("b")),
                                ([0, *(theirs[v] for v in (2, 13, 99))], w("c"))]).pop_top(theirs[10])
    # The run 11 | 12 | 13, 2 of three vectors, each push after a pop.
    a, b, c, d = (mine[v] for v in (2, 13, 12, 11))
    shared = run_in_one_go(w, [a]).push(b).push(c).pop().push(c).push(d).pop().push(d)
    fresh = run_in_one_go(w, [a, b, c, d])
    eq_log.clear()

    merged = shared.merge(other)
    calls, joins = list(eq_log), w.log.calls()
    eq_log.clear()
    w.log.clear()
    expected = fresh.merge(other)
    assert calls and eq_log == calls
    assert w.log.calls() == joins == [("p", "b")]
    assert merged._dump_structure() == expected._dump_structure()
    assert merged.to_stacks() == expected.to_stacks()
    # One run on top, of the left operand's objects.
    root = check_invariants(merged)["nodes"][0]
    assert [x.tag for x in root["values_top_first"]] == ["a11", "a12", "a13", "a2"]


# --------------------------------------------------------------------------
# Persistence

SAMPLES = [
    ("new", lambda w: Veldra()),
    ("empty-stack", lambda w: Veldra.from_stack([], w("e"))),
    ("single", lambda w: Veldra.from_stack([1, 2, 3])),
    ("weighted", lambda w: build(w, [([1, 2], "p"), ([3, 2], "q"), ([], "r")])),
    ("weighted-run", lambda w: build(w, [([1, 2, 3, 4], "p"), ([9, 3, 4], "q")])),
    ("unweighted", lambda w: Veldra.from_unweighted([[1, 2], [1, 3], [], [4]])),
]

OPERATIONS = [
    ("push", lambda v, w: v.push(7)),
    ("pop", lambda v, w: v.pop()),
    ("popn-0", lambda v, w: v.popn(0)),
    ("popn-2", lambda v, w: v.popn(2)),
    ("retain_top", lambda v, w: v.retain_top(2)),
    ("retain_top-4", lambda v, w: v.retain_top(4)),
    ("retain_empty", lambda v, w: v.retain_empty()),
    ("pop_top", lambda v, w: v.pop_top(2)),
    ("with_stack", lambda v, w: v.with_stack([3, 2], w("n"))),
    ("merge-self", lambda v, w: v.merge(v)),
    ("merge-empty", lambda v, w: v.merge(Veldra())),
    ("merge-other", lambda v, w: v.merge(Veldra.from_stack([3, 2], w("o")))),
    ("merge_all", lambda v, w: Veldra.merge_all([v])),
    ("pop_branches", lambda v, w: [rest for _, rest in v.pop_branches()]),
]


@pytest.mark.parametrize("sample,make", SAMPLES, ids=[s[0] for s in SAMPLES])
@pytest.mark.parametrize("op_name,op", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_receiver_never_changes(w, sample, make, op_name, op):
    v = make(w)
    dump, stacks, text = v._dump_structure(), v.to_stacks(), repr(v)
    results = op(v, w)
    for result in results if isinstance(results, list) else [results]:
        assert type(result) is Veldra
        assert result is not v
        check_invariants(result)
    assert v._dump_structure() == dump
    assert v.to_stacks() == stacks
    assert repr(v) == text
    check_invariants(v)


@pytest.mark.parametrize("op", [
    lambda v: v.popn(0),
    lambda v: v.retain_top(3),
    lambda v: v.merge(Veldra()),
    lambda v: Veldra.merge_all([v]),
], ids=["popn-0", "retain_top-segment", "merge-empty", "merge_all-one"])
def test_unchanged_results_are_new_objects_sharing_the_graph(op):
    v = Veldra.from_stack([1, 2, 3])
    result = op(v)
    assert result is not v
    assert result._dump_structure() == v._dump_structure()


def test_push_on_empty_gss_is_new_object():
    e = Veldra()
    assert e.push(1) is not e
    assert e.push(1).is_empty()
    assert e.pop() is not e


# --------------------------------------------------------------------------
# References

def _gen_then_fail(items):
    yield from items
    raise Boom("generator")


LEAK_CASES = [
    ("from_stack", lambda k, a, b: Veldra.from_stack([k, k], a)),
    ("from_stacks", lambda k, a, b: Veldra.from_stacks([([k], a), ([k], b), ([1, k], None)])),
    ("from_unweighted", lambda k, a, b: Veldra.from_unweighted([[k, 1], [k, 2], [k]] * 5)),
    ("push-pop", lambda k, a, b: Veldra.from_stacks([([1], a), ([2], b)]).push(k).pop().push(k)
     .popn(2)),
    ("merge", lambda k, a, b: Veldra.from_stack([1, k], a).merge(Veldra.from_stack([2, k], b))
     .merge(Veldra.from_stack([1, k], b))),
    ("shared-weighted-run", lambda k, a, b: [
        v.push(k).pop().push(k).push(k) for v in [Veldra.from_stacks([([1, k], a), ([2, k], b)])] * 3]),
    ("merge_all", lambda k, a, b: Veldra.merge_all([Veldra.from_stack([k], a),
                                                    Veldra.from_stack([k], b),
                                                    Veldra.from_stack([k, k])])),
    ("to_stacks", lambda k, a, b: Veldra.from_stacks([([k], a), ([2, k], b)]).to_stacks()),
    ("tops", lambda k, a, b: Veldra.from_unweighted([[k], [1]]).tops()),
    ("top", lambda k, a, b: Veldra.from_stack([1, k], a).top()),
    ("pop_branches", lambda k, a, b: Veldra.from_stacks([([k, 1], a), ([k], b)]).pop_branches()),
    ("retain_pop_top", lambda k, a, b: Veldra.from_stacks([([k, 1], a), ([k], b)])
     .retain_top(Token(1)).pop_top(k).retain_empty()),
    ("joined_weight", lambda k, a, b: Veldra.from_stacks([([k], a), ([1], b)]).joined_weight()),
    ("empty_weight", lambda k, a, b: Veldra.from_stacks([([], a), ([], b)]).empty_weight()),
    ("dump", lambda k, a, b: Veldra.from_stacks([([k], a), ([1], b)])._dump_structure()),
    ("dump_json", lambda k, a, b: Veldra.from_stacks([([k], a), ([1], b)])._dump_json()),
    # failures
    ("unhashable", lambda k, a, b: Veldra.from_stack([k, []], a)),
    ("bad-weight", lambda k, a, b: Veldra.from_stacks([([k], a), ([k], object())])),
    ("str-stack", lambda k, a, b: Veldra.from_stacks([([k], a), ("ab", b)])),
    ("bad-entry", lambda k, a, b: Veldra.from_stacks([([k], a), ([k],)])),
    ("iteration", lambda k, a, b: Veldra.from_unweighted(_gen_then_fail([[k], [k, 1]]))),
    ("merge_all-bad-item", lambda k, a, b: Veldra.merge_all([Veldra.from_stack([k], a), 5])),
    ("overflow", lambda k, a, b: Veldra.from_unweighted([[k], [k, 1]]).to_stacks(1)),
    ("top-error", lambda k, a, b: Veldra.from_unweighted([[k], [1]]).top()),
    ("join-raises", lambda k, a, b: Veldra.from_stacks([([k], RaisingJoin("r", [])), ([k], a),
                                                        ([k], b)])),
    ("none-join", lambda k, a, b: Veldra.from_stack([k]).with_stack([k], a)),
    ("eq-raises", lambda k, a, b: Veldra.from_stacks([([k, Hostile("A")], a),
                                                      ([k, Hostile("B")], b)])),
]


@pytest.mark.parametrize("name,op", LEAK_CASES, ids=[c[0] for c in LEAK_CASES])
def test_no_reference_leaks(w, name, op):
    import gc
    import sys

    # A Token hashes like the int it holds, so lookups among ints call its == too.
    k, a, b = Token(1), w("a"), w("b")

    def run():
        try:
            op(k, a, b)
        except (Boom, TypeError, ValueError, OverflowError, AttributeError):
            pass
        w.log.clear()  # the log holds the weights it joined

    run()
    gc.collect()
    before = [sys.getrefcount(x) for x in (k, a, b)]
    for _ in range(50):
        run()
    gc.collect()
    assert [sys.getrefcount(x) for x in (k, a, b)] == before
