"""The internal-structure dump, as dicts and as JSON text."""

import json
import random

import pytest

from conftest import noted, notes
from invariants import SCHEMA, check_invariants, check_layout
from model import Key
from veldra import Veldra


class Boom(Exception):
    pass


class Wt:
    """A weight that is not JSON-serialisable; equal by name."""

    def __init__(self, name):
        self.name = name

    def join(self, other):
        return Wt(f"({self.name}.{other.name})")

    def __eq__(self, other):
        return isinstance(other, Wt) and other.name == self.name

    __hash__ = None

    def __repr__(self):
        return f"Wt({self.name})"


def dump_of(v):
    """The dump, with its layout (key orders, id forms and numbering) checked."""
    return check_layout(v._dump_structure())


def by_id(d):
    return {n["id"]: n for n in d["nodes"]}


# --------------------------------------------------------------------------
# Fixed examples

def test_empty_value_dump():
    d = dump_of(Veldra())
    assert d == {
        "schema": SCHEMA,
        "root": "w0",
        "nodes": [{"id": "w0", "enum": "WKind", "layer": "weighted", "paths": 0,
                   "max_depth": 0, "variant": "Branch", "empty_weights": []}],
        "edges": [],
        "weights": [],
    }


@pytest.mark.parametrize("make", [
    lambda: Veldra.from_stack([1, 2]),
    lambda: Veldra.from_stack((1, 2), None),
    lambda: Veldra.from_unweighted([[1, 2]]),
    lambda: Veldra.from_stacks([([1, 2], None)]),
    lambda: Veldra().with_stack([1, 2]),
    lambda: Veldra.from_stack([1, 2, 3]).pop(),
], ids=["from_stack", "from_stack-tuple", "from_unweighted", "from_stacks", "with_stack",
        "popped"])
def test_single_stack_dump(make):
    d = dump_of(make())
    assert d == {
        "schema": SCHEMA,
        "root": "w0",
        "nodes": [
            {"id": "w0", "enum": "WKind", "layer": "weighted", "paths": 1, "max_depth": 2,
             "variant": "Shared", "weight": "a0"},
            {"id": "u0", "enum": "UKind", "layer": "unweighted", "paths": 1, "max_depth": 2,
             "variant": "Segment", "values_top_first": [2, 1]},
            {"id": "u1", "enum": "UKind", "layer": "unweighted", "paths": 1, "max_depth": 0,
             "variant": "Branch", "empty": True},
        ],
        "edges": [
            {"from": "w0", "to": "u0", "kind": "shared_stacks"},
            {"from": "u0", "to": "u1", "kind": "segment_next"},
        ],
        "weights": [{"id": "a0", "value": None}],
    }
    assert d["nodes"][2]["empty"] is True


def test_empty_stack_dump():
    w = Wt("w")
    d = dump_of(Veldra.from_stack([], w))
    assert d["nodes"] == [
        {"id": "w0", "enum": "WKind", "layer": "weighted", "paths": 1, "max_depth": 0,
         "variant": "Shared", "weight": "a0"},
        {"id": "u0", "enum": "UKind", "layer": "unweighted", "paths": 1, "max_depth": 0,
         "variant": "Branch", "empty": True},
    ]
    assert d["edges"] == [{"from": "w0", "to": "u0", "kind": "shared_stacks"}]
    assert d["weights"][0]["value"] is w


def test_objects_placed_as_they_are():
    k1, k2, w = Key(1), Key(2), Wt("w")
    d = dump_of(Veldra.from_stack([k1, k2], w))
    values = d["nodes"][1]["values_top_first"]
    assert values[0] is k2 and values[1] is k1
    assert d["weights"][0]["value"] is w


def test_dump_calls_no_equality_or_join(joins):
    calls = []

    class Loud:
        def __init__(self, v):
            self.v = v

        def __hash__(self):
            return 1

        def __eq__(self, other):
            calls.append("eq")
            return isinstance(other, Loud) and self.v == other.v

    w = joins.weights("p q")
    v = Veldra.from_stacks([([Loud(1), Loud(2)], w.p), ([Loud(3)], w.q)])
    calls.clear()
    joins.clear()
    v._dump_structure()
    v._dump_json()
    assert calls == [] and joins == []


def test_dump_is_fresh_each_time():
    v = Veldra.from_stack([1, 2])
    d = v._dump_structure()
    d["nodes"][1]["values_top_first"].append(99)
    d["nodes"].clear()
    assert dump_of(v)["nodes"][1]["values_top_first"] == [2, 1]


