"""Graphviz rendering of a value's shared graph (veldra._dot.to_dot).

The DOT text is read back with a small reader written here (quoted strings
unescaped, HTML-like labels parsed as XML), so escaping is checked by round
trip; when Graphviz is installed, ``dot -Tsvg`` must accept every sample and
show the original text.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import xml.etree.ElementTree as ET
from collections import Counter
from dataclasses import dataclass, field
from typing import Any

import pytest

from veldra import Veldra
from veldra._dot import to_dot

# -- a small DOT reader ------------------------------------------------------


@dataclass
class Graph:
    nodes: dict[str, dict[str, str]] = field(default_factory=dict)
    edges: list[tuple[str, str, dict[str, str]]] = field(default_factory=list)
    clusters: dict[str, set[str]] = field(default_factory=dict)


_SIMPLE = re.compile(r'\s+|//[^\n]*|(->|[{}\[\];,=])|("(?:\\.|[^"\\])*")|([A-Za-z_0-9.#\-]+)')


def _tokens(text: str) -> list[tuple[str, str]]:
    """(kind, text) pairs; kind is 'punct', 'quoted', 'html' or 'id'."""
    out: list[tuple[str, str]] = []
    position = 0
    while position < len(text):
        if text[position] == "<":  # HTML-like string: balanced angle brackets
            depth, end = 0, position
            while True:
                depth += {"<": 1, ">": -1}.get(text[end], 0)
                end += 1
                if depth == 0:
                    break
                assert end < len(text), "unbalanced HTML label"
            out.append(("html", text[position + 1 : end - 1]))
            position = end
            continue
        match = _SIMPLE.match(text, position)
        assert match, f"unexpected DOT text at {text[position:position + 30]!r}"
        punct, quoted, ident = match.groups()
        if punct:
            out.append(("punct", punct))
        elif quoted:
            out.append(("quoted", quoted[1:-1].replace('\\"', '"')))
        elif ident:
            out.append(("id", ident))
        position = match.end()
    return out


def read_dot(text: str) -> Graph:
    tokens = _tokens(text)
    assert tokens[:3] == [("id", "digraph"), ("id", "veldra"), ("punct", "{")]
    graph = Graph()
    stack: list[str | None] = [None]  # enclosing cluster names
    i = 3

    def attrs(i: int) -> tuple[dict[str, str], int]:
        found: dict[str, str] = {}
        if i < len(tokens) and tokens[i] == ("punct", "["):
            i += 1
            while tokens[i] != ("punct", "]"):
                if tokens[i][0] == "punct":
                    i += 1
                    continue
                key, eq, (kind, value) = tokens[i][1], tokens[i + 1], tokens[i + 2]
                assert eq == ("punct", "=")
                found[key] = ("<html>" if kind == "html" else "") + value
                i += 3
            i += 1
        return found, i

    while i < len(tokens):
        kind, value = tokens[i]
        if (kind, value) == ("punct", "}"):
            stack.pop()
            i += 1
        elif (kind, value) == ("id", "subgraph"):
            name = tokens[i + 1][1]
            graph.clusters[name] = set()
            stack.append(name)
            i += 3
        elif (kind, value) == ("punct", "{"):
            stack.append(None)
            i += 1
        elif kind == "punct":
            i += 1
        elif value in ("graph", "node", "edge") and tokens[i + 1] == ("punct", "["):
            _, i = attrs(i + 1)
        elif tokens[i + 1] == ("punct", "="):  # graph attribute
            i += 3
        elif tokens[i + 1] == ("punct", "->"):
            target = tokens[i + 2][1]
            found, i = attrs(i + 3)
            graph.edges.append((value, target, found))
        else:
            found, i = attrs(i + 1)
            if found:
                assert value not in graph.nodes, f"node {value} declared twice"
                graph.nodes[value] = found
                if stack[-1] is not None:
                    graph.clusters[stack[-1]].add(value)
    assert stack == [], "unbalanced braces"
    return graph


def label_text(raw: str) -> str:
    """The text a label shows: HTML parsed as XML, or an escString decoded."""
    if raw.startswith("<html>"):
        root = ET.fromstring(f"<label>{raw[len('<html>'):]}</label>")
        for element in root.iter("BR"):
            element.text = "\n"
        return "".join(root.itertext())
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "l": "\n", "r": "\n"}.get(m[1], m[1]), raw)


def lines(graph: Graph, node: str) -> list[str]:
    return label_text(graph.nodes[node]["label"]).split("\n")


# -- samples -----------------------------------------------------------------


class W:
    def __init__(self, name: str) -> None:
        self.name = name

    def join(self, other: W) -> W:
        return W(f"{self.name}|{other.name}")

    def __repr__(self) -> str:
        return f"W({self.name!r})"


class Tricky:
    """A value whose repr needs every kind of escaping."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __hash__(self) -> int:
        return hash(self.text)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Tricky) and other.text == self.text

    def __repr__(self) -> str:
        return self.text


