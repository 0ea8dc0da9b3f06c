"""Hostile callbacks crossed with every operation that calls back into Python.

Each operation gets small inputs built so that it really has to call == between
two distinct equal stack values, or join two distinct weights (or both). The
inputs are built with well-behaved callbacks; then the callbacks turn hostile
for the one call under test: they raise (Exception, KeyboardInterrupt or a
BaseException of our own), return an object whose truth test raises, return odd
objects from join, call back into the module, or drop the outside references
to the values in use. Whatever they do, the process survives, the method raises
the first recorded exception unchanged (or returns the right result), the inputs
are unchanged and well-formed, and no reference is leaked.
"""

import gc
import sys
import weakref

import pytest

from builders import deep_weighted
from invariants import check_invariants
from veldra import Veldra as V

RUNS = 3  # hostile runs per case; a leak or a stale reference shows up across runs


class Abort(BaseException):
    """A BaseException that is neither Exception nor KeyboardInterrupt."""


class Failure(Exception):
    pass


class NestedFailure(Exception):
    pass


# --------------------------------------------------------------------------
# Stack values and weights whose callbacks the test steers


class Arena:
    """The behaviour of the callbacks of one run, and what they did.

    `eq` and `join` are None while the callbacks behave, else a hostile
    behaviour. Callbacks made while a hostile one is running (the module
    called back from inside it) behave, so a nested call cannot recurse.
    """

    def __init__(self):
        self.eq = None
        self.join = None
        self.eq_calls = 0
        self.join_calls = 0
        self.raised = []
        self.aliases = set()  # pairs of keys that compare equal right now
        self.aliases_during_call = set()  # ... and while the method under test runs
        self.busy = False
        self.odd = None  # what the first join returned, for the odd-result cases
        self.objects = []  # every value and weight made for the run
        self.holders = []  # the outside references a dropping callback clears
        self.receivers = ()

    def probe(self, name, key):
        p = Probe(name, key, self)
        self.objects.append(p)
        return p

    def gauge(self, name):
        g = Gauge(self, frozenset([name]))
        self.objects.append(g)
        return g

    def hostile(self, behaviour, *args):
        self.busy = True
        try:
            return behaviour(self, *args)
        finally:
            self.busy = False

    def callback(self, behaviour, plain, x, y):
        """The hostile `behaviour` of a callback when it is set and no hostile
        callback is running, else the callback's `plain` one."""
        if behaviour is not None and not self.busy:
            return self.hostile(behaviour, x, y)
        return plain(x, y)

    def fail(self, exc_type, text):
        failure = exc_type(text)
        self.raised.append(failure)
        raise failure


class Probe:
    """A stack value; all probes hash alike and are equal when their keys are."""

    __slots__ = ("name", "key", "arena", "__weakref__")

    def __init__(self, name, key, arena):
        self.name, self.key, self.arena = name, key, arena

    def __hash__(self):
        return 4242

    def __eq__(self, other):
        if not isinstance(other, Probe):
            return NotImplemented
        arena = self.arena
        arena.eq_calls += 1
        return arena.callback(arena.eq, plain_equal, self, other)

    def __repr__(self):
        return self.name


def plain_equal(x, y):
    return x.key == y.key or (x.key, y.key) in x.arena.aliases


class Gauge:
    """A set-union weight (join is associative, commutative and idempotent)."""

    __slots__ = ("items", "arena", "__weakref__")

    def __init__(self, arena, items):
        self.arena, self.items = arena, items

    def join(self, other):
        arena = self.arena
        arena.join_calls += 1
        return arena.callback(arena.join, plain_join, self, other)

    def __repr__(self):
        return "G" + "".join(sorted(self.items))


def plain_join(x, y):
    return Gauge(x.arena, x.items | getattr(y, "items", frozenset()))


# --------------------------------------------------------------------------
# Operations and inputs that reach the callbacks


def op_merge(a):
    left = V.from_stack([0, a.probe("x1", "k")], a.gauge("1"))
    right = V.from_stack([0, a.probe("x2", "k")], a.gauge("2"))
    return (left, right), lambda l, r: l.merge(r)