# --------------------------------------------------------------------------
# Sharing

def shared_bottom_check(d, bottom_value):
    """The unweighted Segment holding [bottom_value] exists once, below both tops."""
    nodes = by_id(d)
    segs = [n for n in d["nodes"]
            if n["variant"] == "Segment" and n["values_top_first"] == [bottom_value]]
    assert len(segs) == 1
    seg = segs[0]
    assert seg["layer"] == "unweighted"
    assert seg["paths"] == 1 and seg["max_depth"] == 1
    into = [e for e in d["edges"] if e["to"] == seg["id"]]
    assert len(into) == 2  # one edge per parent reference
    (below,) = [e for e in d["edges"] if e["from"] == seg["id"]]
    assert below["kind"] == "segment_next"
    leaf = nodes[below["to"]]
    assert leaf["variant"] == "Branch" and leaf["empty"] is True and leaf["paths"] == 1
    return seg, into


def test_shared_bottom_from_unweighted():
    d = dump_of(Veldra.from_unweighted([[1, 2], [1, 3]]))
    seg, into = shared_bottom_check(d, 1)
    nodes = by_id(d)
    assert nodes["w0"]["variant"] == "Shared" and nodes["w0"]["paths"] == 2
    assert nodes["w0"]["max_depth"] == 2
    # the unweighted branch holds the two tops, each over the same segment
    assert {(e["from"], e["kind"], e["value"], e["alternative"]) for e in into} == {
        ("u0", "stack", 2, 0), ("u0", "stack", 3, 0)}
    assert nodes["u0"]["variant"] == "Branch" and nodes["u0"]["empty"] is False
    assert seg["id"] == "u1"
    assert len(d["nodes"]) == 4 and len(d["weights"]) == 1
    assert d["edges"][0] == {"from": "w0", "to": "u0", "kind": "shared_stacks"}


def test_shared_bottom_from_stacks():
    a, b = Wt("a"), Wt("b")
    d = dump_of(Veldra.from_stacks([([1, 2], a), ([1, 3], b)]))
    seg, into = shared_bottom_check(d, 1)
    nodes = by_id(d)
    root = nodes["w0"]
    assert root["variant"] == "Branch" and root["empty_weights"] == []
    assert root["paths"] == 2 and root["max_depth"] == 2
    stack_edges = [e for e in d["edges"] if e["kind"] == "stack"]
    assert {(e["from"], e["value"], e["alternative"]) for e in stack_edges} == {
        ("w0", 2, 0), ("w0", 3, 0)}
    # each top leads to its own Shared node, and both reach the one segment
    weight_of = {x["id"]: x["value"] for x in d["weights"]}
    for e in stack_edges:
        shared = nodes[e["to"]]
        assert shared["variant"] == "Shared"
        assert weight_of[shared["weight"]] is {2: a, 3: b}[e["value"]]
    assert all(e["kind"] == "shared_stacks" for e in into)
    assert {e["from"] for e in into} == {e["to"] for e in stack_edges}
    assert len(d["weights"]) == 2


def test_shared_top_run_of_merged_stacks():
    four, three = Key(4), Key(3)
    p, q = Wt("p"), Wt("q")
    v = Veldra.from_stack([1, 2, three, four], p).merge(Veldra.from_stack([9, Key(3), Key(4)], q))
    d = dump_of(v)
    nodes = by_id(d)
    root = nodes["w0"]
    assert root["variant"] == "Segment" and root["layer"] == "weighted"
    assert root["values_top_first"] == [Key(4), Key(3)]
    # the left operand's objects are kept
    assert root["values_top_first"][0] is four and root["values_top_first"][1] is three
    assert root["paths"] == 2 and root["max_depth"] == 4
    assert d["edges"][0] == {"from": "w0", "to": "w1", "kind": "segment_next"}
    below = nodes["w1"]
    assert below["variant"] == "Branch" and below["paths"] == 2 and below["max_depth"] == 2
    tops = {e["value"] for e in d["edges"] if e["from"] == "w1"}
    assert tops == {2, 9}
    # nowhere else is 4 or 3 stored
    stored = [x for n in d["nodes"] for x in n.get("values_top_first", [])]
    stored += [e["value"] for e in d["edges"] if e["kind"] == "stack"]
    assert sorted(stored, key=repr) == sorted([four, three, 2, 9, 1], key=repr)


