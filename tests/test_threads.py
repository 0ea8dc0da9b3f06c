"""Several threads using the module at once, each with values of its own.

The interpreter switches threads between bytecodes, and the callbacks of an
operation (== between stack values, join between weights) are Python code, so a
thread can be switched out in the middle of a merge or an enumeration while
another thread runs operations of its own. Every thread's results must match the
reference model, and each thread's callback failures must come out of its own
calls only.
"""

import gc
import queue
import random
import sys
import threading
import time
import weakref

import pytest

import veldra
from invariants import check_invariants
from model import NO_TOP, NO_EMPTY_STACK, EMPTY, SetWeight, assert_same_stacks, same_weight, stacks_of
import model
from veldra import Veldra as V

THREADS = 4
STEPS = 4000


@pytest.fixture
def fast_switching():
    """Switch threads as often as the interpreter can."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.fixture
def unraisable(monkeypatch):
    # Garbage left by earlier tests may hold values of the main thread; the
    # collector would release them on whichever thread it happens to run.
    gc.collect()
    seen = []

    def hook(u):
        seen.append((u.exc_type, str(u.exc_value)))

    monkeypatch.setattr(sys, "unraisablehook", hook)
    return seen


class Switches:
    """Counts callbacks that run right after a callback of another thread:
    proof that operations of different threads really interleaved."""

    last = None
    count = 0

    @classmethod
    def note(cls):
        me = threading.get_ident()
        if cls.last is not None and cls.last != me:
            cls.count += 1
        cls.last = me


class Item:
    """A stack value whose == is Python code, so comparisons can switch threads."""

    __slots__ = ("v", "__weakref__")

    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        if not isinstance(other, Item):
            return NotImplemented
        Switches.note()
        if self.v % 3 == 0:
            time.sleep(0)  # lets another thread in, mid-operation
        return self.v == other.v

    def __hash__(self):
        return hash(self.v)

    def __repr__(self):
        return f"Item({self.v})"


class Yielding(SetWeight):
    """A set-union weight whose join lets other threads run first."""

    __slots__ = ()

    def join(self, other):
        Switches.note()
        time.sleep(0)
        return super().join(other)


class ThreadFailure(Exception):
    pass


class Failing:
    """A weight whose join fails with an exception that names its thread."""

    def __init__(self, owner):
        self.owner = owner

    def join(self, other):
        time.sleep(0)
        raise ThreadFailure(self.owner)


def failure_of(call):
    """(type, message) of what `call` raises. The exception is dropped here:
    its traceback would tie this thread's values to a reference cycle that the
    collector may break on another thread."""
    try:
        call()
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    raise AssertionError("nothing was raised")


OPERATIONS, WEIGHTS = zip(*[
    ("new", 2), ("with_stack", 3), ("merge", 4), ("merge_all", 2), ("push", 3), ("pop", 1),
    ("popn", 1), ("retain_top", 1), ("pop_top", 1), ("retain_empty", 0.3), ("pop_branches", 1),
    ("inspect", 2), ("failing-join", 0.5), ("invariants", 0.3),
])


def worker(seed, steps, report):
    """Random operations on a small pool of values, each checked against the
    model at once. Values are weighted (Yielding) or unweighted (None), never
    mixed, so that no join involves None."""
    rng = random.Random(seed)
    me = threading.get_ident()
    items = [Item(i) for i in range(5)]
    pools = {"weighted": [], "unweighted": []}
    failures = []
    serial = 0

    def stack():
        return [rng.choice(items) for _ in range(rng.randrange(5))]

    def weight(kind):
        nonlocal serial
        serial += 1
        return Yielding({(seed, serial)}) if kind == "weighted" else None

    def add(kind, v, m):
        assert_same_stacks(stacks_of(v), m)
        pool = pools[kind]
        if len(pool) >= 8:
            pool.pop(rng.randrange(len(pool)))  # the dropped value is released here
        pool.append((v, m))

    def top_of_or_other(v):
        # Mostly a top that is there, so that filters keep something.
        tops = list(v.tops())
        if tops and rng.random() < 0.7:
            return Item(rng.choice(tops).v)  # equal, but not the same object
        return Item(rng.randrange(5))

    for step in range(steps):
        kind = rng.choice(["weighted", "unweighted"])
        pool = pools[kind]
        op = rng.choices(OPERATIONS, WEIGHTS)[0] if pool else "new"
        if op == "new":
            entries = [(stack(), weight(kind)) for _ in range(rng.randrange(1, 7))]
            if kind == "weighted":
                add(kind, V.from_stacks(entries), model.from_stacks(entries))
            else:
                stacks = [s for s, _ in entries]
                add(kind, V.from_unweighted(stacks), model.from_unweighted(stacks))
            continue
        v, m = rng.choice(pool)
        if op == "with_stack":
            s, w = stack(), weight(kind)
            add(kind, v.with_stack(s, w), model.with_stack(m, s, w))
        elif op == "merge":
            u, n = rng.choice(pool)
            add(kind, v.merge(u), model.merge(m, n))
        elif op == "merge_all":
            picked = [rng.choice(pool) for _ in range(rng.randrange(5))]
            add(kind, V.merge_all(p[0] for p in picked), model.merge_all(p[1] for p in picked))
        elif op == "push":
            if v.max_depth() > 6:
                add(kind, v.popn(2), model.popn(m, 2))
            else:
                x = rng.choice(items)
                add(kind, v.push(x), model.push(m, x))
        elif op == "pop":
            add(kind, v.pop(), model.pop(m))
        elif op == "popn":
            k = rng.randrange(4)
            add(kind, v.popn(k), model.popn(m, k))
        elif op == "retain_top":
            x = top_of_or_other(v)
            add(kind, v.retain_top(x), model.retain_top(m, x))
        elif op == "pop_top":
            x = top_of_or_other(v)
            add(kind, v.pop_top(x), model.pop_top(m, x))
        elif op == "retain_empty":
            add(kind, v.retain_empty(), model.retain_empty(m))
        elif op == "pop_branches":
            branches = v.pop_branches()
            expected = model.pop_branches(m)
            assert len(branches) == len(expected)
            for top, rest in branches:
                assert_same_stacks(stacks_of(rest), expected[top])
            if branches:
                top, rest = rng.choice(branches)
                add(kind, rest, expected[top])
        elif op == "inspect":
            assert v.tops() == model.tops(m)
            assert v.has_empty_stack() is model.has_empty_stack(m)
            assert v.max_depth() == model.max_depth(m)
            assert v.is_empty() is model.is_empty(m)
            try:
                expected = model.top(m)
            except ValueError:
                assert failure_of(v.top) == (ValueError, NO_TOP)
            else:
                assert v.top() == expected
            for method, expected_error in ((v.joined_weight, EMPTY),
                                           (v.empty_weight, NO_EMPTY_STACK)):
                try:
                    expected = getattr(model, method.__name__)(m)
                except ValueError:
                    assert failure_of(method) == (ValueError, expected_error)
                else:
                    assert same_weight(method(), expected)
        elif op == "failing-join":
            # A join that fails: the failure is this thread's own, and it is
            # raised by this call, whatever other threads do meanwhile.
            pairs = v.to_stacks() if kind == "weighted" else []
            if pairs:
                s = rng.choice(pairs)[0]
                failing = V.from_stack(s, Failing(me))
                assert failure_of(lambda: failing.merge(v)) == (ThreadFailure, str(me))
                failures.append(me)
        else:
            check_invariants(v)
    report.append((seed, steps, len(failures)))


def run_threads(target, count):
    errors, threads = [], []

    def guarded(*args):
        try:
            target(*args)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    for i in range(count):
        threads.append(threading.Thread(target=guarded, args=(i,)))
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
        assert not t.is_alive(), "a thread hung"
    return errors


def test_threads_work_concurrently(fast_switching, unraisable):
    report = []
    Switches.count = 0
    errors = run_threads(lambda i: worker(1000 + i, STEPS, report), THREADS)
    assert errors == [], errors[0]
    assert sorted(r[0] for r in report) == [1000 + i for i in range(THREADS)]
    assert all(steps == STEPS for _, steps, _ in report)
    assert sum(f for _, _, f in report) > 0, "no thread ever ran a failing join"
    assert Switches.count > 100, "the threads hardly interleaved"
    assert unraisable == []


def test_main_thread_works_while_threads_run(fast_switching):
    """The main thread runs the same kind of work meanwhile, in short bursts,
    and its pending failures stay its own."""
    report, rounds, errors = [], [], []
    background = threading.Thread(target=lambda: errors.extend(
        run_threads(lambda i: worker(2000 + i, STEPS // 2, report), 2)))
    background.start()
    while background.is_alive():
        worker(3000 + len(rounds), 50, rounds)
    background.join()
    assert errors == [], errors[0]
    assert len(report) == 2 and len(rounds) > 1


# --------------------------------------------------------------------------
# Values that outlive their thread, or travel between threads


class Tracked:
    __slots__ = ("__weakref__",)

    def __hash__(self):
        return 3

    def __eq__(self, other):
        return self is other


def test_value_released_in_main_thread_after_its_thread_ended(unraisable):
    box = []
    value = Tracked()
    alive = weakref.ref(value)

    def body():
        v = V.from_stacks([([value, 1], SetWeight({1})), ([2], SetWeight({2}))]).push(value)
        box.extend([v, v.pop(), (v.merge(v),)])
        del v

    t = threading.Thread(target=body)
    t.start()
    t.join()
    assert not t.is_alive()
    del value
    box.clear()  # three Veldra objects of the ended thread go here
    gc.collect()
    message = "veldra::python::PyVeldra is unsendable, but is being dropped on another thread"
    assert unraisable == [(RuntimeError, message)] * 3
    # Their graphs were not touched from the wrong thread: the value stays alive.
    assert alive() is not None
    # And the module carries on, on this thread and on a new one.
    v = V.from_stack([1, 2]).merge(V.from_stack([1, 3]))
    assert sorted(tuple(s) for s, _ in v.to_stacks()) == [(1, 2), (1, 3)]
    check_invariants(v)
    out = []
    t = threading.Thread(target=lambda: out.append(V.from_stack([4]).push(5).to_stacks()))
    t.start()
    t.join()
    assert out == [[([4, 5], None)]]


def test_values_travel_between_threads_as_opaque_references(unraisable):
    """Threads that do not own a value may hold it, pass it on inside
    containers, compare it by identity and use it as a key; only its owner
    calls its methods, and it comes home intact."""
    to_main, to_relay, home = queue.Queue(), queue.Queue(), queue.Queue()
    owner_done = threading.Event()
    results = {}

    def owner():
        w1, w2 = SetWeight({1}), SetWeight({2})
        a = V.from_stacks([([1, 2], w1), ([3], w2)])
        b = a.push(4)
        sent = {"pair": (a, b), "nested": [[b], {"a": a}]}
        to_main.put(sent)
        back = home.get(timeout=30)
        # The very objects come back, still whole and still usable here.
        assert back["pair"][0] is a and back["pair"][1] is b
        assert back["nested"][1]["a"] is a
        merged = back["pair"][0].merge(back["nested"][0][0])
        results["stacks"] = stacks_of(merged)
        results["expected"] = model.merge(stacks_of(a), stacks_of(b))
        check_invariants(merged)
        del sent, back, merged
        owner_done.wait(30)
        del a, b  # the last references go on the owning thread

    def relay():
        item = to_relay.get(timeout=30)
        # Opaque uses only: identity, hashing by identity, type checks.
        pair = item["pair"]
        assert pair[0] is not pair[1] and pair[0] != pair[1]
        keyed = {pair[0]: "a", pair[1]: "b"}
        assert keyed[item["nested"][0][0]] == "b"
        assert type(pair[0]) is V and isinstance(pair[1], V)
        home.put(item)

    threads = [threading.Thread(target=owner), threading.Thread(target=relay)]
    for t in threads:
        t.start()
    received = to_main.get(timeout=30)
    assert all(type(v) is V for v in received["pair"])
    to_relay.put(received)
    del received
    threads[1].join(30)
    owner_done.set()
    threads[0].join(30)
    assert not any(t.is_alive() for t in threads)
    assert_same_stacks(results["stacks"], results["expected"])
    assert unraisable == []


# --------------------------------------------------------------------------
# Callbacks on the owner thread


def test_callbacks_use_values_of_their_own_thread(fast_switching):
    """A join or == running on the owner thread may use that thread's values,
    the receiver among them; meanwhile other threads work undisturbed."""
    out = {}

    def body(i):
        helper = V.from_unweighted([[i, 1], [i, 2]])
        used = []

        class Reader:
            def __init__(self, items):
                self.items = frozenset(items)

            def join(self, other):
                # Uses this thread's values from inside the merge.
                used.append(sorted(tuple(s) for s, _ in helper.merge(helper.push(9)).to_stacks()))
                used.append(receiver[0].max_depth())
                receiver[0]._dump_json()
                time.sleep(0)
                return Reader(self.items | other.items)

        class Key:
            def __init__(self, v):
                self.v = v

            def __hash__(self):
                return 11

            def __eq__(self, other):
                if isinstance(other, Key):
                    used.append(len(helper.pop_branches()))
                    return self.v == other.v
                return NotImplemented

        receiver = [V.from_stack([Key(0), Key(i)], Reader({"a"}))]
        for n in range(200):
            other = V.from_stack([Key(0), Key(i)], Reader({n}))
            receiver[0] = receiver[0].merge(other)
        [(stack, weight)] = receiver[0].to_stacks()
        out[i] = ([k.v for k in stack], weight.items, len(used))

    errors = run_threads(body, THREADS)
    assert errors == [], errors[0]
    for i in range(THREADS):
        stack, items, used = out[i]
        assert stack == [0, i]
        assert items == {"a", *range(200)}
        assert used >= 200 * 4


def test_foreign_value_inside_a_callback_fails_that_call():
    """A callback that touches another thread's value gets PanicException;
    left uncaught, it is the first failure of the enclosing call."""
    foreign = V.from_stack([1])
    out = {}

    class Nosy:
        def join(self, other):
            foreign.to_stacks()
            return self

    def body():
        try:
            V.from_stack([5], Nosy()).merge(V.from_stack([5], Nosy()))
        except BaseException as e:  # noqa: BLE001
            out["error"] = e.with_traceback(None)
        out["after"] = V.from_stack([5], Nosy()).to_stacks()[0][0]

    t = threading.Thread(target=body)
    t.start()
    t.join()
    assert isinstance(out["error"], veldra.PanicException)
    assert "is unsendable, but sent to another thread" in str(out["error"])
    assert out["after"] == [5]