TRICKY_TEXTS = [
    'say "hi"',
    "back\\slash \\n not a newline",
    "<b>bold</b> & <BR/>",
    "two\nlines",
    "tab\there",
    "]; } -> {",
    'end with backslash\\',
]
ODD_WEIGHT = 'w"\\<&>'


def samples() -> dict[str, Any]:
    a, b = W("a"), W("b")
    return {
        "empty": Veldra(),
        "empty stack": Veldra.from_stack([]),
        "one stack": Veldra.from_stack([1, 2]),
        "two weighted tops": Veldra.from_stacks([([1, 2], a), ([1, 3], b), ([], a)]),
        "shared bottom": Veldra.from_unweighted([[0, 1, 2], [0, 1, 3], [0, 4]]).push("x"),
        "alternatives": Veldra.from_unweighted([[1, 2]]).merge(Veldra.from_unweighted([[1, 2], [3]])),
        "tricky": Veldra.from_stacks(
            [([Tricky(t), Tricky(t + "!")], W(t)) for t in TRICKY_TEXTS]
        ).merge(Veldra.from_stack([Tricky("ok")], W(ODD_WEIGHT))),
    }


SAMPLES = samples()


# -- tests -------------------------------------------------------------------


@pytest.mark.parametrize("value", SAMPLES.values(), ids=SAMPLES.keys())
def test_draws_every_node_edge_and_weight_once(value: Any) -> None:
    dump = value._dump_structure()
    graph = read_dot(to_dot(value))

    node_ids = [node["id"] for node in dump["nodes"]]
    weight_ids = [weight["id"] for weight in dump["weights"]]
    assert set(graph.nodes) == set(node_ids) | set(weight_ids)

    drawn = Counter((source, target) for source, target, _ in graph.edges)
    expected = Counter((edge["from"], edge["to"]) for edge in dump["edges"])
    for node in dump["nodes"]:  # dotted links to weight holders
        for weight_id in node.get("empty_weights", []) + ([node["weight"]] if "weight" in node else []):
            expected[(node["id"], weight_id)] += 1
    assert drawn == expected

    unweighted = {node["id"] for node in dump["nodes"] if node["layer"] == "unweighted"}
    assert graph.clusters.get("cluster_unweighted", set()) == unweighted
    for node in dump["nodes"]:
        label = lines(graph, node["id"])
        assert label[0].startswith(f"{node['id']} {node['variant']}")
        assert label[-1] == f"paths {node['paths']} \u00b7 depth {node['max_depth']}"
        assert "filled" in graph.nodes[node["id"]]["style"] or "dashed" in graph.nodes[node["id"]]["style"]
        assert ("dashed" in graph.nodes[node["id"]]["style"]) == (node["layer"] == "unweighted")


def test_empty_value() -> None:
    graph = read_dot(to_dot(Veldra()))
    assert list(graph.nodes) == ["w0"] and graph.edges == [] and graph.clusters == {}
    assert lines(graph, "w0")[:2] == ["w0 Branch (root)", "no alternatives"]


def test_single_stack() -> None:
    graph = read_dot(to_dot(Veldra.from_stack([1, 2])))
    assert lines(graph, "w0")[:2] == ["w0 Shared (root)", "weight a0"]
    assert lines(graph, "u0")[1:3] == ["top 2", "1"]  # top of the stack first
    assert lines(graph, "u1")[1] == "ends here" and graph.nodes["u1"]["peripheries"] == "2"
    assert lines(graph, "a0") == ["a0 = None"]
    kinds = {(s, t): attrs.get("style") for s, t, attrs in graph.edges}
    assert kinds == {("w0", "u0"): "dashed", ("u0", "u1"): None, ("w0", "a0"): "dotted"}