def op_merge_all(a):
    values = [V.from_stack([a.probe(f"x{i}", "k")], a.gauge(str(i))) for i in (1, 2, 3)]
    return (values,), V.merge_all


def op_with_stack(a):
    v = V.from_stack([0, a.probe("x1", "k")], a.gauge("1"))
    x2, g2 = a.probe("x2", "k"), a.gauge("2")
    return (v, [0, x2], g2), lambda v, stack, weight: v.with_stack(stack, weight)


def op_from_stacks(a):
    entries = [([0, a.probe("x1", "k")], a.gauge("1")),
               ([0, a.probe("x2", "k")], a.gauge("2")),
               ([1], a.gauge("3"))]
    return (entries,), V.from_stacks


def op_from_unweighted(a):
    stacks = [[0, a.probe("x1", "k")], [0, a.probe("x2", "k")], [1]]
    return (stacks,), V.from_unweighted


def op_pop(a):
    # Below the different tops lie two distinct equal values: pop must compare them.
    v = V.from_stack([a.probe("x1", "k"), 1], a.gauge("1")).merge(
        V.from_stack([a.probe("x2", "k"), 2], a.gauge("2")))
    return (v,), V.pop


def op_popn(a):
    v = V.from_stack([a.probe("x1", "k"), 1, 5], a.gauge("1")).merge(
        V.from_stack([a.probe("x2", "k"), 2, 5], a.gauge("2")))
    return (v, 2), V.popn


def two_tops(a):
    """Two tops that hash alike: finding one among the keys compares it with the other."""
    return V.from_stacks([([0, a.probe("xa", "a")], a.gauge("1")),
                          ([1, a.probe("xb", "b")], a.gauge("2"))])


def op_pop_top(a):
    return (two_tops(a), a.probe("ya", "a")), V.pop_top


def op_retain_top(a):
    return (two_tops(a), a.probe("ya", "a")), V.retain_top


def op_pop_top_of_run(a):
    # A run's top is compared stored value first, with no hash look-up.
    return (V.from_stack([0, a.probe("xa", "a")], a.gauge("1")), a.probe("ya", "a")), V.pop_top


def op_pop_branches(a):
    return (two_tops(a),), V.pop_branches


def op_to_stacks(a):
    # Both sides hold [x, 9] below the top 9 through different nodes (the
    # unweighted union keeps both), so the enumeration compares x1 with x2.
    left = V.from_unweighted([[a.probe("x1", "k"), 9], [2, 8]])
    right = V.from_unweighted([[a.probe("x2", "k"), 9], [3, 7]])
    return (left.merge(right),), at_limit


def op_to_stacks_weighted(a):
    # The tops xa and xc differed while the value was built, so they are two
    # keys with their own weights; during the call they are equal, and the
    # enumeration has to compare them and join the two weights.
    xa, xc = a.probe("xa", "a"), a.probe("xc", "c")
    v = V.from_stacks([([xa], a.gauge("1")), ([1], a.gauge("3"))]).merge(
        V.from_stacks([([xc], a.gauge("2")), ([2], a.gauge("4"))]))
    a.aliases_during_call = {("a", "c"), ("c", "a")}
    return (v,), at_limit


def at_limit(v):
    # Three distinct stacks: a failed comparison makes four, which overflows;
    # the failure, not the overflow, is raised.
    return v.to_stacks(3)


def op_joined_weight(a):
    v = V.from_stacks([([1], a.gauge("1")), ([2], a.gauge("2")), ([3], a.gauge("3"))])
    return (v,), V.joined_weight


# name: (build, callbacks it reaches, joins made when nothing fails)
OPERATIONS = {
    "merge": (op_merge, {"eq", "join"}, 1),
    "merge_all": (op_merge_all, {"eq", "join"}, 2),
    "with_stack": (op_with_stack, {"eq", "join"}, 1),
    "from_stacks": (op_from_stacks, {"eq", "join"}, 1),
    "from_unweighted": (op_from_unweighted, {"eq"}, 0),
    "pop": (op_pop, {"eq", "join"}, 1),
    "popn": (op_popn, {"eq", "join"}, 1),
    "pop_top": (op_pop_top, {"eq"}, 0),
    "pop_top-run": (op_pop_top_of_run, {"eq"}, 0),
    "retain_top": (op_retain_top, {"eq"}, 0),
    "pop_branches": (op_pop_branches, {"eq"}, 0),
    "to_stacks": (op_to_stacks, {"eq"}, 0),
    "to_stacks-weighted": (op_to_stacks_weighted, {"eq", "join"}, 1),
    "joined_weight": (op_joined_weight, {"join"}, 2),
}


