"""Every allocation an operation makes can fail, one at a time.

For each operation, on small random values of both layers, the harness makes
the 1st, 2nd, ... allocation after the call starts fail (the interpreter's
allocator hook; the module allocates all its own memory through the
interpreter's allocators, so the hook reaches every allocation it makes),
and checks after each failure: MemoryError raised, the operands unchanged,
the same call without a failure giving the same answer as before, the
result's invariants clean. It goes on until the call has succeeded a number
of times in a row. At the end, nothing the failed calls made is left behind.

VELDRA_ALLOCATION_SWEEP=<values> sweeps more random values per operation.
"""

import fnmatch
import gc
import posixpath
import os
import random
import shutil
import subprocess
import sys
import tracemalloc

import pytest

from invariants import check_invariants
from model import SetWeight, Token
from veldra import Veldra as V
from veldra import pop_paths
from veldra import _native

_testcapi = pytest.importorskip("_testcapi")

VALUES_PER_CASE = int(os.environ.get("VELDRA_ALLOCATION_SWEEP", "8"))
# A sweep ends once this many failure points in a row went unnoticed (the
# failing allocation came after the call, or was one the call may absorb).
SUCCESSES_TO_END = 12
MOST_FAILURE_POINTS = 20_000


@pytest.fixture(autouse=True)
def every_block_from_the_allocator():
    """Freed blocks kept for reuse never fail: with reuse on, the hook would
    not reach the allocations they serve."""
    was = _native._reuse_freed_blocks(False)
    yield
    _native._reuse_freed_blocks(was)


def fail_allocation(n, call):
    """call() with only the allocation numbered n (from 0) failing: (result, error)."""
    _testcapi.set_nomemory(n, n + 1)
    try:
        result = call()
    except BaseException as error:  # noqa: BLE001 - the harness judges it
        _testcapi.remove_mem_hooks()
        return None, error
    _testcapi.remove_mem_hooks()
    return result, None


def observe(result):
    """What a result shows of itself, as plain data."""
    if isinstance(result, V):
        return ("Veldra", result._dump_json(), result.to_stacks(max_stacks=10**6))
    if isinstance(result, list) and result and isinstance(result[0], tuple) and isinstance(result[0][1], V):
        return [(top, observe(rest)) for top, rest in result]
    if isinstance(result, (SetWeight, type(None), bool, int, str, set, list, dict)):
        return repr(result) if isinstance(result, (set, dict)) else result
    return repr(result)


def snapshot(values):
    return [(v._dump_json(), v.to_stacks(max_stacks=10**6)) for v in values]


def sweep(operands, call):
    """Fails every allocation of call() in turn and checks what follows each
    failure; returns (how many failed the call, how many points were tried)."""
    before = snapshot(operands)
    expected = observe(call())
    failures = 0
    successes_in_a_row = 0
    n = 0
    while successes_in_a_row < SUCCESSES_TO_END:
        assert n < MOST_FAILURE_POINTS, "the sweep does not end"
        result, error = fail_allocation(n, call)
        n += 1
        if error is None:
            successes_in_a_row += 1
            assert observe(result) == expected, f"a wrong result after failing allocation {n - 1}"
            continue
        successes_in_a_row = 0
        failures += 1
        assert isinstance(error, MemoryError), f"allocation {n - 1}: {type(error).__name__}: {error}"
        del error
        assert snapshot(operands) == before, f"an operand changed after failing allocation {n - 1}"
        again = call()
        assert observe(again) == expected, f"a wrong answer after failing allocation {n - 1}"
        if isinstance(again, V):
            check_invariants(again)
    return failures, n


# What taking and comparing snapshots allocates for itself (the filters match
# file names through fnmatch and os.path, which fill caches of their own).
MEASUREMENT_FILTERS = [tracemalloc.Filter(False, module.__file__) for module in (tracemalloc, fnmatch, posixpath)]


def left_behind(call, points):
    """Bytes still held, once everything is collected, after failing each of
    the first `points` allocations of call() in turn, eight times over. The
    interpreter (and the measurement) fill caches of their own the first times
    round, which two rounds beforehand take care of; with no points, what
    remains is the measurement's own."""

    def traced():
        gc.collect()
        return tracemalloc.take_snapshot().filter_traces(MEASUREMENT_FILTERS)

    def fail_each():
        for n in range(points):
            fail_allocation(n, call)

    for _ in range(2):
        traced()
        fail_each()
    before = traced()
    for _ in range(8):
        fail_each()
    return sum(stat.size_diff for stat in traced().compare_to(before, "filename"))


# 3.10 keeps a frame for some functions that raised, and which ones varies
# from round to round: a couple of hundred bytes come and go. Leaving one node
# behind per round is more than that over eight rounds.
LEAK_SLACK = 256 if sys.version_info < (3, 11) else 0


