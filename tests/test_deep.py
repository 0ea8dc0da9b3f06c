"""Graphs far deeper than the native stack could follow by recursion."""

import subprocess
import sys

import pytest

from builders import deep_weighted, push_chain
from model import SetWeight
from veldra import Veldra, pop_paths

CHAIN = 1_000_000
WEIGHTED_LEVELS = 100_000


@pytest.fixture(scope="module")
def chain():
    return push_chain(CHAIN)


def test_million_push_chain(chain):
    assert chain.max_depth() == CHAIN
    [(stack, weight)] = chain.to_stacks()
    assert len(stack) == CHAIN and stack[0] == 0 and stack[-1] == CHAIN - 1 and weight is None
    assert chain.top() == CHAIN - 1
    assert chain.tops() == {CHAIN - 1}
    assert chain.pop().top() == CHAIN - 2
    assert chain.popn(CHAIN - 1).to_stacks() == [([0], None)]
    assert chain.joined_weight() is None
    assert chain.pop_top(CHAIN - 1).max_depth() == CHAIN - 1
    [(popped, rest)] = pop_paths(chain, CHAIN)
    assert popped == tuple(range(CHAIN)) and rest.has_empty_stack() and rest.max_depth() == 0


def test_million_push_chain_dump(chain):
    nodes = chain._dump_structure()["nodes"]
    assert len(nodes) == CHAIN + 2
    text = chain.pop().popn(CHAIN - 10)._dump_json(indent=0)
    assert '"max_depth": 9' in text


def test_merge_of_two_equal_million_chains(chain):
    other = push_chain(CHAIN)
    merged = chain.merge(other)
    assert merged.max_depth() == CHAIN
    [(stack, _)] = merged.to_stacks()
    assert len(stack) == CHAIN


def test_release_of_a_million_chain():
    v = push_chain(CHAIN)
    del v  # must not recurse once per node


NESTINGS = {
    "pushed onto itself": "v = v.push(v)",
    "the one value of a stack": "v = Veldra.from_stack([v])",
}


@pytest.mark.parametrize("step", NESTINGS.values(), ids=NESTINGS.keys())
def test_release_of_a_million_nested_values(step):
    # Each value holds the one before it as a stack value, a million levels
    # down: dropping the outermost must not recurse once per level. In a
    # child process, so that an overflow fails this test alone.
    program = (f"from veldra import Veldra\nv = Veldra.from_stack([0])\nfor _ in range({CHAIN}):\n    {step}\n"
               "del v\nprint('released')\n")
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "released\n"), done.stderr[-2000:]


def test_deep_weighted_graphs():
    a = deep_weighted(WEIGHTED_LEVELS)
    b = deep_weighted(WEIGHTED_LEVELS)
    merged = a.merge(b)
    assert merged.max_depth() == WEIGHTED_LEVELS + 1
    assert merged.pop().max_depth() == WEIGHTED_LEVELS
    assert merged.popn(WEIGHTED_LEVELS // 2).max_depth() == WEIGHTED_LEVELS // 2 + 1
    with pytest.raises(OverflowError):
        merged.to_stacks(10)
    assert merged.joined_weight().items == {0, 1, 2}
    assert sorted(top for top, _ in merged.pop_branches()) == [(WEIGHTED_LEVELS - 1) % 7]
    half = WEIGHTED_LEVELS // 2
    paths = pop_paths(merged, half)
    assert {len(popped) for popped, _ in paths} == {half} and len(paths) <= 3
    assert max(rest.max_depth() for _, rest in paths) == half + 1
    assert len(merged._dump_structure()["nodes"]) > WEIGHTED_LEVELS
    del a, b, merged


def test_weighted_run_over_a_million_vectors():
    # Each push forks a value whose slot in front was taken by the push
    # before it, so each value of the run sits in a vector of its own.
    v = Veldra.from_stacks([([-1], SetWeight({0})), ([-2], SetWeight({1}))])
    for i in range(CHAIN):
        v.push(-3)
        v = v.push(i)
    assert v.max_depth() == CHAIN + 1
    stacks = v.to_stacks()
    assert [(s[0], s[1], s[-1], len(s)) for s, _ in stacks] == [(-1, 0, CHAIN - 1, CHAIN + 1),
                                                                (-2, 0, CHAIN - 1, CHAIN + 1)]
    assert v.top() == CHAIN - 1
    assert v.popn(CHAIN - 1).to_stacks() == [([-1, 0], stacks[0][1]), ([-2, 0], stacks[1][1])]
    assert v.pop().push(7).popn(2).top() == CHAIN - 3
    nodes = v._dump_structure()["nodes"]
    assert len(nodes[0]["values_top_first"]) == CHAIN
    assert v.merge(v.pop().push(CHAIN - 1)).max_depth() == CHAIN + 1
    del v, stacks, nodes  # must not recurse once per vector