# --------------------------------------------------------------------------
# Hostile behaviours


def eq_raises(exc_type):
    def behaviour(a, x, y):
        a.fail(exc_type, f"{x.name} == {y.name}")
    return behaviour


class Untestable:
    def __init__(self, arena, exc_type, text):
        self.arena, self.exc_type, self.text = arena, exc_type, text

    def __bool__(self):
        self.arena.fail(self.exc_type, self.text)


def eq_untestable(exc_type):
    def behaviour(a, x, y):
        return Untestable(a, exc_type, f"bool({x.name} == {y.name})")
    return behaviour


def join_raises(exc_type):
    def behaviour(a, x, y):
        a.fail(exc_type, f"{x!r}.join({y!r})")
    return behaviour


HUGE = bytes(1 << 24)
BIG_INT = 10 ** 40
ODD_OBJECT = object()
ODDS = (HUGE, BIG_INT, ODD_OBJECT)


def join_returns(make):
    """The first join returns an odd object; later joins behave."""
    def behaviour(a, x, y):
        if a.odd is None:
            a.odd = (make(x),)
            return a.odd[0]
        return plain_join(x, y)
    return behaviour


def call_back_in(a):
    """Use the module from inside a callback: build, merge, enumerate and dump
    other values, use the receivers themselves, and let a nested call fail."""
    other = V.from_stacks([([1, 2], None), ([1, 3], None)])
    merged = other.merge(V.from_unweighted([[4], [1, 2]]))
    assert sorted(tuple(s) for s, _ in merged.to_stacks()) == [(1, 2), (1, 3), (4,)]
    assert sorted(top for top, _ in merged.pop_branches()) == [2, 3, 4]
    merged._dump_json()
    check_invariants(merged.push(5).pop())
    try:
        V.from_stack([1], Raising()).merge(V.from_stack([1], Raising()))
    except NestedFailure:
        pass
    else:
        raise AssertionError("the nested join failure was not raised")
    for r in a.receivers:
        r.to_stacks()
        r._dump_structure()
        r.merge(r).pop()
        r.with_stack([7]).pop_branches()
        if r:
            r.joined_weight()


class Raising:
    def join(self, other):
        raise NestedFailure("nested")


def drop_references(a):
    """Drop every outside reference to the inputs: the lists that hold them and
    the arena's own records; then let the collector run."""
    for holder in a.holders:
        holder.clear()
    a.objects.clear()
    a.receivers = ()
    gc.collect()


class Dying(Exception):
    """A failure whose release calls back into the module: a failure recorded
    after the first one is released inside the operation."""

    def __init__(self, arena):
        super().__init__("dying")
        self.arena = arena

    def __del__(self):
        arena = self.arena
        if not arena.busy and not sys.is_finalizing():
            arena.hostile(lambda a: call_back_in(a))


def eq_raises_dying(a, x, y):
    raise Dying(a)  # no other reference: released as soon as it is dropped


def eq_then(action):
    def behaviour(a, x, y):
        action(a)
        return plain_equal(x, y)
    return behaviour


def join_then(action):
    def behaviour(a, x, y):
        action(a)
        return plain_join(x, y)
    return behaviour