def test_shared_top_run_unweighted():
    d = dump_of(Veldra.from_unweighted([[2, 3, 4], [9, 3, 4]]))
    nodes = by_id(d)
    assert nodes["u0"]["variant"] == "Segment" and nodes["u0"]["values_top_first"] == [4, 3]
    assert nodes["u1"]["variant"] == "Branch" and nodes["u1"]["empty"] is False
    assert {e["value"] for e in d["edges"] if e["from"] == "u1"} == {2, 9}
    # both stacks of one call end on the same terminal node
    assert len({e["to"] for e in d["edges"] if e["from"] == "u1"}) == 1


def test_node_reachable_along_many_paths_listed_once():
    v = Veldra.from_unweighted([[0, 1, i] for i in range(5)])
    d = dump_of(v)
    nodes = by_id(d)
    (seg,) = [n for n in d["nodes"] if n.get("values_top_first") == [1, 0]]
    assert len([e for e in d["edges"] if e["to"] == seg["id"]]) == 5
    assert len(d["nodes"]) == 4  # w0, the branch of tops, the shared run, the terminal
    assert nodes["w0"]["paths"] == 5


def test_alternatives_numbered_in_list_order():
    # Under the top 9 both operands have their own [1, 9]: the union keeps both
    # children, the left operand's first.
    left_one, right_one = Key(1), Key(1)
    left = Veldra.from_unweighted([[left_one, 9], [2, 8]])
    right = Veldra.from_unweighted([[right_one, 9], [3, 7]])
    d = dump_of(left.merge(right))
    nodes = by_id(d)
    under9 = sorted((e for e in d["edges"] if e["kind"] == "stack" and e["value"] == 9),
                    key=lambda e: e["alternative"])
    assert [e["alternative"] for e in under9] == [0, 1]
    assert len({e["from"] for e in under9}) == 1
    first, second = (nodes[e["to"]] for e in under9)
    assert first["values_top_first"][0] is left_one
    assert second["values_top_first"][0] is right_one
    assert int(first["id"][1:]) < int(second["id"][1:])
    others = [e for e in d["edges"] if e["kind"] == "stack" and e["value"] != 9]
    assert all(e["alternative"] == 0 for e in others)
    assert nodes["w0"]["paths"] == 4


def test_weight_holder_ids():
    w, other = Wt("w"), Wt("o")
    # One holder expanded below a branch is shared by both of its Shared nodes.
    shared = Veldra.from_unweighted([[1, 2], [3, 4]]).merge(Veldra.from_stack([5], other))
    d = dump_of(shared)
    none_ids = [x["id"] for x in d["weights"] if x["value"] is None]
    assert len(none_ids) == 1
    sharers = [n for n in d["nodes"] if n.get("weight") == none_ids[0]]
    assert len(sharers) == 2
    assert len(d["weights"]) == 2

    # Two holders of one object (from separate calls) keep separate ids.
    v = Veldra.merge_all([Veldra.from_stack([1, 2], w), Veldra.from_stack([5], other),
                          Veldra.from_stack([3, 4], w)])
    d = dump_of(v)
    holders_of_w = [x["id"] for x in d["weights"] if x["value"] is w]
    assert len(holders_of_w) == 2
    assert {(s, t) for s, t in ((n.get("weight"), n["variant"]) for n in d["nodes"])
            if s in holders_of_w} == {(holders_of_w[0], "Shared"), (holders_of_w[1], "Shared")}

    # Holders of equal but distinct objects are distinct too.
    v = Veldra.from_stacks([([1, 2], Wt("x")), ([3, 4], Wt("x"))])
    d = dump_of(v)
    assert [x["value"] for x in d["weights"]] == [Wt("x"), Wt("x")]


def test_weighted_branch_empty_weights_listed():
    p, q = Wt("p"), Wt("q")
    d = dump_of(Veldra.from_stacks([([], p), ([1], q)]))
    root = by_id(d)["w0"]
    assert root["variant"] == "Branch"
    assert len(root["empty_weights"]) == 1
    weight_of = {x["id"]: x["value"] for x in d["weights"]}
    assert weight_of[root["empty_weights"][0]] is p
    # interned in emit order: the root's empty weight gets the first id
    assert root["empty_weights"] == ["a0"]


