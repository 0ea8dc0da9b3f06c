"""Which weight receives each join, where no join may happen at all, and what a
failing callback (== between stack values, or join) does to an operation."""

import pytest

from conftest import weight_name
from invariants import check_invariants
from model import SetWeight, stacks_of
from veldra import Veldra as V


def weights_by_stack(v):
    return {stack: weight_name(weight) for stack, weight in stacks_of(v).items()}


def only_weight(v):
    [(_, weight)] = v.to_stacks()
    return weight


def run_failing(inputs, op, expected_type):
    """Run op on inputs, expecting it to raise; return the exception and a check
    that the inputs are untouched (run it after inspecting the call logs)."""
    before = [v._dump_json() for v in inputs]
    with pytest.raises(expected_type) as info:
        op(*inputs)

    def check_inputs_untouched():
        assert [v._dump_json() for v in inputs] == before
        for v in inputs:
            check_invariants(v)
            stacks_of(v)

    return info.value, check_inputs_untouched


# --- the receiver of each join ----------------------------------------------

def _from_each(names, stack, w):
    return [V.from_stack(stack, getattr(w, n)) for n in names]


ORDERS = [
    ("merge", lambda w: V.from_stack([1], w.a).merge(V.from_stack([1], w.b)), {(1,): "a.join(b)"}),
    (
        "merge, swapped",
        lambda w: V.from_stack([1], w.b).merge(V.from_stack([1], w.a)),
        {(1,): "b.join(a)"},
    ),
    (
        "merge of longer stacks",
        lambda w: V.from_stack([1, 2, 3], w.a).merge(V.from_stack([1, 2, 3], w.b)),
        {(1, 2, 3): "a.join(b)"},
    ),
    (
        "merge of two branches",
        lambda w: V.from_stacks([([1], w.a), ([2], w.b)]).merge(
            V.from_stacks([([2], w.d), ([1], w.c)])
        ),
        {(1,): "a.join(c)", (2,): "b.join(d)"},
    ),
    ("with_stack", lambda w: V.from_stack([1], w.a).with_stack([1], w.b), {(1,): "a.join(b)"}),
    (
        "with_stack onto a branch",
        lambda w: V.from_stacks([([2], w.b), ([1], w.a)]).with_stack([1], w.c),
        {(1,): "a.join(c)", (2,): "b"},
    ),
    ("from_stacks of two", lambda w: V.from_stacks([([1], w.a), ([1], w.b)]), {(1,): "a.join(b)"}),
    (
        "from_stacks of three",
        lambda w: V.from_stacks([([1], w.a), ([1], w.b), ([1], w.c)]),
        {(1,): "a.join(b).join(c)"},
    ),
    (
        "from_stacks of five",
        lambda w: V.from_stacks([([1], getattr(w, n)) for n in "abcde"]),
        {(1,): "a.join(b).join(c.join(d)).join(e)"},
    ),
    (
        "merge_all of three",
        lambda w: V.merge_all(iter(_from_each("abc", [1], w))),
        {(1,): "a.join(b).join(c)"},
    ),
    (
        "merge_all of five",
        lambda w: V.merge_all(_from_each("abcde", [1], w)),
        {(1,): "a.join(b).join(c.join(d)).join(e)"},
    ),
    (
        "None on the right of merge",
        lambda w: V.from_stack([1], w.a).merge(V.from_stack([1])),
        {(1,): "a.join(None)"},
    ),
    (
        "None given to with_stack",
        lambda w: V.from_stack([1], w.a).with_stack([1]),
        {(1,): "a.join(None)"},
    ),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in ORDERS], ids=[c[0] for c in ORDERS])
def test_earlier_operand_receives_join(joins, build, expected):
    v = build(joins.weights("a b c d e"))
    assert weights_by_stack(v) == expected
    # Each join made is one step of the expected expressions, and there is no other.
    assert len(joins) == sum(name.count(".join(") for name in expected.values())
    check_invariants(v)