# name: (side, behaviour, expected outcome)
HOSTILE = {
    "eq-raises-Exception": ("eq", eq_raises(Failure), "first"),
    "eq-raises-KeyboardInterrupt": ("eq", eq_raises(KeyboardInterrupt), "first"),
    "eq-raises-BaseException": ("eq", eq_raises(Abort), "first"),
    "eq-bool-raises-Exception": ("eq", eq_untestable(Failure), "first"),
    "eq-bool-raises-KeyboardInterrupt": ("eq", eq_untestable(KeyboardInterrupt), "first"),
    "eq-calls-back-in": ("eq", eq_then(call_back_in), "plain"),
    "eq-failure-released-calls-back-in": ("eq", eq_raises_dying, "dying"),
    "eq-drops-references": ("eq", eq_then(drop_references), "plain"),
    "join-raises-Exception": ("join", join_raises(Failure), "first"),
    "join-raises-KeyboardInterrupt": ("join", join_raises(KeyboardInterrupt), "first"),
    "join-raises-BaseException": ("join", join_raises(Abort), "first"),
    "join-returns-None": ("join", join_returns(lambda x: None), "odd"),
    "join-returns-int": ("join", join_returns(lambda x: BIG_INT), "odd"),
    "join-returns-object": ("join", join_returns(lambda x: ODD_OBJECT), "odd"),
    "join-returns-receiver": ("join", join_returns(lambda x: x), "odd"),
    "join-returns-huge": ("join", join_returns(lambda x: HUGE), "odd"),
    "join-calls-back-in": ("join", join_then(call_back_in), "plain"),
    "join-drops-references": ("join", join_then(drop_references), "plain"),
}

CASES = [
    pytest.param(h, o, id=f"{o}-{h}")
    for o, (_, reaches, _) in OPERATIONS.items()
    for h, (side, _, _) in HOSTILE.items()
    if side in reaches
]


# --------------------------------------------------------------------------
# Reading results


def name_of(x):
    return repr(x) if len(repr(x)) < 80 else f"<{type(x).__name__}>"


def describe_pairs(pairs):
    return sorted((tuple(map(name_of, stack)), name_of(weight)) for stack, weight in pairs)


def describe(result):
    """A plain, comparable picture of a method's result."""
    if isinstance(result, V):
        check_invariants(result)
        return describe_pairs(result.to_stacks())
    if isinstance(result, list) and all(isinstance(p[1], V) for p in result):
        return sorted((name_of(top), describe(rest)) for top, rest in result)
    if isinstance(result, list):
        return describe_pairs(result)
    return name_of(result)


def weights_in(result):
    if isinstance(result, V):
        return [w for _, w in result.to_stacks()]
    if isinstance(result, list):
        return [w for _, w in result]
    return [result]


def values_in(args):
    """The Veldra values among the arguments, and inside argument lists."""
    found = []
    for x in args:
        found.extend(y for y in (x if isinstance(x, list) else [x]) if isinstance(y, V))
    return found


def snapshot(values):
    return [(v._dump_json(), describe_pairs(v.to_stacks())) for v in values]


def call(arena, op, held):
    """Run op on the arguments in `held`, with the aliases of the call."""
    arena.aliases = arena.aliases_during_call
    try:
        return "returned", op(*held)
    except BaseException as e:  # noqa: BLE001 - KeyboardInterrupt is expected here
        return "raised", e
    finally:
        arena.aliases = set()
        arena.eq = arena.join = None


def plain_run(build):
    arena = Arena()
    args, op = build(arena)
    arena.eq_calls = arena.join_calls = 0
    kind, result = call(arena, op, list(args))
    assert kind == "returned", result
    return arena, describe(result)


# --------------------------------------------------------------------------
# The table


