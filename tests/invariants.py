"""The layout of a value's structure dump, and the structural invariants of
its graph, checked over that dump."""

import json

MAX_U64 = 2**64 - 1

# The layout of a dump: its schema name and the keys of each part, in order.
SCHEMA = "veldra/internal-structure/v1"
TOP_KEYS = ["schema", "root", "nodes", "edges", "weights"]
HEAD_KEYS = ["id", "enum", "layer", "paths", "max_depth", "variant"]
VARIANT_KEY = {
    ("weighted", "Branch"): "empty_weights",
    ("weighted", "Segment"): "values_top_first",
    ("weighted", "Shared"): "weight",
    ("unweighted", "Branch"): "empty",
    ("unweighted", "Segment"): "values_top_first",
}
ENUM = {"weighted": "WKind", "unweighted": "UKind"}
EDGE_KIND = {"Branch": "stack", "Segment": "segment_next", "Shared": "shared_stacks"}
EDGE_KEYS = {
    "stack": ["from", "to", "kind", "value", "alternative"],
    "segment_next": ["from", "to", "kind"],
    "shared_stacks": ["from", "to", "kind"],
}
WEIGHT_KEYS = ["id", "value"]


def check_layout(dump):
    """Check the layout of a dump: the keys of every part in order, the types
    of the lists and the metrics, and ids numbered from 0 per kind, weighted
    nodes first. Returns the dump."""
    assert type(dump) is dict and list(dump) == TOP_KEYS
    assert dump["schema"] == SCHEMA and dump["root"] == "w0"
    nodes, edges, weights = dump["nodes"], dump["edges"], dump["weights"]
    assert type(nodes) is list and type(edges) is list and type(weights) is list
    for node in nodes:
        assert list(node) == HEAD_KEYS + [VARIANT_KEY[node["layer"], node["variant"]]], node
        assert node["enum"] == ENUM[node["layer"]], node
        assert type(node["paths"]) is int and type(node["max_depth"]) is int, node
    weighted = [node["id"] for node in nodes if node["layer"] == "weighted"]
    unweighted = [node["id"] for node in nodes if node["layer"] == "unweighted"]
    assert [node["id"] for node in nodes] == weighted + unweighted
    assert weighted == [f"w{i}" for i in range(len(weighted))]
    assert unweighted == [f"u{i}" for i in range(len(unweighted))]
    for edge in edges:
        assert list(edge) == EDGE_KEYS[edge["kind"]], edge
    assert [weight["id"] for weight in weights] == [f"a{i}" for i in range(len(weights))]
    for weight in weights:
        assert list(weight) == WEIGHT_KEYS, weight
    return dump


def same_value(a, b):
    """Value equality as the graph applies it, tolerating a misbehaving ==."""
    if a is b:
        return True
    try:
        return hash(a) == hash(b) and bool(a == b)
    except Exception:
        return False


def check_invariants(v):
    """Check every structural invariant of `v`'s graph; return its dump."""
    dump = check_layout(v._dump_structure())
    nodes, edges, weights = dump["nodes"], dump["edges"], dump["weights"]
    by_id = {node["id"]: node for node in nodes}
    _check_numbering(nodes, edges, weights)

    out = {node_id: [] for node_id in by_id}
    for edge in edges:
        out[edge["from"]].append(edge)

    metrics = _recompute_metrics(by_id, out)
    weight_ids = {weight["id"] for weight in weights}
    for node in nodes:
        _check_node(node, out[node["id"]], by_id, metrics[node["id"]], weight_ids)

    assert v._dump_json() == json.dumps(dump, indent=2, default=repr)
    return dump


