"""The unweighted union builds exactly what its plain pairwise rules build.

Many-way unions keep the runs they find and group edges once at the end
instead of rebuilding every pass; the graphs must come out node for node as
the eager rules in union_reference build them: pop, pop_top and retain_top
unite a branch's children, merge unites two values of one weight.
"""

import random

import pytest
from hypothesis import given
from hypothesis import strategies as st

import union_reference as ref
from invariants import check_invariants
from model import Key
from veldra import Veldra

# Few values, so runs meet and keys repeat; 1.0 and True equal 1, -1 and -2
# hash alike but differ, and Keys are equal without being the same object.
VALUES = st.one_of(st.integers(0, 3), st.sampled_from([1.0, True, -1, -2]), st.integers(0, 2).map(Key))
STACKS = st.lists(st.lists(VALUES, max_size=6), min_size=1, max_size=12)


def unweighted_root(v):
    dump = v._dump_structure()
    root = dump["nodes"][0]
    return (ref.read(dump), dump) if root["variant"] == "Shared" else (None, dump)


def assert_built_as(result, expected):
    check_invariants(result)
    got, _ = unweighted_root(result)
    if expected.paths == 0:
        assert result.is_empty()
        return
    assert got is not None
    assert ref.shape(got) == ref.shape(expected)


def check_unions_of(v, other):
    u, _ = unweighted_root(v)
    if u is None:
        return
    if not u.is_segment and u.edges:
        assert_built_as(v.pop(), ref.merge_many(ref.children(u)))
        for key, kids in u.edges:
            assert_built_as(v.pop_top(key), ref.merge_many(kids))
            assert_built_as(v.retain_top(key), ref.branch(False, [(key, kids)]))
    if unweighted_root(other)[0] is None:
        return
    # Both graphs read from one dump, so the nodes they share are one node here too.
    left, right = object(), object()
    both, _ = unweighted_root(v.push(left).merge(other.push(right)))
    [(_, [u]), (_, [w])] = both.edges
    # Two values of one weight meet in the unweighted union unless they hold
    # the same graph or one stack each that start alike (the weighted merge
    # settles those).
    if w is not u and not (u.paths == 1 and w.paths == 1 and same_top(u, w)):
        assert_built_as(v.merge(other), ref.merge(u, w))


def same_top(u, w):
    """Whether two one-stack graphs start with equal values (the empty stack
    starts with none)."""
    tops = [n.values[0] if n.is_segment else n.edges[0][0] if n.edges else None for n in (u, w)]
    return None not in tops and (tops[0] is tops[1] or tops[0] == tops[1])


@given(st.data())
def test_unions_build_what_the_pairwise_rules_build(data):
    pool = [Veldra.from_unweighted(data.draw(STACKS)) for _ in range(2)]
    for _ in range(data.draw(st.integers(1, 8), label="steps")):
        v = data.draw(st.sampled_from(pool))
        op = data.draw(st.sampled_from(["push", "pop", "merge", "merge_all", "push_and_pop", "branches", "fresh"]))
        if op == "push":
            v = v.push(data.draw(VALUES))
        elif op == "pop":
            v = v.pop()
        elif op == "merge":
            v = v.merge(data.draw(st.sampled_from(pool)))
        elif op == "merge_all":
            v = Veldra.merge_all(data.draw(st.lists(st.sampled_from(pool), max_size=6)))
        elif op == "push_and_pop":
            top = data.draw(VALUES)
            v = v.push(top).merge(v.pop().push(top))
        elif op == "branches":
            v = Veldra.merge_all(branch.push(top) for top, branch in v.pop_branches())
        else:
            v = Veldra.from_unweighted(data.draw(STACKS))
        pool.append(v)
        check_unions_of(v, data.draw(st.sampled_from(pool)))


@pytest.mark.parametrize("count, depth, alphabet", [(60, 6, 2), (300, 12, 3), (400, 10, 16)])
def test_many_way_unions_of_random_stacks(count, depth, alphabet):
    """Hundreds of alternatives under a few keys: the passes find runs over
    unions by grouping inside other unions by grouping."""
    r = random.Random(count)
    stacks = [[r.randrange(alphabet) for _ in range(r.randrange(depth + 1))] for _ in range(count)]
    v = Veldra.from_unweighted(stacks)
    other = Veldra.from_unweighted(stacks[: count // 2]).push(0).merge(v.pop())
    check_unions_of(v, other)
    check_unions_of(other, v)


# Tables of more than 64 keys keep their entries in shared chunks, and a
# union with a few stacks lends the big one whole instead of walking it.
BIG_SHAPES = {
    "distinct tops": lambda i: [0, 1, i],
    "one top": lambda i: [0, i, 7],
    "parser-like": lambda i: [0, hash(i) % 50, i, 3, 7],
}
# New keys, keys the table has, the same keys as other objects or types,
# keys that hash alike but differ.
PIECE_KEYS = ["new", 5, 1.0, True, -1, -2, Key(3), Key(3)]


def read_together(values):
    """The unweighted graphs of `values`, read from one dump so that the nodes
    they share are one node here too."""
    markers = [object() for _ in values]
    joint, _ = unweighted_root(Veldra.merge_all([v.push(m) for v, m in zip(values, markers)]))
    return [kids[0] for _, kids in joint.edges]


@pytest.mark.parametrize("shape", BIG_SHAPES.values(), ids=BIG_SHAPES.keys())
@pytest.mark.parametrize("count", [65, 300])
def test_unions_with_big_tables(shape, count):
    big = Veldra.from_unweighted([shape(i) for i in range(count)])
    pieces = [Veldra.from_unweighted([shape(count + 1 if k == "new" else k)]) for k in PIECE_KEYS]
    pieces.append(Veldra.from_unweighted([shape(count + 2), shape(4), shape(Key(4))]))
    acc = big
    for piece in pieces:
        check_unions_of(acc, piece)
        check_unions_of(piece, acc)
        acc = acc.merge(piece)
    # The union of many, the big one first: below the top values all share
    # (which the weighted merge keeps apart), so that it is one union.
    common = len(shape("x")) - shape("x").index("x") - 1
    values = [v.popn(common) for v in (big, *pieces)]
    assert_built_as(Veldra.merge_all(values), ref.merge_many(read_together(values)))
