"""Ctrl-C during long native work.

Each case of CASES runs one long operation in a child process (this file, run
as a script). The parent sends SIGINT shortly after the operation starts and
checks that KeyboardInterrupt arrives within DEADLINE, that the child released
what the operation had built, found its operands unchanged and still usable,
and exited cleanly.

The in-process tests at the end run a SIGALRM handler of their own in the
middle of an operation: a handler may call back into the module, and what it
raises ends the operation.
"""

import gc
import itertools
import json
import os
import random
import signal
import subprocess
import sys
import time
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Callable

import pytest

from builders import binary, deep_weighted, push_chain
from model import SetWeight
from veldra import Veldra, pop_paths

# The parent interrupts its child with SIGINT, and the in-process tests arm
# an interval timer: both need POSIX signals.
pytestmark = pytest.mark.skipif(
    not hasattr(signal, "setitimer"), reason="needs POSIX signals and interval timers"
)

SIGNAL_AFTER = 0.15  # seconds from the start of the operation to SIGINT
DEADLINE = 0.5  # seconds from SIGINT to KeyboardInterrupt
# Blocks of the interpreter's allocator that may differ after an interrupted
# operation (caches, the exception's remains); a partial result is far larger.
BLOCK_SLACK = 1_000


class SlowKey:
    """A stack value whose == is Python code that takes a while, so that a
    signal is most likely handled while it runs."""

    __slots__ = ("k",)

    def __init__(self, k):
        self.k = k

    def __hash__(self):
        return self.k

    def __eq__(self, other):
        for _ in range(100):
            pass
        return self.k == other.k


# --------------------------------------------------------------------------
# The cases. `build` returns the operation and a probe of its operands: the
# probe's result must be the same before and after the interrupt. Probes
# compare the whole structure dump and the stacks where that costs less than
# the operation itself, else parts of them.


@dataclass
class Case:
    build: Callable


def stacks_and_dump(*values):
    return [(v._dump_json(), v.to_stacks()) for v in values]


def to_stacks_distinct():
    x = binary(Veldra.from_unweighted([[]]), 20)  # 2**20 distinct stacks
    return lambda: x.to_stacks(1 << 21), lambda: (x._dump_json(), stacks_and_dump(x.popn(8)))


def pop_paths_distinct():
    x = binary(Veldra.from_unweighted([[]]), 20)  # 2**20 distinct sequences of 20 values
    return lambda: pop_paths(x, 20, 1 << 21), lambda: (x._dump_json(), stacks_and_dump(x.popn(8)))


def popn_wide_unions():
    # Every level popped unites the children of thousands of alternatives.
    r = random.Random(5)
    x = Veldra.from_unweighted([[r.randrange(16) for _ in range(10)] for _ in range(400_000)])
    return lambda: x.popn(9), lambda: (x.tops(), x.max_depth(), x.pop_top(3).popn(8).to_stacks())


def chain_probe(x, n):
    return lambda: (x.to_stacks(), x.popn(n - 8)._dump_json())


def dump_structure_chain():
    n = 1_000_000
    x = push_chain(n)
    return x._dump_structure, chain_probe(x, n)


def dump_json_chain():
    n = 1_000_000
    x = push_chain(n)
    return x._dump_json, chain_probe(x, n)


def from_unweighted_many():
    data = [[1, 2, 3], [1, 2, 4], [5]] * 1_000_000
    small = data[:3]
    return lambda: Veldra.from_unweighted(data), lambda: (data[:3] == small, Veldra.from_unweighted(small).to_stacks())


def from_stacks_many():
    a, b = SetWeight({"a"}), SetWeight({"b"})
    data = [([1, 2, 3], a), ([1, 2, 4], b), ([5], a)] * 400_000
    small = data[:3]
    return lambda: Veldra.from_stacks(data), lambda: (data[:3] == small, stacks_and_dump(Veldra.from_stacks(small)))


def merge_all_many():
    x = Veldra.from_stack([1, 2], SetWeight({"x"}))
    y = Veldra.from_stack([1, 3], SetWeight({"y"}))
    return lambda: Veldra.merge_all([x, y] * 1_000_000), lambda: stacks_and_dump(x, y)


def merge_deep():
    levels = 120_000
    a, b = deep_weighted(levels, bottom=0), deep_weighted(levels, bottom=1)

    def probe():
        return [(v.max_depth(), sorted(v.joined_weight().items), sorted(v.tops()), v.popn(levels - 8)._dump_json())
                for v in (a, b)]

    return lambda: a.merge(b), probe