# --- joins where a key's children fold ---------------------------------------

def one_weight(w, stacks):
    """The stacks merged one by one under the weight object w (a new holder
    each): a Shared node whose keys hold several children, once two tops differ."""
    v = V.from_stack(stacks[0], w)
    for stack in stacks[1:]:
        v = v.merge(V.from_stack(stack, w))
    return v


A_RUN = [[1, 5], [2, 6], [2, 5], [3, 5], [4, 5, 7, 5]]

# name: (build, joins in order, weight by stack). A merge folds each key's
# children from the left: children of one weight (holder or object) unite
# without a join, and what follows them meets their union, whose weight
# receives the join.
FOLDS = [
    (
        "a run of one weight, then a single path",
        lambda w: one_weight(w.a, A_RUN).merge(V.from_stack([3, 5], w.b)),
        [("a", "b")],
        {(1, 5): "a", (2, 5): "a", (3, 5): "a.join(b)", (4, 5, 7, 5): "a", (2, 6): "a"},
    ),
    (
        "a run of one weight, then a branch of others",
        lambda w: one_weight(w.a, A_RUN).merge(V.from_stacks([([3, 5], w.b), ([2, 5], w.c), ([2, 6], w.b)])),
        [("a", "c"), ("a", "b"), ("a", "b")],
        {(1, 5): "a", (2, 5): "a.join(c)", (3, 5): "a.join(b)", (4, 5, 7, 5): "a", (2, 6): "a.join(b)"},
    ),
    (
        "runs of two weights",
        lambda w: one_weight(w.a, A_RUN).merge(one_weight(w.b, [[3, 6], [2, 5], [4, 5, 7, 5], [1, 5]])),
        [("a", "b"), ("a", "b"), ("a", "b")],
        {(1, 5): "a.join(b)", (2, 5): "a.join(b)", (3, 5): "a", (4, 5, 7, 5): "a.join(b)", (2, 6): "a", (3, 6): "b"},
    ),
    (
        "a run through other holders of one object",
        lambda w: one_weight(w.a, A_RUN[:3])
        .merge(one_weight(w.a, [[3, 6], [2, 5], [3, 5], [1, 5]]))
        .merge(V.from_stack([2, 5], w.b)),
        [("a", "b")],
        {(1, 5): "a", (2, 5): "a.join(b)", (3, 5): "a", (2, 6): "a", (3, 6): "a"},
    ),
    (
        "a branch's child, then a run of its weight",
        lambda w: V.from_stacks([([1, 5], w.a), ([7], w.b)])
        .merge(one_weight(w.a, [[2, 6], [2, 5], [3, 5], [1, 5]]))
        .merge(V.from_stacks([([1, 5], w.c), ([3, 5], w.c)])),
        [("a", "c"), ("a", "c")],
        {(1, 5): "a.join(c)", (2, 5): "a", (3, 5): "a.join(c)", (7,): "b", (2, 6): "a"},
    ),
]


@pytest.mark.parametrize("build, calls, expected", [c[1:] for c in FOLDS], ids=[c[0] for c in FOLDS])
def test_joins_follow_the_fold_of_each_key(joins, build, calls, expected):
    v = build(joins.weights("a b c"))
    assert joins.calls() == calls
    assert weights_by_stack(v) == expected
    check_invariants(v)


# --- no join at all ----------------------------------------------------------

def duplicate_paths(w):
    """The stack [0, 5] along two paths, both under the weight object w."""
    v = V.from_stacks([([0, 5], w), ([0, 6], w)]).merge(V.from_stacks([([0, 5], w), ([0, 7], w)]))
    assert v._dump_structure()["nodes"][0]["paths"] == 4 and len(v.to_stacks()) == 3
    return v


def shared_twice(w, other):
    """A weighted Branch whose two keys lead to two Shared nodes holding w."""
    v = V.from_stacks([([1], w), ([2], other)]).retain_top(1).merge(V.from_stack([2], w))
    shared = [n for n in v._dump_structure()["nodes"] if n["variant"] == "Shared"]
    assert len(shared) == 2
    return v