@pytest.mark.parametrize("hostile,operation", CASES)
def test_hostile_callback(hostile, operation):
    side, behaviour, outcome = HOSTILE[hostile]
    build, _, joins = OPERATIONS[operation]

    plain, expected = plain_run(build)
    reached = plain.eq_calls if side == "eq" else plain.join_calls
    assert reached, f"the inputs never reach {side}"
    assert plain.join_calls == joins

    drops = hostile.endswith("drops-references")
    odd_counts = [sys.getrefcount(x) for x in ODDS]
    for _ in range(RUNS):
        arena = Arena()
        args, op = build(arena)
        held = list(args)
        arena.holders = [held] + [x for x in args if isinstance(x, list)]
        del args
        # A dropping callback must find no other outside reference.
        receivers = [] if drops else values_in(held)
        before = snapshot(receivers)
        counts = [sys.getrefcount(v) for v in receivers]
        alive = [weakref.ref(o) for o in arena.objects]
        if hostile.endswith("calls-back-in"):
            arena.receivers = tuple(receivers)
        arena.eq_calls = arena.join_calls = 0
        setattr(arena, side, behaviour)

        kind, result = call(arena, op, held)

        arena.receivers = ()
        if outcome == "first":
            assert kind == "raised", f"returned {describe(result)!r}"
            assert result is arena.raised[0], (result, arena.raised)
            assert "fail" in frames_of(result), "the callback's traceback was lost"
            if side == "join":
                assert arena.join_calls == 1, "a join was called after the first failure"
        elif outcome == "plain":
            assert kind == "returned", repr(result)
            assert describe(result) == expected
        elif outcome == "odd":
            check_odd_outcome(kind, result, arena.odd[0], joins)
        else:
            # The failures released inside the operation call back in; the
            # first one recorded is still raised.
            assert kind == "raised" and type(result) is Dying, repr(result)

        # The inputs are untouched and still well-formed.
        assert snapshot(receivers) == before
        check_all(receivers)
        forget_tracebacks(arena.raised + ([result] if kind == "raised" else []))
        assert [sys.getrefcount(v) for v in receivers] == counts

        # Nothing keeps the values and weights of the run alive. (Veldra values
        # are not tracked by the collector, so the arena's own references to
        # them would make an uncollectable cycle: drop them first.)
        arena.holders = []
        del result, receivers, held, arena, op
        gc.collect()
        assert [r() for r in alive if r() is not None] == []
    assert [sys.getrefcount(x) for x in ODDS] == odd_counts


def frames_of(exc):
    tb, names = exc.__traceback__, []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def check_all(values):
    for v in values:
        check_invariants(v)


def forget_tracebacks(exceptions):
    # A traceback holds the frames of the call, and so its arguments.
    for e in exceptions:
        e.__traceback__ = None


def check_odd_outcome(kind, result, odd, joins):
    """The first join's result is stored as it is; a later join that has it
    as its receiver fails the way calling its join fails, and that is raised."""
    if joins == 1:
        assert kind == "returned", repr(result)
        assert any(w is odd for w in weights_in(result)), list(map(name_of, weights_in(result)))
        return
    try:
        getattr(odd, "join")(Gauge(Arena(), frozenset("z")))
    except Exception as e:  # noqa: BLE001
        assert kind == "raised", f"returned {result!r}"
        assert type(result) is type(e) and str(result) == str(e)
    else:
        assert kind == "returned", repr(result)


# --------------------------------------------------------------------------
# Each method call owns its pending errors


def outcome_of(call):
    """What a call of the module does: its result, or the type of its failure."""
    try:
        return "returned", describe(call())
    except Exception as e:  # noqa: BLE001
        return "raised", type(e)


NESTED = {
    # records a failure of its own and raises it
    "fails": lambda: V.from_stack([1], Raising()).merge(V.from_stack([1], Raising())),
    # joins: an enclosing failure must not make it skip its own joins
    "joins": lambda: V.from_stacks([([1], Gauge(Arena(), frozenset("a"))),
                                    ([1], Gauge(Arena(), frozenset("b")))]),
}


def run_directly(run):
    return run


def run_from_finaliser(run):
    """Unrelated garbage whose finaliser runs when the callback collects."""
    class Garbage:
        def __del__(self):
            run()

    g = Garbage()
    g.cycle = g
    del g
    return gc.collect


def run_from_weakref_callback(run):
    """An unrelated object whose last reference the callback drops."""
    class Target:
        pass

    held = [Target()]
    ref = weakref.ref(held[0], lambda _: run())

    def drop():
        assert ref() is not None
        held.clear()
    return drop


TRIGGERS = {
    "directly": run_directly,
    "finaliser": run_from_finaliser,
    "weakref-callback": run_from_weakref_callback,
}

