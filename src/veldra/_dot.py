"""Graphviz DOT rendering of a value's shared graph.

``to_dot(value)`` draws the graph that ``value._dump_structure()`` reports,
one box per node however many stacks pass through it, so the picture shows
what is shared.  Paste the text into ``dot -Tsvg`` (or any Graphviz viewer).

Legend:

* weighted nodes are filled; unweighted nodes are dashed, inside the
  "unweighted layer" cluster;
* a ``Segment`` lists its run of values top first (top line = top of stack);
* ``Branch`` edges carry the top value they read, ``#k`` for the k-th
  alternative under the same value (k > 0);
* a node where stacks may end (empty-stack alternative) has a double border
  and an "ends here" line;
* weight holders are small notes showing ``repr`` of the weight object, drawn
  once and linked by dotted lines to every node that carries them;
* each node shows its metrics (represented paths, maximum depth) in small
  grey print.

Only ``_dump_structure`` is used, so this works for any value and never
changes it.  Labels are Graphviz HTML-like labels with every piece of text
escaped, so arbitrary ``repr`` strings (quotes, backslashes, ``<``/``>``,
``&``, newlines) are shown verbatim.  The output is deterministic: it follows
the order of the dump.
"""

from __future__ import annotations

from typing import Any

__all__ = ["to_dot"]

_FONT = "Helvetica"
_WEIGHTED_FILL = "#dce8fa"
_SHARED_FILL = "#e3f2df"
_WEIGHT_FILL = "#fff4cc"
_METRICS_COLOR = "#666666"

_SHAPES = {
    ("weighted", "Branch"): "ellipse",
    ("weighted", "Segment"): "box",
    ("weighted", "Shared"): "hexagon",
    ("unweighted", "Branch"): "ellipse",
    ("unweighted", "Segment"): "box",
}


def _visible(text: str) -> str:
    # Control characters (other than line breaks) from a custom __repr__ are
    # shown as escapes: Graphviz would drop them or garble the layout.
    if text.isprintable():
        return text
    return "".join(ch if ch.isprintable() or ch in "\r\n" else ascii(ch)[1:-1] for ch in text)


def _html(text: str) -> str:
    """Escape text for an HTML-like label; line breaks become <BR/>."""
    text = _visible(text)
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
    return "<BR/>".join(text.replace("\r\n", "\n").replace("\r", "\n").split("\n"))


def _quoted(text: str) -> str:
    """A DOT double-quoted string whose label text reads exactly ``text``."""
    escaped = _visible(text).replace("\\", "\\\\").replace('"', '\\"')
    return '"' + escaped.replace("\r\n", "\\n").replace("\n", "\\n").replace("\r", "\\n") + '"'


