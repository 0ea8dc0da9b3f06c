"""Running out of memory, and memory that stays flat under a long workload."""

import ctypes
import gc
import os
import random
import subprocess
import sys
import textwrap
import tracemalloc

import pytest

from invariants import check_invariants
from model import SetWeight, Token
from veldra import Veldra as V
from veldra import _native

TESTS = os.path.dirname(os.path.abspath(__file__))  # where the children find the helper modules

# --------------------------------------------------------------------------
# Out of memory: MemoryError, and the interpreter carries on

# The child lowers its own address-space limit once everything it needs is
# loaded, makes operations that cannot get their memory, and after each one
# checks that the module still works. Only the soft limit moves, so the child
# can lift it again.
OOM_CHILD = textwrap.dedent(r"""
    import gc, resource, sys
    sys.path.insert(0, sys.argv[1])  # the tests' helper modules
    from builders import binary
    from model import SetWeight
    from veldra import Veldra as V

    def vm_size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    _, hard = resource.getrlimit(resource.RLIMIT_AS)

    # Limits the address space to what is mapped now, fills the free memory
    # inside it with ballast, then gives `spare` bytes of it back: the next
    # operation has about that much to work with.
    def squeeze(spare):
        resource.setrlimit(resource.RLIMIT_AS, (vm_size(), hard))
        ballast = []
        for size in (1 << 16, 1 << 10, 64):
            try:
                while True:
                    ballast.append(bytes(size))
            except MemoryError:
                pass
        freed = 0
        while freed < spare and ballast:
            freed += len(ballast[0])
            del ballast[0]
        return ballast

    def unlimit():
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

    def still_works():
        unlimit()
        assert gc.isenabled(), "the collector was left paused"
        v = V.from_stacks([([1, 2], SetWeight({1})), ([1, 3], SetWeight({2})), ([1, 2], SetWeight({3}))])
        v = v.merge(V.from_stack([1, 3], SetWeight({4}))).push(9).pop()
        got = sorted((tuple(s), sorted(w.items)) for s, w in v.to_stacks())
        assert got == [((1, 2), [1, 3]), ((1, 3), [2, 4])], got
        assert v._dump_structure()["nodes"][0]["paths"] == 2

    def expect_memory_error(name, call, spare):
        ballast = squeeze(spare)
        try:
            call()
        except MemoryError:
            outcome = "MemoryError"
        else:
            outcome = "no MemoryError"
        finally:
            del ballast
            unlimit()
        print(name, outcome, flush=True)
        assert outcome == "MemoryError", name
        still_works()

    # A merge that runs out half-way leaves both inputs as they were.
    # Every top is on both sides, over different stacks: each pair of
    # children is merged into a new node.
    a = V.from_stacks([([0, i], SetWeight({i})) for i in range(100_000)])
    b = V.from_stacks([([1, i], SetWeight({i})) for i in range(100_000)])
    before = [x._dump_structure()["nodes"][0] for x in (a, b)]
    expect_memory_error("merge", lambda: a.merge(b), 2 << 20)
    assert [x._dump_structure()["nodes"][0] for x in (a, b)] == before
    assert a.merge(b)._dump_structure()["nodes"][0]["paths"] == 200_000

    # A construction that runs out half-way.
    stacks = [[i, i + 1, i + 2] for i in range(200_000)]
    expect_memory_error("from_unweighted", lambda: V.from_unweighted(stacks), 2 << 20)
    # A stack far too long for the memory left: the room for its items.
    expect_memory_error("from_stack", lambda: V.from_stack(range(10 ** 8)), 64 << 20)
    expect_memory_error("with_stack", lambda: V.from_stack([1]).with_stack(range(10 ** 8)), 64 << 20)

    # Enumerating 2**22 stacks of 22 values from a graph of a few dozen nodes.
    wide = binary(V.from_stack([]), 22)
    assert wide._dump_structure()["nodes"][0]["paths"] == 2 ** 22
    expect_memory_error("to_stacks", lambda: wide.to_stacks(2 ** 30), 16 << 20)

    # Pushing one value until nothing is left: nothing but the chain of
    # nodes grows, one per push.
    def push_forever():
        v = V.from_stack([])
        while True:
            v = v.push(0)
    expect_memory_error("push", push_forever, 16 << 20)

    print("OK")
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits are Linux-only here")
@pytest.mark.skipif(bool(os.environ.get("VELDRA_SANITIZED")),
                    reason="the sanitizer's shadow memory does not fit an address-space limit")
def test_out_of_memory_raises_memory_error_and_the_interpreter_carries_on():
    child = subprocess.run([sys.executable, "-c", OOM_CHILD, TESTS], capture_output=True, text=True,
                           timeout=300)
    report = f"exit {child.returncode}\nstdout:\n{child.stdout}\nstderr:\n{child.stderr}"
    assert child.returncode == 0, report
    lines = child.stdout.split()
    assert lines[-1] == "OK", report
    for name in ("from_stack", "with_stack", "to_stacks", "push", "merge", "from_unweighted"):
        assert f"{name} MemoryError" in child.stdout, report
    assert "internal fault" not in child.stderr, report


# --------------------------------------------------------------------------
# Releasing a value needs no memory

# The child builds a value, makes every allocation fail from then on, and
# drops the value: a program that caught MemoryError and lets big values go
# to recover must not die exactly then.
RELEASE_CHILD = textwrap.dedent(r"""
    import gc, sys, _testcapi
    sys.path.insert(0, sys.argv[1])  # the tests' helper modules
    from builders import push_chain
    from model import SetWeight
    from veldra import Veldra as V

    kind, size = sys.argv[2], int(sys.argv[3])
    if kind == "wide weighted":
        v = V.from_stacks([([0, i], SetWeight({i})) for i in range(size)])
    elif kind == "wide unweighted":
        v = V.from_unweighted([[0, i] for i in range(size)])
    else:
        v = push_chain(size)
    gc.collect()
    gc.disable()
    _testcapi.set_nomemory(0)  # every allocation fails from here on
    del v
    _testcapi.remove_mem_hooks()
    print("released", flush=True)
""")


@pytest.mark.parametrize("kind, size", [
    ("wide weighted", 1_000),
    ("wide weighted", 100_000),
    ("wide unweighted", 100_000),
    ("deep", 1_000_000),
])
def test_release_needs_no_memory(kind, size):
    pytest.importorskip("_testcapi")
    child = subprocess.run([sys.executable, "-c", RELEASE_CHILD, TESTS, kind, str(size)],
                           capture_output=True, text=True, timeout=300)
    report = f"exit {child.returncode}\nstdout:\n{child.stdout}\nstderr:\n{child.stderr}"
    assert child.returncode == 0 and child.stdout.split() == ["released"], report


# --------------------------------------------------------------------------
# A long mixed workload leaves memory flat

OPERATIONS = 100_000
WARM_UP = 20_000


def workload(rng, pools, tokens, weights, count):
    """`count` random operations on bounded pools of weighted and unweighted
    values (kept apart, so that no join meets None); old values are dropped."""
    for _ in range(count):
        kind = rng.choice("wu")
        pool = pools[kind]
        op = rng.randrange(12) if pool else 0
        if op == 0:
            stacks = [[rng.choice(tokens) for _ in range(rng.randrange(4))]
                      for _ in range(rng.randrange(1, 4))]
            if kind == "w":
                v = V.from_stacks([(s, rng.choice(weights)) for s in stacks])
            else:
                v = V.from_unweighted(stacks)
        else:
            v = rng.choice(pool)
            if op == 1:
                v = v.push(rng.choice(tokens)) if v.max_depth() < 8 else v.popn(3)
            elif op == 2:
                v = v.pop()
            elif op == 3:
                v = v.popn(rng.randrange(3))
            elif op in (4, 5):
                v = v.merge(rng.choice(pool))
            elif op == 6:
                v = V.merge_all(rng.choice(pool) for _ in range(3))
            elif op == 7:
                v = v.retain_top(rng.choice(tokens)) if rng.random() < 0.5 else v.retain_empty()
            elif op == 8:
                v = v.pop_top(rng.choice(tokens))
            elif op == 9:
                branches = v.pop_branches()
                v = branches[0][1] if branches else v
            elif op == 10:
                v = v.with_stack([rng.choice(tokens)], rng.choice(weights) if kind == "w" else None)
            else:
                try:
                    v.to_stacks(256)
                except OverflowError:
                    pass
                if v:
                    v.joined_weight()
                v.tops()
                v._dump_structure()
        if len(pool) < 16:
            pool.append(v)
        else:
            pool[rng.randrange(len(pool))] = v  # the replaced value is released


def check_all(values):
    for v in values:
        check_invariants(v)


def c_heap_in_use():
    """Bytes the C allocator has handed out (glibc), or None where unknown."""
    try:
        info = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
            "uordblks", "fordblks", "keepcost")]

    info.restype = MallInfo2
    got = info()
    in_use = got.uordblks + got.hblkhd
    return in_use or None  # a sanitizer's allocator reports nothing


def test_long_workload_leaves_memory_flat():
    rng = random.Random(7)
    tokens = [Token(i) for i in range(6)]
    weights = [SetWeight({i}) for i in range(4)]
    watched = tokens + weights
    counts = [sys.getrefcount(x) for x in watched]

    pools = {"w": [], "u": []}
    gc.collect()
    tracemalloc.start()
    try:
        # The graph's nodes come from the interpreter's allocator, so the
        # tracer sees them: a chain of pushes of one value is nodes only.
        before, _ = tracemalloc.get_traced_memory()
        chain = V.from_stack([])
        for _ in range(10_000):
            chain = chain.push(tokens[0])
        assert tracemalloc.get_traced_memory()[0] - before > 10_000 * 32
        del chain

        workload(rng, pools, tokens, weights, WARM_UP)
        for pool in pools.values():
            pool.clear()
        gc.collect()
        warm, _ = tracemalloc.get_traced_memory()
        warm_heap = c_heap_in_use()
        for _ in range(4):
            workload(rng, pools, tokens, weights, (OPERATIONS - WARM_UP) // 4)
            for pool in pools.values():
                check_all(pool[:3])
                pool.clear()
        gc.collect()
        end, _ = tracemalloc.get_traced_memory()
        end_heap = c_heap_in_use()
    finally:
        tracemalloc.stop()
    assert end - warm < 1 << 20, f"traced memory grew by {end - warm} bytes"
    if warm_heap is not None and end_heap is not None:
        # Edge tables and other containers inside nodes come from the C heap.
        assert end_heap - warm_heap < 2 << 20, f"C heap grew by {end_heap - warm_heap} bytes"
    assert [sys.getrefcount(x) for x in watched] == counts


# --------------------------------------------------------------------------
# A version made from a long weighted run keeps only what it adds


def retained_bytes(build):
    """Bytes traced that stay allocated while what build() returns is kept
    (every block taken from the allocator: none kept from before, unseen)."""
    gc.collect()
    reuse = _native._reuse_freed_blocks(False)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        kept = build()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
        _native._reuse_freed_blocks(reuse)
    assert kept
    return after - before


def bytes_per_version(start, make, count=1000):
    """Bytes traced per value make(start) returns, all of them kept."""
    return retained_bytes(lambda: [make(start) for _ in range(count)]) / count


@pytest.mark.parametrize("make", [
    lambda v: v.pop().push(7),
    lambda v: v.push(7),
    lambda v: v.pop().push(7).push(8),
], ids=["pop then push", "fork", "pop then push twice"])
def test_versions_of_a_weighted_run_keep_only_what_they_add(make):
    # Every version is made from the same value, so all but the first fork it.
    cost = {}
    for depth in (100, 10_000):
        body = list(range(depth))
        weighted = V.from_stacks([([-1, *body], SetWeight({0})), ([-2, *body], SetWeight({1}))])
        cost["weighted", depth] = bytes_per_version(weighted, make)
        cost["unweighted", depth] = bytes_per_version(V.from_stack(body), make)
    assert cost["weighted", 10_000] <= cost["weighted", 100] + 8, cost
    # No more than the same versions of an unweighted run.
    assert cost["weighted", 10_000] <= cost["unweighted", 10_000], cost


# --------------------------------------------------------------------------
# A version of a big value with one stack more keeps only what it adds: the
# few chunks of the big table on the path of the new key, not a copy of it.


ADDITIONS = {
    "merge": lambda v, s, w: v.merge(V.from_stack(s, w)),
    "with_stack": lambda v, s, w: v.with_stack(s, w),
    "merge_all": lambda v, s, w: V.merge_all([v, V.from_stack(s, w)]),
}
SHAPES = {
    "distinct tops": lambda i: [0, 1, i],
    "one top": lambda i: [0, i, 7],
    "parser-like": lambda i: [0, i % 50, i, 3, 7],
}


@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
@pytest.mark.parametrize("add", ADDITIONS.values(), ids=ADDITIONS.keys())
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_a_stack_added_to_a_big_value_costs_what_it_adds(weighted, add, shape):
    cost = {}
    for count in (1_000, 100_000):
        if weighted:
            big = V.from_stacks([(shape(i), SetWeight({i})) for i in range(count)])
        else:
            big = V.from_unweighted([shape(i) for i in range(count)])
        new = shape(count + 1)
        cost[count] = bytes_per_version(big, lambda v: add(v, new, SetWeight({-1}) if weighted else None), 200)
    # A copy of the table would take 32 bytes and more per key.
    assert cost[100_000] < 1.5 * cost[1_000] and cost[100_000] < 8_000, cost


# --------------------------------------------------------------------------
# A part that every stack shares is kept once


@pytest.mark.parametrize("construct", [
    lambda stacks: V.from_unweighted(stacks),
    lambda stacks: V.from_stacks([(s, None) for s in stacks]),
    lambda stacks: V.from_stacks([(s, SetWeight({i % 3})) for i, s in enumerate(stacks)]),
], ids=["from_unweighted", "from_stacks without weights", "from_stacks with weights"])
def test_a_common_top_costs_nothing_per_stack(construct):
    rng = random.Random(5)
    bottoms = [[rng.randrange(1000) for _ in range(4)] for _ in range(5000)]
    top = [f"top {i}" for i in range(32)]
    alone = retained_bytes(lambda: construct(bottoms)) / len(bottoms)
    topped = retained_bytes(lambda: construct([b + top for b in bottoms])) / len(bottoms)
    # The top's values are stored once, not with every stack.
    assert topped <= alone + 16, (alone, topped)
    check_invariants(construct([b + top for b in bottoms[:50]]))


# --------------------------------------------------------------------------
# What a call lets go of is released before it returns


class Tracked:
    """A hashable value and a weight (join makes a new one) that knows which
    of its instances are alive."""

    alive = set()
    born = 0

    def __init__(self):
        Tracked.born += 1
        self.n = Tracked.born
        Tracked.alive.add(self.n)

    def __hash__(self):
        return self.n

    def join(self, other):
        return Tracked()

    def __del__(self):
        Tracked.alive.discard(self.n)


def drop_the_last_value():
    holder = [V.from_stacks([([Tracked()], Tracked())])]
    holder.clear()  # the Veldra, the value and the weight go with it
    return ()


def drop_many_values():
    # More than the drop list keeps room for.
    holder = [V.from_unweighted([[Tracked(), Tracked()] for _ in range(1000)])]
    holder.clear()
    return ()


class CallingBack(Tracked):
    """Its finaliser makes and drops a value of its own, with values that die."""

    def __hash__(self):
        return self.n

    def __del__(self):
        super().__del__()
        V.from_stacks([([Tracked(), Tracked()], Tracked()), ([Tracked()], Tracked())]).pop()


def drop_values_that_call_back_in():
    holder = [V.from_unweighted([[CallingBack()] for _ in range(100)])]
    holder.clear()
    return ()


def join_three_weights():
    # Two joins: the first one's result lives only inside the call.
    return V.from_stacks([([1], Tracked()) for _ in range(3)])


@pytest.mark.parametrize("call,kept", [
    (drop_the_last_value, lambda result: set()),
    (drop_many_values, lambda result: set()),
    (drop_values_that_call_back_in, lambda result: set()),
    (join_three_weights, lambda result: {w.n for _, w in result.to_stacks()}),
], ids=["dealloc", "dealloc-many", "dealloc-calls-back-in", "joins"])
def test_released_before_the_call_returns(call, kept):
    Tracked.alive.clear()
    gc.disable()  # only reference counts free here
    try:
        result = call()
        alive = set(Tracked.alive)
        assert alive == kept(result)
    finally:
        gc.enable()
