"""The unweighted union as its plain rules, one pair at a time, over dumps.

`read` turns the unweighted layer of a structure dump into Python nodes that
keep the dump's sharing and the very value objects; `merge` and `merge_many`
build new nodes by the union's rules, eagerly, exactly as they are stated;
`shape` gives a canonical form of a graph (breadth first, nodes numbered by
first sight, values by identity), so a graph the module built compares with
the one built here.
"""

from collections import deque

MAX_U64 = 2**64 - 1


class Node:
    __slots__ = ("empty", "edges", "values", "next", "paths")

    def __init__(self, *, empty=False, edges=(), values=None, next=None):
        self.empty = empty
        self.edges = list(edges)  # [(key, [children])], a Branch's
        self.values = values  # top first, a Segment's
        self.next = next
        if values is None:
            self.paths = min(MAX_U64, int(empty) + sum(c.paths for _, kids in self.edges for c in kids))
        else:
            self.paths = next.paths

    @property
    def is_segment(self):
        return self.values is not None


def read(dump, node_id=None):
    """The unweighted graph below `node_id` (default: below the root's Shared node)."""
    nodes = {n["id"]: n for n in dump["nodes"]}
    out = {}
    for edge in dump["edges"]:
        out.setdefault(edge["from"], []).append(edge)
    if node_id is None:
        [edge] = out[dump["root"]]
        node_id = edge["to"]
    made = {}

    def build(nid):  # children first, without recursion
        todo = [(nid, False)]
        while todo:
            at, children_made = todo.pop()
            if at in made:
                continue
            if not children_made:
                todo.append((at, True))
                todo.extend((e["to"], False) for e in out.get(at, ()) if e["to"] not in made)
                continue
            node = nodes[at]
            if node["variant"] == "Segment":
                [edge] = out[at]
                made[at] = Node(values=list(node["values_top_first"]), next=made[edge["to"]])
            else:
                edges = []
                for edge in out.get(at, ()):
                    if edge["alternative"] == 0:
                        edges.append((edge["value"], []))
                    edges[-1][1].append(made[edge["to"]])
                made[at] = Node(empty=node["empty"], edges=edges)
        return made[nid]

    return build(node_id)


def empty_node():
    return Node()


def segment(values, below):
    if not values:
        return below
    if below.paths == 0:
        return empty_node()
    return Node(values=values, next=below)


def equal(a, b):
    return a is b or a == b


def drop(u, k):
    """A segment without the top k values of its run."""
    return segment(u.values[k:], u.next)


def branch(empty, edges):
    pruned = []
    for key, kids in edges:
        kept = []
        for child in kids:
            if child.paths and all(child is not k for k in kept):
                kept.append(child)
        if kept:
            pruned.append((key, kept))
    if not empty and not pruned:
        return empty_node()
    if not empty and len(pruned) == 1:
        [(key, kids)] = pruned
        return segment([key], kids[0] if len(kids) == 1 else merge_many(kids))
    return Node(empty=empty, edges=pruned)


def only_empty(u):
    return not u.is_segment and u.empty and not u.edges


def top_keys(u):
    return 1 if u.is_segment else len(u.edges)


def merge(a, b, two_operands=True):
    """The union of a and b. In a union of two operands (not one of a key's
    alternatives or a pass of merge_many), a right operand whose table has
    more than 64 keys and more than twice as many as the left one lends it:
    its keys keep their order, the left one's new keys follow, and a key of
    both takes the left one's key object and children first."""
    if a is b or b.paths == 0:
        return a
    if a.paths == 0:
        return b
    if only_empty(a) and only_empty(b):
        return a
    if a.is_segment and b.is_segment:
        k = 0
        while k < min(len(a.values), len(b.values)) and equal(a.values[k], b.values[k]):
            k += 1
        if k:
            return segment(a.values[:k], merge(drop(a, k), drop(b, k), two_operands))

    def pieces(side):
        return [(side.values[0], [drop(side, 1)])] if side.is_segment else side.edges

    if two_operands and not b.is_segment and len(b.edges) > max(64, 2 * top_keys(a)):
        lent = [[key, [], list(kids)] for key, kids in b.edges]  # key, the left one's children, its own
        found, added = set(), []
        for key, kids in pieces(a):
            for at, entry in enumerate(lent):
                if at not in found and equal(key, entry[0]):
                    found.add(at)
                    entry[0] = key
                    entry[1].extend(kids)
                    break
            else:
                added.append((key, list(kids)))
        return branch(a.empty or b.empty, [(key, left + own) for key, left, own in lent] + added)
    groups = []  # [key, children], keys distinct by equality, the first one kept
    for side in (a, b):
        for key, kids in pieces(side):
            for entry in groups:
                if equal(entry[0], key):
                    entry[1].extend(kids)
                    break
            else:
                groups.append((key, list(kids)))
    return branch(a.empty or b.empty, groups)


def merge_many(nodes):
    """Balanced passes: the 1st with the 2nd, the 3rd with the 4th, an odd last one carried."""
    nodes = list(nodes)
    if not nodes:
        return empty_node()
    while len(nodes) > 1:
        nodes = [merge(nodes[i], nodes[i + 1], False) if i + 1 < len(nodes) else nodes[i] for i in range(0, len(nodes), 2)]
    return nodes[0]


def children(u):
    return [child for _, kids in u.edges for child in kids]


def shape(root):
    """Breadth first from `root`: per node, its kind, paths and contents,
    with nodes as their numbers of first sight and values as their identities."""
    number = {id(root): 0}
    order = deque([root])
    rows = []

    def ref(node):
        if id(node) not in number:
            number[id(node)] = len(number)
            order.append(node)
        return number[id(node)]

    while order:
        node = order.popleft()
        if node.is_segment:
            rows.append(("Segment", node.paths, [id(v) for v in node.values], ref(node.next)))
        else:
            rows.append(("Branch", node.paths, node.empty,
                         [(id(key), [ref(child) for child in kids]) for key, kids in node.edges]))
    return rows