def with_stack_onto_many():
    # The children under each top value are united in long runs of one weight.
    stacks = [list(s) for s in itertools.islice(itertools.product(range(16), repeat=6), 500_000)]
    x = Veldra.from_unweighted(stacks)
    w = SetWeight({"w"})

    def op():
        for _ in range(30):
            x.with_stack([99, 1], w)

    return op, lambda: (x.max_depth(), x.popn(5)._dump_json())


def merge_all_onto_a_big_value():
    # The big table is lent whole; what the others bring goes into copies of
    # its chunks and of its index.
    big = Veldra.from_unweighted([[0, i] for i in range(200_000)])
    pieces = [Veldra.from_stack([1, i]) for i in range(1_000_000)]
    return lambda: Veldra.merge_all([big, *pieces]), lambda: (big._dump_json(), stacks_and_dump(pieces[0], pieces[-1]))


class SlowerKey(SlowKey):
    """A SlowKey whose == takes a few times as long."""

    __slots__ = ()
    __hash__ = SlowKey.__hash__

    def __eq__(self, other):
        for _ in range(500):
            pass
        return self.k == other.k


def merge_into_a_bigger_table_on_the_right():
    # The right operand's table is the bigger: it is lent whole, and every
    # key of the left one is looked up in it, by an == that takes a while,
    # for about a second.
    a = Veldra.from_unweighted([[SlowerKey(i)] for i in range(0, 500_000, 2)])
    b = Veldra.from_unweighted([[SlowerKey(i)] for i in range(600_000)])
    return lambda: a.merge(b), lambda: (a._dump_json(), b._dump_json())


def merge_slow_equality():
    n = 300_000
    a = Veldra.from_stack([SlowKey(-1)] + [SlowKey(i) for i in range(n)])
    b = Veldra.from_stack([SlowKey(-2)] + [SlowKey(i) for i in range(n)])
    return lambda: a.merge(b), lambda: [([s.k for s in stack], w) for v in (a, b) for stack, w in v.to_stacks()]


CASES = {
    "to_stacks-1M-distinct-stacks": Case(to_stacks_distinct),
    "popn-400k-stacks": Case(popn_wide_unions),
    "pop_paths-1M-sequences": Case(pop_paths_distinct),
    "_dump_structure-1M-nodes": Case(dump_structure_chain),
    "_dump_json-1M-nodes": Case(dump_json_chain),
    "from_unweighted-3M-stacks": Case(from_unweighted_many),
    "from_stacks-1M-stacks": Case(from_stacks_many),
    "merge_all-2M-values": Case(merge_all_many),
    "merge-120k-weighted-levels": Case(merge_deep),
    "merge-python-equality": Case(merge_slow_equality),
    "merge-into-a-bigger-table-on-the-right": Case(merge_into_a_bigger_table_on_the_right),
    "with_stack-onto-500k-unweighted": Case(with_stack_onto_many),
    "merge_all-onto-a-200k-table": Case(merge_all_onto_a_big_value),
}


def run_child(name):
    """The child's side: build, probe, run until interrupted, check, report."""
    op, probe = CASES[name].build()
    before = probe()
    gc.collect()
    gc.freeze()  # a collection over the inputs would only add its own pause
    blocks = sys.getallocatedblocks()
    print("start", flush=True)
    started = time.monotonic()
    try:
        op()
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic() - started:.3f}", flush=True)
    else:
        print(f"finished {time.monotonic() - started:.3f}", flush=True)
        try:
            time.sleep(30)  # the signal is on its way
        except KeyboardInterrupt:
            pass
        return
    gc.collect()
    report = {"leaked_blocks": sys.getallocatedblocks() - blocks, "intact": probe() == before}
    print(json.dumps(report), flush=True)


@pytest.mark.parametrize("name", list(CASES))
def test_ctrl_c_stops_the_operation(name):
    # Unbuffered: a line read here takes nothing more from the pipe, so
    # communicate() gets all the rest.
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), name], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, bufsize=0)
    try:
        line = child.stdout.readline().decode()
        assert line == "start\n", line + child.stderr.read().decode()
        time.sleep(SIGNAL_AFTER)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        line = child.stdout.readline().decode()
        arrived = time.monotonic()
        out, err = (text.decode() for text in child.communicate(timeout=120))
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert not line.startswith("finished"), f"finished in {line.split()[1]} s, before the signal: enlarge the input"
    assert line.startswith("interrupted"), line + err
    assert arrived - sent < DEADLINE, f"KeyboardInterrupt {arrived - sent:.3f} s after SIGINT"
    report = json.loads(out)
    assert report["intact"], "the operands changed"
    assert report["leaked_blocks"] < BLOCK_SLACK, report
    assert child.returncode == 0 and err == "", (child.returncode, err)