# merge_all of four one-value stacks calls back in this order: eq 1, join 1,
# eq 2, join 2, eq 3, join 3 (joins are skipped once a failure is pending).
# Each script says what the n-th call of each kind does.
SCRIPTS = {
    "join-fails-then-eq-nests": {("join", 1): "fail", ("eq", 2): "nest"},
    "eq-fails-then-eq-nests": {("eq", 1): "fail", ("eq", 2): "nest"},
    "eq-nests-then-join-fails": {("eq", 1): "nest", ("join", 1): "fail"},
    "join-nests-then-fails": {("join", 1): "nest fail"},
    "join-nests-then-eq-fails": {("join", 1): "nest", ("eq", 2): "fail"},
}


@pytest.mark.parametrize("script", SCRIPTS)
@pytest.mark.parametrize("trigger", TRIGGERS)
@pytest.mark.parametrize("nested", NESTED)
def test_nested_call_keeps_its_own_pending_errors(script, trigger, nested):
    """A method called while merge_all runs, from its callbacks or from a
    finaliser or weakref callback they set off, neither clears nor sees the
    failure merge_all recorded: it does what it does alone, and merge_all
    raises its own first failure."""
    alone = outcome_of(NESTED[nested])
    steps = SCRIPTS[script]
    a = Arena()
    values = [V.from_stack([a.probe(f"p{i}", "k")], a.gauge(str(i))) for i in range(4)]
    outcomes = []
    counts = {"eq": 0, "join": 0}
    gc.disable()  # the collector runs only when a callback asks
    try:
        nest = TRIGGERS[trigger](lambda: outcomes.append(outcome_of(NESTED[nested])))

        def scripted(kind, plain):
            def behaviour(arena, x, y):
                counts[kind] += 1
                what = steps.get((kind, counts[kind]), "")
                if "nest" in what:
                    nest()
                if "fail" in what:
                    arena.fail(Failure, f"{kind} {counts[kind]}")
                return plain(x, y)
            return behaviour

        a.eq, a.join = scripted("eq", plain_equal), scripted("join", plain_join)
        with pytest.raises(Failure) as e:
            V.merge_all(values)
    finally:
        gc.enable()
        a.eq = a.join = None
    assert e.value is a.raised[0] and len(a.raised) == 1
    assert outcomes == [alone]


def test_nested_failure_does_not_reach_the_enclosing_operation():
    """A nested call that fails inside a callback raises there, into the
    callback; the enclosing operation sees nothing of it."""
    a = Arena()
    seen = []

    def nested_fails(arena, x, y):
        try:
            V.from_stacks([([1], Raising()), ([1], Raising())])
        except NestedFailure as e:
            seen.append(e)
        return plain_join(x, y)

    v = V.from_stacks([([1], a.gauge("1")), ([1], a.gauge("2"))])
    a.join = nested_fails
    assert describe(V.from_stack([1], a.gauge("3")).merge(v)) == [(("1",), "G123")]
    assert len(seen) == 1


# --------------------------------------------------------------------------
# Methods that never call back


NO_CALLBACK = {
    "push": lambda v, x: v.push(x),
    "top": lambda v, x: v.push(x).top(),
    "tops": lambda v, x: v.tops(),
    "has_empty_stack": lambda v, x: v.has_empty_stack(),
    "retain_empty": lambda v, x: v.retain_empty(),
    "empty_weight": lambda v, x: v.empty_weight(),
    "pop_top-of-other-key": lambda v, x: v.pop_top(0),
    "from_stack": lambda v, x: V.from_stack([x, x, 0], v.empty_weight()),
    "merge-self": lambda v, x: v.merge(v),
    "dump": lambda v, x: (v._dump_structure(), v._dump_json()),
    "repr-bool-depth": lambda v, x: (repr(v), bool(v), v.max_depth(), v.is_empty()),
}


@pytest.mark.parametrize("name", NO_CALLBACK)
def test_methods_that_never_call_back(name):
    a = Arena()
    v = V.from_stacks([([a.probe("x1", "k"), 0], a.gauge("1")), ([], a.gauge("2")),
                       ([5], a.gauge("3"))])
    a.eq_calls = a.join_calls = 0
    a.eq, a.join = eq_raises(KeyboardInterrupt), join_raises(KeyboardInterrupt)
    NO_CALLBACK[name](v, a.probe("x2", "k"))
    assert (a.eq_calls, a.join_calls) == (0, 0)