def test_branch_edges_and_empty_weights() -> None:
    a, b = W("a"), W("b")
    value = Veldra.from_stacks([([1, 2], a), ([1, 3], b), ([], a)])
    dump = value._dump_structure()
    graph = read_dot(to_dot(value))
    root = dump["nodes"][0]
    assert root["variant"] == "Branch" and len(root["empty_weights"]) == 1
    assert "ends here" in lines(graph, "w0") and graph.nodes["w0"]["peripheries"] == "2"

    stack_labels = {(s, t): label_text(attrs["label"]) for s, t, attrs in graph.edges if "label" in attrs}
    for edge in dump["edges"]:
        if edge["kind"] == "stack":
            assert stack_labels[(edge["from"], edge["to"])] == repr(edge["value"])
    [empty_link] = [attrs for s, t, attrs in graph.edges if (s, t) == ("w0", root["empty_weights"][0])]
    assert label_text(empty_link["label"]) == "empty"
    notes = {lines(graph, weight["id"])[0] for weight in dump["weights"]}
    assert notes == {f"{weight['id']} = {weight['value']!r}" for weight in dump["weights"]}


def test_alternatives_are_numbered() -> None:
    value = SAMPLES["alternatives"]
    dump = value._dump_structure()
    graph = read_dot(to_dot(value))
    labels = Counter(label_text(attrs["label"]) for _, _, attrs in graph.edges if "label" in attrs)
    expected = Counter(
        repr(edge["value"]) + (f"  #{edge['alternative']}" if edge["alternative"] else "")
        for edge in dump["edges"]
        if edge["kind"] == "stack"
    )
    assert labels == expected
    assert any(edge.get("alternative", 0) > 0 for edge in dump["edges"]), "sample lost its point"


def test_text_survives_escaping() -> None:
    value = SAMPLES["tricky"]
    graph = read_dot(to_dot(value, max_repr=1000))
    shown = "\n".join(
        [label_text(attrs["label"]) for attrs in graph.nodes.values()]
        + [label_text(attrs["label"]) for _, _, attrs in graph.edges if "label" in attrs]
    )
    for text in TRICKY_TEXTS:
        visible = text.replace("\t", "\\t")  # control characters are shown escaped
        assert visible in shown
        assert f"W({text!r})" in shown
    assert repr(W(ODD_WEIGHT)) in shown


def test_long_runs_and_reprs_are_shortened() -> None:
    value = Veldra.from_stack(range(100)).push("x" * 300)  # segments of 1 and 100 values
    graph = read_dot(to_dot(value, max_values=5, max_repr=20))
    labels = [label_text(attrs["label"]) for attrs in graph.nodes.values()]
    assert any("\u2026 95 more" in label for label in labels)
    assert all(len(line) <= 40 for label in labels for line in label.split("\n"))
    with pytest.raises(ValueError):
        to_dot(value, max_values=0)


def test_output_is_deterministic() -> None:
    def build() -> Any:
        return Veldra.from_unweighted([[1, 2, 3], [1, 2, 4], [5]]).push(6).merge(Veldra.from_stack([7]))

    assert to_dot(build()) == to_dot(build())


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz 'dot' is not installed")
@pytest.mark.parametrize("value", SAMPLES.values(), ids=SAMPLES.keys())
def test_graphviz_accepts_it(value: Any) -> None:
    result = subprocess.run(
        ["dot", "-Tsvg"], input=to_dot(value, max_repr=1000), capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert "Warning" not in result.stderr and "Error" not in result.stderr, result.stderr
    svg = ET.fromstring(result.stdout)
    shown = "\n".join(text for text in svg.itertext())
    for node in value._dump_structure()["nodes"]:
        assert node["id"] in shown
    if value is SAMPLES["tricky"]:
        for text in TRICKY_TEXTS:
            for piece in text.replace("\t", "\\t").split("\n"):
                assert piece.strip() in shown