def empty_stack_twice(w, other):
    """Two weighted Branches that both end a path with w, merged."""
    return V.from_stacks([([], w), ([1], other)]).merge(V.from_stacks([([], w), ([2], other)]))


NO_JOIN = {
    "merge": lambda w, o: stacks_of(V.from_stack([1], w).merge(V.from_stack([1], w)))[(1,)],
    "with_stack": lambda w, o: stacks_of(V.from_stack([1, 2], w).with_stack([1, 2], w))[(1, 2)],
    "from_stacks": lambda w, o: only_weight(V.from_stacks([([1], w)] * 3)),
    "merge_all": lambda w, o: only_weight(V.merge_all(V.from_stack([1], w) for _ in range(5))),
    "pop": lambda w, o: only_weight(V.from_stacks([([1, 2], w), ([1, 3], w)]).pop()),
    "to_stacks of duplicate paths": lambda w, o: stacks_of(duplicate_paths(w))[(0, 5)],
    "joined_weight": lambda w, o: shared_twice(w, o).joined_weight(),
    "empty_weight": lambda w, o: empty_stack_twice(w, o).empty_weight(),
}


@pytest.mark.parametrize("case", NO_JOIN)
@pytest.mark.parametrize("kind", ["same object", "None"])
def test_identical_weights_are_never_joined(joins, case, kind):
    w = joins.weights("w o")
    weight = w.w if kind == "same object" else None
    assert NO_JOIN[case](weight, w.o) is weight
    assert joins == []


# name: weight -> (inputs, operation), where None is the receiver of a join
NONE_RECEIVES = {
    "merge": lambda w: ((V.from_stack([1]), V.from_stack([1], w)), V.merge),
    "with_stack": lambda w: ((V.from_stack([1, 2]),), lambda v: v.with_stack([1, 2], w)),
    "from_stacks": lambda w: ((), lambda: V.from_stacks([([1], None), ([1], w)])),
    "merge_all": lambda w: (
        (V.from_stack([1]), V.from_stack([1], w)), lambda *vs: V.merge_all(vs)
    ),
    "empty stacks": lambda w: (
        (V.from_stacks([([], None), ([2], w)]), V.from_stack([], w)), V.merge
    ),
}


@pytest.mark.parametrize("case", NONE_RECEIVES)
def test_none_as_receiver_raises_attribute_error(joins, case):
    inputs, op = NONE_RECEIVES[case](joins.weights("w").w)
    failure, check_inputs_untouched = run_failing(inputs, op, AttributeError)
    assert str(failure) == "'NoneType' object has no attribute 'join'"
    assert joins == []
    check_inputs_untouched()


# --- failing == between stack values ----------------------------------------

class EqFailure(Exception):
    pass