def random_stacks(rng, layer, values=4):
    count = rng.randint(1, 12)
    stacks = []
    for _ in range(count):
        depth = rng.randint(0, 5)
        stack = [rng.choice([rng.randrange(values), Token(rng.randrange(values))]) for _ in range(depth)]
        weight = None if layer == "unweighted" else SetWeight({rng.randrange(6)})
        stacks.append((stack, weight))
    return stacks


def random_value(rng, layer):
    entries = random_stacks(rng, layer)
    if layer == "unweighted":
        return V.from_unweighted([s for s, _ in entries])
    return V.from_stacks(entries)


def random_run(rng, layer):
    """Two stacks with a common top run, then pushes, pops and forks at random:
    the run ends up spread over vectors that versions share."""
    top = [Token(rng.randrange(4)) for _ in range(rng.randint(0, 6))]
    if layer == "unweighted":
        v = V.from_unweighted([[0, *top], [1, *top]])
    else:
        v = V.from_stacks([([0, *top], SetWeight({0})), ([1, *top], SetWeight({1}))])
    for _ in range(rng.randint(1, 8)):
        if rng.random() < 0.4:
            v = v.pop()
        v.push(Token(9))  # takes the room in front of v
        v = v.push(Token(rng.randrange(4)))
    return v


def outcome(call):
    """What call() returns, or the error it raises (MemoryError passes through)."""
    try:
        return call()
    except MemoryError:
        raise
    except Exception as error:  # noqa: BLE001 - a documented error is an answer too
        return type(error).__name__, str(error)


def branches_round(v):
    return V.merge_all([rest.push(top).push(0) for top, rest in v.pop_branches()])


def onto_one_weight(rng, layer):
    """A value whose keys hold several children of one weight (None, or one
    SetWeight object in a holder per stack), and a stack of another weight
    added with a top of theirs: the merge unites the children of a key in
    runs of that weight."""
    # Tops alternate, so that from_stacks merges them all in the unweighted layer.
    stacks = [stack + [i % 2] for i, (stack, _) in enumerate(random_stacks(rng, layer))]
    weight = None if layer == "unweighted" else SetWeight({0})
    v = V.from_unweighted(stacks) if weight is None else V.from_stacks([(stack, weight) for stack in stacks])
    added = [Token(9), *rng.choice(stacks)]  # no stack of v: no join with None
    return [v], lambda: v.with_stack(added, SetWeight({1}))


def big_value(rng, layer, keys=None, first=0):
    """A value whose top table has more than 64 keys (kept in shared chunks),
    or the `keys` keys from `first` on, over a few bottoms."""
    keys = keys or rng.randint(65, 80)
    bottoms = [[rng.randrange(4) for _ in range(rng.randint(0, 3))] for _ in range(3)]
    stacks = [[*rng.choice(bottoms), Token(k) if k % 5 == 0 else k] for k in range(first, first + keys)]
    if layer == "unweighted":
        return V.from_unweighted(stacks)
    return V.from_stacks([(s, SetWeight({rng.randrange(6)})) for s in stacks])


def onto_big(rng, layer, op):
    """A big value and a few stacks to add: new keys, keys it has, and its
    keys as other objects."""
    v = big_value(rng, layer)
    stacks = [[rng.randrange(4), rng.choice([200 + rng.randrange(9), rng.randrange(60), Token(5 * rng.randrange(12))])]
              for _ in range(rng.randint(1, 4))]
    pieces = [V.from_stack(s, None if layer == "unweighted" else SetWeight({rng.randrange(6)})) for s in stacks]
    return [v, *pieces], lambda: op(v, pieces)