def test_metrics_in_dump_follow_the_graph():
    # check_invariants recomputes every node's paths and depth from its children.
    v = Veldra.from_unweighted([[1, 2, 3], [4], []]).push(5)
    nodes = by_id(check_invariants(v))
    assert nodes["w0"]["paths"] == 3 and nodes["w0"]["max_depth"] == 4


# --------------------------------------------------------------------------
# JSON text

@pytest.mark.parametrize("make", [
    lambda: Veldra(),
    lambda: Veldra.from_stack([1, 2]),
    lambda: Veldra.from_stacks([([1, 2], Wt("a")), ([1, 3], Wt("b")), ([], None)]),
    lambda: Veldra.from_unweighted([["s", (1, 2)], [frozenset({3}), 2.5, None]]),
], ids=["empty", "single", "weighted", "odd-values"])
@pytest.mark.parametrize("indent", [None, 0, 1, 2, 4])
def test_json_matches_dumps_of_the_dump(make, indent):
    v = make()
    expected = json.dumps(v._dump_structure(), indent=2 if indent is None else indent,
                          default=repr)
    text = v._dump_json() if indent is None else v._dump_json(indent)
    assert type(text) is str
    assert text == expected


def test_json_of_single_stack_parses_back():
    v = Veldra.from_stack([1, 2])
    assert json.loads(v._dump_json()) == v._dump_structure()
    assert v._dump_json(0).startswith('{\n"schema": ')
    assert v._dump_json().startswith('{\n  "schema": "veldra/internal-structure/v1",\n  "root"')


def test_json_tuples_are_arrays_and_unknown_values_use_repr():
    fs = frozenset({1, 2})
    w = Wt("w")
    v = Veldra.from_stack([(1, (2, 3)), fs], w)
    data = json.loads(v._dump_json())
    assert data["nodes"][1]["values_top_first"] == [repr(fs), [1, [2, 3]]]
    assert data["weights"] == [{"id": "a0", "value": "Wt(w)"}]


def test_json_repr_failure_propagates():
    err = Boom("no repr")

    class NoRepr:
        def __hash__(self):
            return 3

        def __repr__(self):
            raise err

    v = Veldra.from_stack([NoRepr()])
    v._dump_structure()  # no repr needed here
    with pytest.raises(Boom) as e:
        v._dump_json()
    assert e.value is err


def test_json_indent_conversion_error_before_building():
    class NoRepr:
        def __hash__(self):
            return 3

        def __repr__(self):
            raise Boom("should not be reached")

    v = Veldra.from_stack([NoRepr()])
    with pytest.raises(OverflowError) as e:
        v._dump_json(-1)
    assert notes(e.value) == noted("indent")
    with pytest.raises(TypeError):
        v._dump_json(None)


# --------------------------------------------------------------------------
# Shapes that the operations leave behind

def test_push_onto_shared_root_stacks_unweighted_segments():
    d = dump_of(Veldra.from_stack([1]).push(2).push(3))
    assert [(n["id"], n["variant"], n.get("values_top_first")) for n in d["nodes"]] == [
        ("w0", "Shared", None), ("u0", "Segment", [3]), ("u1", "Segment", [2]),
        ("u2", "Segment", [1]), ("u3", "Branch", None)]
    assert [n["max_depth"] for n in d["nodes"]] == [3, 3, 2, 1, 0]


def test_push_onto_weighted_run_fuses():
    v = Veldra.from_stack([1, 2, 3, 4], Wt("p")).merge(Veldra.from_stack([9, 3, 4], Wt("q")))
    before = by_id(dump_of(v))
    d = dump_of(v.push(5).push(6))
    nodes = by_id(d)
    assert nodes["w0"]["variant"] == "Segment"
    assert nodes["w0"]["values_top_first"] == [6, 5, 4, 3]
    assert nodes["w0"]["max_depth"] == 6
    assert d["edges"][0] == {"from": "w0", "to": "w1", "kind": "segment_next"}
    assert nodes["w1"]["variant"] == "Branch"
    assert len(d["nodes"]) == len(before)
    # popping into the run moves its window
    popped = by_id(dump_of(v.push(5).push(6).popn(3)))
    assert popped["w0"]["values_top_first"] == [3]
    assert by_id(dump_of(v.push(5).push(6).popn(4)))["w0"]["variant"] == "Branch"