class Hostile:
    """A stack value whose == with another Hostile fails. All hash alike; against
    anything else == falls back to identity, so plain values never trip it."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if not isinstance(other, Hostile):
            return NotImplemented
        self.log.append((self.name, other.name))
        failure = EqFailure(f"{self.name} == {other.name}")
        self.log.raised.append(failure)
        return self.fail(failure)

    def __repr__(self):
        return self.name


class RaisingEq(Hostile):
    def fail(self, failure):
        raise failure


class UntestableTruth:
    def __init__(self, failure):
        self.failure = failure

    def __bool__(self):
        raise self.failure


class UntestableEq(Hostile):
    def fail(self, failure):
        return UntestableTruth(failure)


class EqLog(list):
    def __init__(self):
        super().__init__()
        self.raised = []


W1, W2 = SetWeight({1}), SetWeight({2})

# name: (hostile values x1, x2, x3) -> (inputs, operation, first comparison made,
# or None where the order is not promised; comparisons still made after it)
EQ_CASES = {
    "merge": lambda x1, x2, x3: (
        (V.from_stack([x1]), V.from_stack([x2])), V.merge, ("x1", "x2"), []
    ),
    "merge, swapped": lambda x1, x2, x3: (
        (V.from_stack([x2]), V.from_stack([x1])), V.merge, ("x2", "x1"), []
    ),
    "with_stack": lambda x1, x2, x3: (
        (V.from_stack([0, x1]),), lambda v: v.with_stack([0, x2]), ("x1", "x2"), []
    ),
    "merge_all": lambda x1, x2, x3: (
        tuple(V.from_stack([x], W1) for x in (x1, x2, x3)),
        lambda *vs: V.merge_all(vs),
        ("x1", "x2"),
        [],
    ),
    "from_stacks": lambda x1, x2, x3: (
        (),
        lambda: V.from_stacks([([x1], W1), ([x2], W2), ([x3], W1)]),
        ("x1", "x2"),
        [("x1", "x3"), ("x2", "x3")],
    ),
    "from_unweighted": lambda x1, x2, x3: (
        (),
        lambda: V.from_unweighted([[x1], [x2], [x3]]),
        ("x1", "x2"),
        [("x1", "x3"), ("x2", "x3")],
    ),
    # A run's top is compared stored value first; an edge key, argument first.
    "retain_top of a run": lambda x1, x2, x3: (
        (V.from_stack([0, x1]),), lambda v: v.retain_top(x2), ("x1", "x2"), []
    ),
    "pop_top of a run": lambda x1, x2, x3: (
        (V.from_stack([0, x1], W1),), lambda v: v.pop_top(x2), ("x1", "x2"), []
    ),
    "retain_top of a branch": lambda x1, x2, x3: (
        (V.from_stacks([([x1], W1), ([0], W2)]),), lambda v: v.retain_top(x2), ("x2", "x1"), []
    ),
    "pop_top of a branch": lambda x1, x2, x3: (
        (V.from_unweighted([[x1], [0]]),), lambda v: v.pop_top(x2), ("x2", "x1"), []
    ),
    "pop": lambda x1, x2, x3: (
        (V.from_stack([x1, 0], W1).merge(V.from_stack([x2, 1], W2)),), V.pop, None, []
    ),
}


@pytest.mark.parametrize("case", EQ_CASES)
@pytest.mark.parametrize("hostile", [RaisingEq, UntestableEq])
def test_failing_eq_raises_first_failure_after_the_operation(case, hostile):
    log = EqLog()
    values = [hostile(f"x{i}", log) for i in (1, 2, 3)]
    inputs, op, first, later = EQ_CASES[case](*values)
    assert log == [], "building the inputs compared nothing"

    failure, check_inputs_untouched = run_failing(inputs, op, EqFailure)
    assert failure is log.raised[0]
    if first is not None:
        assert log[0] == first
    assert all(pair in log for pair in later)
    check_inputs_untouched()


SAME_OBJECT = {
    "merge": lambda x: V.from_stack([x], W1).merge(V.from_stack([x], W2)),
    "with_stack": lambda x: V.from_stack([0, x]).with_stack([0, x]),
    "merge_all": lambda x: V.merge_all(V.from_stack([x, 0]) for _ in range(3)),
    "from_stacks": lambda x: V.from_stacks([([x, 0], W1), ([x, 1], W2), ([x], W1)]),
    "from_unweighted": lambda x: V.from_unweighted([[x], [x, 0], [x]]),
    "retain_top": lambda x: V.from_stacks([([x], W1), ([0], W2)]).retain_top(x),
    "pop_top": lambda x: V.from_stack([0, x]).pop_top(x),
}


@pytest.mark.parametrize("case", SAME_OBJECT)
def test_a_value_object_is_never_compared_with_itself(case):
    log = EqLog()
    v = SAME_OBJECT[case](RaisingEq("x", log))
    stacks_of(v)
    assert log == []


# --- failing join -------------------------------------------------------------

class JoinFailure(Exception):
    pass


class RaisingJoin:
    def __init__(self, name, log, failures):
        self.name, self.log, self.failures = name, log, failures

    def join(self, other):
        self.log.append((self, other))
        failure = JoinFailure(f"{self.name}.join({weight_name(other)})")
        self.failures.append(failure)
        raise failure


class NotCallableJoin:
    join = "not a method"

    def __init__(self, name, log, failures):
        self.name = name


# name: weights -> (inputs, operation, the failing call where its order is promised)
JOIN_CASES = {
    "merge": lambda w: ((V.from_stack([1], w.bad), V.from_stack([1], w.b)), V.merge, ("bad", "b")),
    "with_stack": lambda w: (
        (V.from_stack([1], w.bad),), lambda v: v.with_stack([1], w.b), ("bad", "b")
    ),
    "from_stacks": lambda w: (
        (),
        lambda: V.from_stacks([([1], w.bad), ([1], w.b), ([1], w.c), ([1], w.d)]),
        ("bad", "b"),
    ),
    "merge_all": lambda w: (
        tuple(V.from_stack([1], weight) for weight in (w.bad, w.b, w.c, w.d)),
        lambda *vs: V.merge_all(vs),
        ("bad", "b"),
    ),
    "pop": lambda w: (
        (V.from_stacks([([1, 5], w.f1), ([1, 6], w.f2), ([2, 5], w.f3), ([2, 6], w.f4)]),),
        V.pop,
        None,
    ),
    "popn": lambda w: (
        (V.from_stacks([([1, 5, 9], w.f1), ([1, 6, 9], w.f2), ([2, 5, 9], w.f3), ([2, 6, 9], w.f4)]),),
        lambda v: v.popn(2),
        None,
    ),
    "joined_weight": lambda w: (
        (V.from_stacks([([1], w.f1), ([2], w.f2), ([3], w.f3)]),), V.joined_weight, None
    ),
}


@pytest.mark.parametrize("case", JOIN_CASES)
@pytest.mark.parametrize("kind", [RaisingJoin, NotCallableJoin])
def test_failing_join_stops_later_joins(joins, case, kind):
    failures = []
    w = joins.weights("b c d")
    for name in ("bad", "f1", "f2", "f3", "f4"):
        setattr(w, name, kind(name, joins, failures))
    inputs, op, first = JOIN_CASES[case](w)
    assert joins == [], "building the inputs joined nothing"

    failure, check_inputs_untouched = run_failing(inputs, op, Exception)
    if kind is RaisingJoin:
        assert failure is failures[0]
        assert len(joins) == 1, joins.calls()
        if first is not None:
            assert joins.calls() == [first]
    else:
        assert type(failure) is TypeError and str(failure) == "'str' object is not callable"
        assert joins == []
    check_inputs_untouched()


# --- == decides, not the hash -------------------------------------------------

class EqualToFive:
    """Equal to 5 by ==, with a hash of its own: only == can tell."""

    def __init__(self, log):
        self.log = log

    def __hash__(self):
        return 99

    def __eq__(self, other):
        self.log.append(other)
        return other == 5


# The comparisons left out for built-in scalars that hash apart must not be
# left out where one side is any other object.
HASH_APART = {
    "merge": lambda x: V.from_stack([0, x]).merge(V.from_stack([0, 5])),
    "merge, swapped": lambda x: V.from_stack([0, 5]).merge(V.from_stack([0, x])),
    "with_stack": lambda x: V.from_stack([0, x]).with_stack([0, 5]),
    "from_unweighted": lambda x: V.from_unweighted([[0, x], [0, 5]]),
}


@pytest.mark.parametrize("case", HASH_APART)
def test_values_that_hash_apart_are_still_compared(case):
    log = []
    v = HASH_APART[case](EqualToFive(log))
    assert 5 in log
    [(stack, _)] = v.to_stacks()
    assert stack[0] == 0 and stack[1] == 5