# --------------------------------------------------------------------------
# A handler of our own, run by the check in the middle of an operation.


class Alarm(Exception):
    pass


class Failure(Exception):
    pass


class Key:
    """A stack value whose == counts its calls, runs `first_call` once, and
    raises the exceptions queued in `raises`, one per call, before it behaves."""

    calls = 0
    raises = []
    first_call = None

    def __init__(self, k):
        self.k = k

    def __hash__(self):
        return hash(self.k)

    def __eq__(self, other):
        Key.calls += 1
        if Key.first_call is not None:
            hook, Key.first_call = Key.first_call, None
            hook()
        if Key.raises:
            raise Key.raises.pop(0)
        return self.k == other.k


@pytest.fixture
def keys():
    Key.calls, Key.raises, Key.first_call = 0, [], None
    yield Key
    Key.calls, Key.raises, Key.first_call = 0, [], None


@contextmanager
def alarm(after, handler):
    """`handler` runs on SIGALRM, `after` seconds after the first == of a Key:
    in long_merge_all, once the first pair is merged."""
    previous = signal.signal(signal.SIGALRM, handler)
    Key.first_call = lambda: signal.setitimer(signal.ITIMER_REAL, after)
    try:
        yield
    finally:
        Key.first_call = None
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


PAIRS = 100_000


def long_merge_all(raises=(), keyed_tail=False):
    """merge_all over one pair whose == raises the exceptions `raises` (it is
    the first merge made), then PAIRS pairs. The tops of the pairs are Keys
    when `keyed_tail`, else ints: no Python code runs after the first pair,
    so a signal handler can only run from the module's own checks."""
    p = Veldra.from_stack([Key(0)])
    q = Veldra.from_stack([Key(0)])
    x = Veldra.from_stack([1, Key(1) if keyed_tail else 1])
    y = Veldra.from_stack([2, Key(2) if keyed_tail else 2])
    Key.raises = list(raises)
    return [p, q, x, y], lambda: Veldra.merge_all([p, q] + [x, y] * PAIRS)


def nested_call(*_):
    """Operations of the module from inside the handler, one of them with a
    failing callback of its own."""
    assert Veldra.from_stack([1]).merge(Veldra.from_stack([2])).to_stacks() == [([1], None), ([2], None)]
    a, b = Veldra.from_stack([Key(5)]), Veldra.from_stack([Key(5)])
    Key.raises = [Failure("nested")]
    with pytest.raises(Failure, match="nested"):
        a.merge(b)


def test_handler_that_calls_back_in_leaves_the_result_alone(keys):
    values, op = long_merge_all()
    expected = op().to_stacks()
    ran = []
    with alarm(0.01, lambda *a: ran.append(nested_call())):
        result = op()
    assert ran, "the operation ended before the alarm"
    assert result.to_stacks() == expected


def test_handler_that_calls_back_in_keeps_the_first_callback_failure(keys):
    # The handler's own operations must neither take nor clear what a
    # callback of the running one recorded.
    first = Failure("first")
    values, op = long_merge_all([first])
    ran = []
    with alarm(0.01, lambda *a: ran.append(nested_call())):
        with pytest.raises(Failure) as caught:
            op()
    assert ran, "the operation ended before the alarm"
    assert caught.value is first


def raise_alarm(*_):
    raise Alarm


@pytest.mark.parametrize("raises", [[], [Failure("recorded")]], ids=["no-failure", "after-a-failure"])
def test_what_the_handler_raises_ends_the_operation(keys, raises):
    values, op = long_merge_all(raises)
    before = [v._dump_json() for v in values]
    gc.collect()
    blocks = sys.getallocatedblocks()
    with alarm(0.01, raise_alarm):
        with pytest.raises(Alarm):
            op()
    gc.collect()
    assert sys.getallocatedblocks() - blocks < BLOCK_SLACK
    assert [v._dump_json() for v in values] == before
    assert Veldra.merge_all(values).max_depth() == 2


@pytest.mark.parametrize("raises,ends_early", [
    ([Failure("late")], False),
    ([KeyboardInterrupt()], True),
    ([Failure("first"), KeyboardInterrupt()], True),
], ids=["failure-runs-on", "interrupt", "interrupt-after-a-failure"])
def test_keyboard_interrupt_from_a_callback_ends_the_operation(keys, raises, ends_early):
    # Ctrl-C handled while a callback runs surfaces in the callback; the
    # operation then stops at its next check instead of running to the end,
    # even when an earlier callback failed.
    values, op = long_merge_all(raises, keyed_tail=True)
    expected = raises[-1] if ends_early else raises[0]
    with pytest.raises(type(expected)) as caught:
        op()
    assert caught.value is expected
    if ends_early:
        assert Key.calls < PAIRS // 4, "the operation ran on after the interrupt"
    else:
        assert Key.calls > PAIRS