def _check_numbering(nodes, edges, weights):
    """Ids are given in breadth-first discovery order."""
    n_w = [node["layer"] for node in nodes].count("weighted")
    n_u = len(nodes) - n_w
    # Nodes are emitted in id order, and each emits its edges at once.
    position = {node["id"]: i for i, node in enumerate(nodes)}
    sources = [position[edge["from"]] for edge in edges]
    assert sources == sorted(sources)
    # A node is numbered when its first incoming edge is made; all are reachable.
    discovered = {"w": 1, "u": 0}
    for edge in edges:
        letter, number = edge["to"][0], int(edge["to"][1:])
        assert number <= discovered[letter], edge
        if number == discovered[letter]:
            discovered[letter] += 1
    assert discovered == {"w": n_w, "u": n_u}
    # Weight holders are numbered as the nodes that hold them are emitted.
    referenced = []
    for node in nodes:
        for weight_id in node.get("empty_weights", [node.get("weight")]):
            if weight_id is not None and weight_id not in referenced:
                referenced.append(weight_id)
    assert referenced == [weight["id"] for weight in weights]


def _recompute_metrics(by_id, out):
    """(paths, max_depth) of every node, from its children, without recursion."""
    metrics = {}
    for start in by_id:
        todo = [start]
        while todo:
            node_id = todo[-1]
            if node_id in metrics:
                todo.pop()
                continue
            missing = [e["to"] for e in out[node_id] if e["to"] not in metrics]
            if missing:
                todo.extend(missing)
                continue
            todo.pop()
            children = [metrics[e["to"]] for e in out[node_id]]
            metrics[node_id] = _metrics_of(by_id[node_id], children)
    return metrics


def _metrics_of(node, children):
    if node["variant"] == "Branch":
        own = len(node["empty_weights"]) if "empty_weights" in node else int(node["empty"])
        paths = own + sum(p for p, _ in children)
        depth = max((d + 1 for _, d in children), default=0)
    else:
        assert len(children) == 1, node
        [(paths, depth)] = children
        if node["variant"] == "Segment":
            depth += len(node["values_top_first"])
    return min(paths, MAX_U64), min(depth, MAX_U64)


def _branch_keys(edges):
    """Split a Branch's stack edges into its keys' alternatives lists."""
    groups = []
    for edge in edges:
        if edge["alternative"] != 0:
            assert groups and edge["value"] is groups[-1][0]["value"], edge
        else:
            groups.append([])
        assert edge["alternative"] == len(groups[-1]), edge
        groups[-1].append(edge)
    return groups


def _check_node(node, edges, by_id, metrics, weight_ids):
    layer, variant = node["layer"], node["variant"]
    assert (node["paths"], node["max_depth"]) == metrics, (node, metrics)
    assert all(edge["kind"] == EDGE_KIND[variant] for edge in edges), node
    child_layer = "unweighted" if variant == "Shared" else layer
    children = [by_id[edge["to"]] for edge in edges]
    assert all(child["layer"] == child_layer for child in children), node

    if node["paths"] == 0:
        # Only a value without alternatives has a node without paths: its root.
        assert node["id"] == "w0" and variant == "Branch", node
        assert node["empty_weights"] == [] and not edges and node["max_depth"] == 0
    assert all(child["paths"] > 0 for child in children), node

    if variant == "Segment":
        assert len(node["values_top_first"]) >= 1, node
        assert len(edges) == 1
        if layer == "weighted":
            assert children[0]["variant"] != "Segment", "adjacent weighted runs are fused"
    elif variant == "Shared":
        assert len(edges) == 1 and node["weight"] in weight_ids
    else:
        keys = _branch_keys(edges)
        for i, alternatives in enumerate(keys):
            targets = [edge["to"] for edge in alternatives]
            assert len(set(targets)) == len(targets), f"repeated child under a key: {node}"
            for other in keys[:i]:
                assert not same_value(other[0]["value"], alternatives[0]["value"]), node
        if layer == "weighted":
            ends = len(node["empty_weights"])
            assert len(set(node["empty_weights"])) == ends, "a holder listed twice"
            assert all(weight_id in weight_ids for weight_id in node["empty_weights"])
        else:
            ends = int(node["empty"])
            assert type(node["empty"]) is bool
            assert ends or len(keys) != 1, "a lone unweighted key is a Segment"
        if node["paths"] == 1:
            # One path is a single chain: it ends here, or goes on through one child.
            assert (ends, len(edges)) in {(1, 0), (0, 1)}, node