def test_retain_top_on_weighted_branch_stays_a_branch():
    v = Veldra.from_stacks([([1, 2], Wt("a")), ([3, 4], Wt("b"))])
    d = dump_of(v.retain_top(2))
    root = by_id(d)["w0"]
    assert root["variant"] == "Branch" and root["paths"] == 1 and root["empty_weights"] == []
    assert [(e["value"], e["alternative"]) for e in d["edges"] if e["from"] == "w0"] == [(2, 0)]


def test_retain_top_on_unweighted_branch_collapses_to_segment():
    d = dump_of(Veldra.from_unweighted([[1, 2], [3, 4]]).retain_top(2))
    nodes = by_id(d)
    assert nodes["w0"]["variant"] == "Shared"
    assert nodes["u0"]["variant"] == "Segment" and nodes["u0"]["values_top_first"] == [2]


def test_lone_key_unites_equal_alternatives_into_one_path():
    # The union keeps two [1, 2] children under the top 2 ...
    v = Veldra.from_unweighted([[1, 2], [3]]).merge(Veldra.from_unweighted([[1, 2], [4]]))
    assert by_id(dump_of(v))["w0"]["paths"] == 4
    # ... and once 2 is the only key left they are united: one path, whose
    # two terminal nodes became the left one.
    d = dump_of(v.retain_top(2))
    assert [(n["id"], n["variant"], n["paths"], n.get("values_top_first")) for n in d["nodes"]] == [
        ("w0", "Shared", 1, None), ("u0", "Segment", 1, [2]), ("u1", "Segment", 1, [1]),
        ("u2", "Branch", 1, None)]


def test_popping_a_whole_stack_reaches_the_terminal_node():
    d = dump_of(Veldra.from_stack([1, 2]).popn(2))
    assert d["nodes"] == [
        {"id": "w0", "enum": "WKind", "layer": "weighted", "paths": 1, "max_depth": 0,
         "variant": "Shared", "weight": "a0"},
        {"id": "u0", "enum": "UKind", "layer": "unweighted", "paths": 1, "max_depth": 0,
         "variant": "Branch", "empty": True},
    ]


@pytest.mark.parametrize("width", [2, 8, 9, 12])
def test_trie_shape_does_not_depend_on_child_count(width):
    # Up to 8 children a trie position keeps a list, from the 9th a map; the
    # graph built from it is the same either way.
    d = dump_of(Veldra.from_unweighted([[0, i + 1] for i in range(width)]))
    nodes = by_id(d)
    assert [(n["id"], n["variant"]) for n in d["nodes"]] == [
        ("w0", "Shared"), ("u0", "Branch"), ("u1", "Segment"), ("u2", "Branch")]
    assert nodes["u1"]["values_top_first"] == [0]
    stack_edges = [e for e in d["edges"] if e["kind"] == "stack"]
    assert sorted(e["value"] for e in stack_edges) == list(range(1, width + 1))
    assert {(e["from"], e["to"], e["alternative"]) for e in stack_edges} == {("u0", "u1", 0)}


def shape(v):
    """The unweighted graph under a one-weight value, as text: a run of values
    "1 2 > rest" (top first), a branch "{1: a | b; 2: c}" (with "e" when the
    empty stack ends there), "e" for the node holding just the empty stack; a
    node reached more than once is named "uN=" where it is first shown and
    "uN" after."""
    d = v._dump_structure()
    nodes = {n["id"]: n for n in d["nodes"]}
    out = {}
    incoming = {}
    for e in d["edges"]:
        out.setdefault(e["from"], []).append(e)
        incoming[e["to"]] = incoming.get(e["to"], 0) + 1
    shown = set()

    def render(node_id):
        node = nodes[node_id]
        if node["layer"] == "weighted":
            return render(out[node_id][0]["to"])
        if node_id in shown:
            return node_id
        shown.add(node_id)
        name = f"{node_id}=" if incoming.get(node_id, 0) > 1 else ""
        if node["variant"] == "Segment":
            values = " ".join(map(str, node["values_top_first"]))
            return f"{name}{values} > {render(out[node_id][0]['to'])}"
        parts = ["e"] if node["empty"] else []
        by_value = {}
        for e in out.get(node_id, []):
            by_value.setdefault(e["value"], []).append(render(e["to"]))
        parts += [f"{value}: {' | '.join(alts)}" for value, alts in by_value.items()]
        return name + ("e" if parts == ["e"] else "{" + "; ".join(parts) + "}")

    return render(d["root"])