# --------------------------------------------------------------------------
# A handler that changes the very sequence being read. Whatever it does, the
# call reads one consistent version of a stack (a snapshot) or, for the
# iterables it walks item by item, what the iteration met; it never crashes
# and keeps no reference.


class Item:
    """A stack value hashed by Python code, where a handler may run."""

    __slots__ = ("k",)

    def __init__(self, k):
        self.k = k

    def __hash__(self):
        return hash(self.k)

    def __eq__(self, other):
        return isinstance(other, Item) and other.k == self.k


def key_of(value):
    return value.k if isinstance(value, Item) else value


@dataclass
class Reader:
    """A method that reads a sequence built of `element(k)`s: `call` runs it
    on the sequence; its result read as stacks of keys is, for a `snapshot`
    read, exactly `stacks(version)` of one version of the sequence, else a
    subset of what any version holds."""

    element: Callable
    call: Callable
    stacks: Callable
    snapshot: bool
    scale: int  # how many elements, relative to a stack's values


def as_stack(seq):
    return {tuple(key_of(v) for v in seq)}


def listed(result):
    return {tuple(key_of(v) for v in stack) for stack, _ in result.to_stacks(1 << 21)}


BOTTOM = -1
READERS = {
    "from_stack": Reader(lambda make, k: make(k), Veldra.from_stack, as_stack, True, 1),
    "with_stack": Reader(lambda make, k: make(k), lambda seq: Veldra.from_stack([BOTTOM]).with_stack(seq),
                         lambda seq: as_stack(seq) | {(BOTTOM,)}, True, 1),
    "from_stacks-stack": Reader(lambda make, k: make(k), lambda seq: Veldra.from_stacks([(seq, None)]),
                                as_stack, True, 1),
    "from_stacks-entries": Reader(lambda make, k: ([make(k)], None), Veldra.from_stacks,
                                  lambda seq: {(key_of(s[0]),) for s, _ in seq}, False, 10),
    "from_unweighted-stack": Reader(lambda make, k: make(k), lambda seq: Veldra.from_unweighted([seq]),
                                    as_stack, True, 1),
    "from_unweighted-stacks": Reader(lambda make, k: [make(k)], Veldra.from_unweighted,
                                     lambda seq: {(key_of(s[0]),) for s in seq}, False, 10),
    "merge_all": Reader(lambda make, k: Veldra.from_stack([make(k)]), Veldra.merge_all,
                        lambda seq: set().union(*(listed(v) for v in seq)), False, 10),
}
# Values of a stack: built-in scalars are read and hashed in one pass;
# other objects are hashed by their own Python code. The ints are big enough
# to be counted objects (small ones are immortal from 3.12 on).
ITEMS = {"scalars": (lambda k: k + 1_000_000_000, 1_000_000), "objects": (Item, 200_000)}
MUTATIONS = {
    "clear": lambda seq, element: seq.clear(),
    "grow": lambda seq, element: seq.extend(element(-k) for k in range(2, 1002)),
    "replace": lambda seq, element: seq.__setitem__(slice(None), [element(-k) for k in range(2, len(seq) + 2)]),
}


@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("items", ITEMS)
@pytest.mark.parametrize("reader", READERS)
def test_handler_that_changes_the_sequence_being_read(reader, items, mutation):
    r = READERS[reader]
    make, count = ITEMS[items]
    element = lambda k: r.element(make, k)  # noqa: E731
    seq = [element(k) for k in range(count // r.scale)]
    watched = seq[0]
    refs = sys.getrefcount(watched)
    before = r.stacks(seq)
    ran = []

    def change(*_):
        ran.append(True)
        MUTATIONS[mutation](seq, element)

    previous = signal.signal(signal.SIGALRM, change)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        result = r.call(seq)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert ran, "the handler did not run"
    after = r.stacks(seq)
    got = listed(result)
    if r.snapshot:
        assert got in (before, after)
    else:
        assert got <= before | after
    del seq, result, before, after, got
    gc.collect()
    assert sys.getrefcount(watched) == refs - 1  # the list's reference is gone too


if __name__ == "__main__":
    run_child(sys.argv[1])