def _shorten(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[: max(limit - 1, 1)] + "\u2026"


def _repr(obj: Any, limit: int) -> str:
    return _shorten(repr(obj), limit)


def _metrics(node: dict[str, Any]) -> str:
    text = f"paths {node['paths']} \u00b7 depth {node['max_depth']}"
    return f'<FONT POINT-SIZE="8" COLOR="{_METRICS_COLOR}">{text}</FONT>'


def to_dot(value: Any, *, max_values: int = 12, max_repr: int = 40) -> str:
    """Return Graphviz DOT text drawing the shared graph of ``value``.

    ``max_values`` limits how many values of a long segment are listed (the
    rest are counted); ``max_repr`` shortens long ``repr`` strings with an
    ellipsis.  Both only affect labels, never the drawn structure."""
    if max_values < 1 or max_repr < 1:
        raise ValueError("max_values and max_repr must be at least 1")
    dump = value._dump_structure()
    nodes: list[dict[str, Any]] = dump["nodes"]
    weights = {weight["id"]: weight for weight in dump["weights"]}

    out = [
        "digraph veldra {",
        f'  graph [rankdir=TB, fontname="{_FONT}", fontsize=10, nodesep=0.3, ranksep=0.35];',
        f'  node [fontname="{_FONT}", fontsize=11, margin="0.08,0.04"];',
        f'  edge [fontname="{_FONT}", fontsize=10, arrowsize=0.7];',
    ]

    # Empty-stack weights and shared weights, drawn as dotted links to the
    # weight notes after all nodes are placed.
    weight_links: list[tuple[str, str, str]] = []

    def node_line(node: dict[str, Any]) -> str:
        layer, variant, ident = node["layer"], node["variant"], node["id"]
        title = f"<B>{_html(ident)}</B> {variant}"
        if ident == dump["root"]:
            title += " (root)"
        rows = [title]
        ends_here = False
        if variant == "Segment":
            values = node["values_top_first"]
            shown = [_html(_repr(v, max_repr)) for v in values[:max_values]]
            if len(values) > max_values:
                shown.append(f"<I>\u2026 {len(values) - max_values} more</I>")
            rows.append('<FONT POINT-SIZE="8">top</FONT> ' + shown[0])
            rows.extend(shown[1:])
        elif variant == "Branch" and layer == "weighted":
            empty = node["empty_weights"]
            if empty:
                ends_here = True
                rows.append("ends here" + (f" \u00d7{len(empty)}" if len(empty) > 1 else ""))
                for index, weight_id in enumerate(empty):
                    label = "empty" if len(empty) == 1 else f"empty #{index}"
                    weight_links.append((ident, weight_id, label))
            elif node["paths"] == 0:
                rows.append("<I>no alternatives</I>")
        elif variant == "Branch":
            if node["empty"]:
                ends_here = True
                rows.append("ends here")
        elif variant == "Shared":
            rows.append(f"weight {_html(node['weight'])}")
            weight_links.append((ident, node["weight"], ""))
        rows.append(_metrics(node))

        attrs = [f"shape={_SHAPES.get((layer, variant), 'box')}"]
        if layer == "weighted":
            fill = _SHARED_FILL if variant == "Shared" else _WEIGHTED_FILL
            attrs.append(f'style="filled{",rounded" if variant == "Segment" else ""}"')
            attrs.append(f'fillcolor="{fill}"')
        else:
            attrs.append(f'style="dashed{",rounded" if variant == "Segment" else ""}"')
        if ends_here:
            attrs.append("peripheries=2")
        if ident == dump["root"]:
            attrs.append("penwidth=2")
        attrs.append("label=<" + "<BR/>".join(rows) + ">")
        return f"{_quoted(ident)} [{', '.join(attrs)}];"

    weighted = [node for node in nodes if node["layer"] == "weighted"]
    unweighted = [node for node in nodes if node["layer"] != "weighted"]
    out.extend("  " + node_line(node) for node in weighted)
    if unweighted:
        out.append("  subgraph cluster_unweighted {")
        out.append('    label="unweighted layer"; labeljust=l; style="dashed,rounded"; color="#999999";')
        out.extend("    " + node_line(node) for node in unweighted)
        out.append("  }")

    for weight in dump["weights"]:
        label = f"<B>{_html(weight['id'])}</B> = {_html(_repr(weight['value'], max_repr))}"
        out.append(
            f"  {_quoted(weight['id'])} [shape=note, style=filled, fillcolor=\"{_WEIGHT_FILL}\", "
            f"fontsize=9, margin=\"0.05,0.02\", label=<{label}>];"
        )

    for edge in dump["edges"]:
        source, target, kind = _quoted(edge["from"]), _quoted(edge["to"]), edge["kind"]
        if kind == "stack":
            label = _repr(edge["value"], max_repr)
            if edge["alternative"] > 0:
                label += f"  #{edge['alternative']}"
            out.append(f"  {source} -> {target} [label={_quoted(label)}];")
        elif kind == "segment_next":
            out.append(f"  {source} -> {target} [color=\"#444444\"];")
        else:  # shared_stacks: entry into the unweighted layer
            out.append(f"  {source} -> {target} [style=dashed];")

    # Keep each weight note level with the first node that carries it.
    placed: set[str] = set()
    for source, weight_id, _ in weight_links:
        if weight_id in weights and weight_id not in placed:
            placed.add(weight_id)
            out.append(f"  {{rank=same; {_quoted(source)}; {_quoted(weight_id)};}}")
    for source, weight_id, label in weight_links:
        if weight_id not in weights:
            continue
        attrs = 'style=dotted, arrowhead=none, color="#aa8800", constraint=false'
        if label:
            attrs += f", label={_quoted(label)}, fontsize=8, fontcolor=\"#aa8800\""
        out.append(f"  {_quoted(source)} -> {_quoted(weight_id)} [{attrs}];")

    out.append("}")
    return "\n".join(out) + "\n"