# Unions of many nodes (construction from stacks, popping through a branch)
# unite them in pairs, pass after pass. These shapes were worked out that way:
# they pin which nodes are shared, where a common run is kept, and the order
# of keys and alternatives. The cases mix segments with equal and different
# tops, repeated children and the empty stack, so that unions built at once
# and unions left to one grouping at the end both occur.
PAIRWISE_SHAPES = [
    ([[2, 1, 1], [0, 1, 0], [], [1], [1], [2, 1, 1]],
     '{e; 1: 1 2 > u2=e | u2 | {e; 1: 2 > u2}; 0: 1 0 > u2}',
     '{e; 1: 2 > u4=e | 2 > u4 | 0 > u4}'),
    ([[2, 1, 2], [2, 0, 1], [], [2, 2], [2], [2, 2], []],
     '{e; 2: 1 > u2=2 > u5=e | u2 | {e; 2: u5}; 1: 0 > u2}',
     '{e; 1: u1=2 > u2=e; 2: u2; 0: u1}'),
    ([[1, 0], [], [2, 1, 0], [0, 1]],
     '{e; 0: 1 > u4=e | 1 2 > u4; 1: 0 > u4}',
     '{1: {e; 2: u2=e}; 0: u2}'),
    ([[], [2, 2, 1], [2, 0], [], [0, 0], [], []],
     '{e; 1: 2 > u2=2 > u4=e; 0: u2 | 0 > u4}',
     '{2: {e; 2: u2=e}; 0: u2}'),
    ([[1, 1, 2], [2, 2, 2], [], [1, 2]],
     '{e; 2: {1: u2=1 > u4=e; 2: 2 > u4} | u2}',
     '{1: 1 > u2=e | u2; 2: 2 > u2}'),
    ([[2, 2, 0], [1, 0], [0], [3, 1], [0, 1], [1], [2, 1], [1, 0], [3], [1], [0], [1], [1], [2, 1]],
     '{0: {2: u6=2 > u2=e; 1: u2} | u2 | 1 > u2; 1: 3 > u2 | {e; 0: u2} | u6 | u2 | {e; 2: u2}; 3: u2}',
     '{e; 2: 2 > u2=e | u2; 1: u2; 3: u2; 0: u2}'),
]


@pytest.mark.parametrize("stacks, built, popped", PAIRWISE_SHAPES)
def test_many_way_unions_keep_their_pairwise_shape(stacks, built, popped):
    v = Veldra.from_unweighted(stacks)
    assert shape(v) == built
    assert shape(v.pop()) == popped


def merged_in_passes(values):
    """`merge` applied as merge_all's passes pair the values: the 1st with
    the 2nd, the 3rd with the 4th, an odd last one carried to the next pass."""
    while len(values) > 1:
        values = [values[i].merge(values[i + 1]) if i + 1 < len(values) else values[i]
                  for i in range(0, len(values), 2)]
    return values[0]


class LoggedKey(Key):
    """A Key that logs every `==` it is asked, by the identities of both sides."""

    calls = []

    def __eq__(self, other):
        LoggedKey.calls.append((id(self), id(other)))
        return super().__eq__(other)

    __hash__ = Key.__hash__


@pytest.mark.parametrize("count", [2, 3, 5, 7, 8, 11, 17, 40])
@pytest.mark.parametrize("weighting", ["one weight", "one weight object", "two weights"])
def test_merge_all_builds_what_merging_in_passes_builds(count, weighting):
    # Values of one weight may be merged in another order than the passes
    # (nothing joins them); the result, its dump and the `==` asked must not
    # tell. Stacks that share their tops give runs kept once and branches.
    r = random.Random(count)
    keys = [LoggedKey(k) for k in range(3)]
    stacks = [[keys[r.randrange(3)] for _ in range(r.randrange(5))] for _ in range(count)]
    first, second = Wt("a"), Wt("b")
    weights = {
        "one weight": [None] * count,
        "one weight object": [first] * count,
        "two weights": [first if i % 3 else second for i in range(count)],
    }[weighting]
    values = [Veldra.from_stack(s, w) for s, w in zip(stacks, weights)]
    LoggedKey.calls = []
    merged = Veldra.merge_all(values)
    asked_by_merge_all = sorted(LoggedKey.calls)
    LoggedKey.calls = []
    expected = merged_in_passes(values)
    assert merged._dump_json() == expected._dump_json()
    assert asked_by_merge_all == sorted(LoggedKey.calls)
    assert merged.to_stacks() == expected.to_stacks()