# name -> (operands made from a seeded generator and a layer, the call).
# The calls take lists, not generator expressions: CPython 3.12 and 3.13
# corrupt their own heap when an allocation of a running generator fails
# (a generator expression alone, under the same hook, crashes them at exit).
CASES = {
    "from_stack": lambda rng, layer: ([], lambda e=random_stacks(rng, layer)[0]: V.from_stack(*e)),
    "from_stacks": lambda rng, layer: ([], lambda e=random_stacks(rng, layer): V.from_stacks(e)),
    "from_unweighted": lambda rng, layer: ([], lambda e=random_stacks(rng, layer): V.from_unweighted([s for s, _ in e])),
    "with_stack": lambda rng, layer: _unary(rng, layer, lambda v, e=random_stacks(rng, layer)[0]: v.with_stack(*e)),
    "with_stack onto one weight": onto_one_weight,
    "merge": lambda rng, layer: _binary(rng, layer, lambda a, b: a.merge(b)),
    "merge_all": lambda rng, layer: _many(rng, layer),
    "push": lambda rng, layer: _unary(rng, layer, lambda v: v.push(Token(7))),
    "pop": lambda rng, layer: _unary(rng, layer, lambda v: v.pop()),
    "popn": lambda rng, layer: _unary(rng, layer, lambda v: v.popn(2)),
    "pop_top": lambda rng, layer: _unary(rng, layer, lambda v: v.pop_top(1)),
    "retain_top": lambda rng, layer: _unary(rng, layer, lambda v: v.retain_top(Token(2))),
    "retain_empty": lambda rng, layer: _unary(rng, layer, lambda v: v.retain_empty()),
    "pop_branches": lambda rng, layer: _unary(rng, layer, lambda v: v.pop_branches()),
    "branches round": lambda rng, layer: _unary(rng, layer, branches_round),
    "pop_paths": lambda rng, layer: _unary(rng, layer, lambda v: pop_paths(v, 2)),
    "pop_paths, deeper": lambda rng, layer: _unary(rng, layer, lambda v: pop_paths(v, 4)),
    "tops": lambda rng, layer: _unary(rng, layer, lambda v: sorted(map(repr, v.tops()))),
    "top": lambda rng, layer: _unary(rng, layer, lambda v: outcome(v.pop_top(0).top)),
    "joined_weight": lambda rng, layer: _unary(rng, layer, lambda v: outcome(v.joined_weight)),
    "empty_weight": lambda rng, layer: _unary(rng, layer, lambda v: outcome(v.empty_weight)),
    "queries": lambda rng, layer: _unary(
        rng, layer, lambda v: (bool(v), v.is_empty(), v.has_empty_stack(), v.max_depth(), V().is_empty())),
    "to_stacks": lambda rng, layer: _unary(rng, layer, lambda v: v.to_stacks()),
    "_dump_structure": lambda rng, layer: _unary(rng, layer, lambda v: v._dump_structure()),
    "_dump_json": lambda rng, layer: _unary(rng, layer, lambda v: v._dump_json()),
    "repr": lambda rng, layer: _unary(rng, layer, repr),
    "shared run: push": lambda rng, layer: _on_runs(rng, layer, lambda v: v.push(Token(7))),
    "shared run: pop, push": lambda rng, layer: _on_runs(
        rng, layer, lambda v: v.pop().push(Token(7)).push(Token(8))),
    "shared run: merge": lambda rng, layer: _on_runs(rng, layer, lambda a, b: a.merge(b), count=2),
    "big table: merge a few": lambda rng, layer: onto_big(rng, layer, lambda v, pieces: _fold(v, pieces)),
    "big table: with_stack": lambda rng, layer: onto_big(
        rng, layer, lambda v, pieces: v.with_stack([0, 1, 300], None if layer == "unweighted" else SetWeight({9}))),
    "big table: merge_all, big first": lambda rng, layer: onto_big(rng, layer, lambda v, pieces: V.merge_all([v, *pieces])),
    "big table: merged into a small one": lambda rng, layer: onto_big(rng, layer, lambda v, pieces: pieces[0].merge(v)),
    "big table: grows past the flat size": lambda rng, layer: _binary_of(
        big_value(rng, layer, keys=34), big_value(rng, layer, keys=34, first=31), lambda a, b: a.merge(b)),
    "big table: filters": lambda rng, layer: _unary_of(
        big_value(rng, layer), lambda v: (v.retain_top(7), v.pop_top(Token(10)), v.pop())),
}


def _fold(v, pieces):
    for piece in pieces:
        v = v.merge(piece)
    return v


def _unary_of(v, op):
    return [v], lambda: op(v)


def _binary_of(a, b, op):
    return [a, b], lambda: op(a, b)


def _unary(rng, layer, op):
    v = random_value(rng, layer)
    return [v], lambda: op(v)


def _binary(rng, layer, op):
    a, b = random_value(rng, layer), random_value(rng, layer)
    return [a, b], lambda: op(a, b)


def _on_runs(rng, layer, op, count=1):
    runs = [random_run(rng, layer) for _ in range(count)]
    return runs, lambda: op(*runs)


def _many(rng, layer):
    values = [random_value(rng, layer) for _ in range(rng.randint(2, 5))]
    return values, lambda: V.merge_all(values)


@pytest.mark.parametrize("layer", ["unweighted", "weighted"])
@pytest.mark.parametrize("name", list(CASES))
def test_every_allocation_can_fail(name, layer):
    rng = random.Random(f"{name}/{layer}")
    failures = 0
    for round_ in range(VALUES_PER_CASE):
        operands, call = CASES[name](rng, layer)
        failed, points = sweep(operands, call)
        failures += failed
        # Counting what is left behind is slow: once per case is enough.
        if round_ == 0:
            tracemalloc.start(1)
            try:
                assert left_behind(call, points) <= left_behind(call, 0) + LEAK_SLACK, "memory left behind by failed calls"
            finally:
                tracemalloc.stop()
    assert failures > 0


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
def test_the_module_allocates_only_through_the_interpreter():
    # The C++ runtime's operator new and malloc would bypass the hook the
    # sweep relies on. The per-thread list of references waiting to be dropped
    # grows with realloc, and drops at once when it cannot grow.
    symbols = subprocess.run(["nm", "-D", "--undefined-only", _native.__file__], capture_output=True,
                             text=True, check=True).stdout.split()
    allocators = {"_Znwm", "_Znam", "_ZnwmRKSt9nothrow_t", "malloc", "calloc", "aligned_alloc", "posix_memalign"}
    assert not [s for s in symbols if s.split("@")[0] in allocators]