# --------------------------------------------------------------------------
# Callbacks outside the pending-error protocol: their failures are raised at once


class Loud:
    """A stack value whose hash and repr misbehave while `armed`."""

    armed = None  # the misbehaviour, or None

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        if Loud.armed:
            Loud.armed(self)
        return self.n

    def __eq__(self, other):
        return isinstance(other, Loud) and other.n == self.n

    def __repr__(self):
        if Loud.armed:
            Loud.armed(self)
        return f"Loud({self.n})"


@pytest.mark.parametrize("method", ["tops", "_dump_json"])
@pytest.mark.parametrize("exc_type", [Failure, KeyboardInterrupt, Abort, None],
                         ids=["Exception", "KeyboardInterrupt", "BaseException", "calls-back-in"])
def test_direct_callbacks(method, exc_type):
    """tops() hashes the values it puts in its set and _dump_json() writes them
    with repr: a failure there is raised unchanged at once, and a callback that
    uses the module (the same value included) does no harm."""
    values = [Loud(i) for i in range(3)]
    v = V.from_unweighted([[values[0]], [values[1], values[2]]])
    plain = getattr(v, method)()
    before = v._dump_structure()
    raised = []

    def misbehave(value):
        Loud.armed = None  # what the callback does itself behaves
        try:
            if exc_type is None:
                assert len(v.to_stacks()) == 2
                v.merge(v).pop_branches()
                V.from_stack([value, 1]).tops()
            else:
                raised.append(exc_type("callback"))
                raise raised[-1]
        finally:
            Loud.armed = misbehave

    Loud.armed = misbehave
    try:
        if exc_type is None:
            assert getattr(v, method)() == plain
        else:
            with pytest.raises(exc_type) as e:
                getattr(v, method)()
            assert e.value is raised[0] and len(raised) == 1
    finally:
        Loud.armed = None
    assert v._dump_structure() == before
    check_invariants(v)


# --------------------------------------------------------------------------
# Calling back in from the middle of a deep operation


class Nesting:
    """A set-union weight; every few joins it runs deep work of its own through
    the module before answering, while the enclosing operation is suspended
    deep inside its graph."""

    joins = 0
    nesting = False

    def __init__(self, *items):
        self.items = frozenset(items)

    def join(self, other):
        Nesting.joins += 1
        if Nesting.joins % 40 == 0 and not Nesting.nesting:
            Nesting.nesting = True
            try:
                inner = deep_weighted(150, Nesting)
                assert inner.merge(inner.push(1)).pop().max_depth() == 151
                assert inner.joined_weight().items == {0, 1, 2}
                with pytest.raises(NestedFailure):
                    V.from_stack([1], Raising()).merge(V.from_stack([1], Raising()))
            finally:
                Nesting.nesting = False
        return type(self)(*(self.items | other.items))


class Quiet(Nesting):
    def join(self, other):
        return Quiet(*(self.items | other.items))


def test_calling_back_in_from_deep_inside_an_operation():
    levels = 1000
    expected = deep_weighted(levels, Quiet).merge(deep_weighted(levels, Quiet))
    Nesting.joins = 0
    a, b = deep_weighted(levels, Nesting), deep_weighted(levels, Nesting)
    for op in (lambda: a.merge(b), lambda: a.merge(b).pop().popn(levels // 2),
               lambda: V.merge_all([a, b, a.push(3)]).pop()):
        Nesting.joins = 0
        got = op()
        assert Nesting.joins >= 40
        assert got.max_depth() > 0 and got.joined_weight().items == {0, 1, 2}
    # The same graph as without the nested work.
    merged = a.merge(b)
    assert len(merged._dump_structure()["nodes"]) == len(expected._dump_structure()["nodes"])
    tail = [(s, sorted(w.items)) for s, w in merged.popn(levels - 3).to_stacks(10 ** 6)]
    assert tail == [(s, sorted(w.items)) for s, w in expected.popn(levels - 3).to_stacks(10 ** 6)]
