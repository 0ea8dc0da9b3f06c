// The unweighted layer: its branch constructor, the union of unweighted
// graphs (which calls the constructor and is called back by it), the
// many-way union and the removal of top values.
//
// Each operation settles the cases that need no recursion at once and hands
// the rest to a coroutine, so the common shallow cases cost no task frame.
#include <optional>
#include <vector>

#include "common/alloc.h"
#include "common/fault.h"
#include "common/hash.h"
#include "nodes/node.h"
#include "nodes/passes.h"

namespace veldra {

URef drop_urun(const USegment* u, std::uint32_t k) {
    if (k < u->segment.len()) return make_usegment(u->segment.skip(k), u->next);
    return u->next;
}

namespace {

URef build_ubranch(bool empty, UEdges&& edges) {
    UBranch* b = create<UBranch>();
    URef result = URef::adopt(b);
    std::uint64_t paths = empty ? 1 : 0;
    std::uint64_t depth = 0;
    for (const auto& e : edges) {
        for (const URef& child : e.alternatives) {
            paths = saturating_add(paths, child->paths);
            depth = std::max(depth, saturating_add(child->max_depth, 1));
        }
    }
    b->empty = empty;
    b->paths = paths;
    b->max_depth = depth;
    b->edges = std::move(edges);
    return result;
}

Task<URef> segment_over_union(StackValue key, std::vector<URef> alternatives) {
    URef below = co_await merge_many_unweighted(std::move(alternatives));
    co_return make_usegment(SegmentSlice::single(std::move(key)), std::move(below));
}

Task<URef> segment_over_merge(SegmentSlice run, URef rest_a, URef rest_b) {
    URef below = co_await merge_unweighted(std::move(rest_a), std::move(rest_b));
    co_return make_usegment(std::move(run), std::move(below));
}

bool only_empty_stack(const UNode* u) {
    const UBranch* b = as_ubranch(u);
    return b && b->empty && b->edges.empty();
}

// True when `u` is held by the caller alone: nothing else can see the node,
// so its contents may be taken instead of copied.
bool held_alone(const URef& u) { return u->refs.load(std::memory_order_acquire) == 1; }

// The segment `u` without the top `k` values of its run (drop_urun). When
// nothing else holds the segment, it gives up what lies below it rather than
// sharing it, so that a union further down may take that node's edges; `u`
// itself stays valid until the caller lets it go.
URef take_below_top(URef& u, std::uint32_t k) {
    USegment* s = static_cast<USegment*>(u.get());
    if (!held_alone(u)) return drop_urun(s, k);
    if (k < s->segment.len()) return make_usegment(s->segment.skip(k), std::move(s->next));
    return std::move(s->next);
}

// Adds u's edges to the grouping table: a branch's edges, or a segment's top
// value over the rest of its run. The first operand starts the table, its
// keys being distinct already. A branch nothing else holds (an intermediate
// union of a many-way union) gives up its edges rather than copying them.
void group_edges(UEdges& table, URef u, bool first) {
    if (const USegment* s = as_usegment(u.get())) {
        table.add(s->segment.first(), take_below_top(u, 1));
        return;
    }
    UBranch* branch = static_cast<UBranch*>(u.get());
    if (held_alone(u)) {
        if (first) {
            table = std::move(branch->edges);
            return;
        }
        for (auto& entry : branch->edges) table.add_all(entry.key, std::move(entry.alternatives));
        return;
    }
    if (first) {
        table = UEdges(branch->edges);
        return;
    }
    for (const auto& entry : branch->edges) table.add_all(entry.key, entry.alternatives);
}

// Whether the passes of merge_in_passes would unite `nodes` by grouping
// edges alone: then every union they build is a fresh branch whose lists are
// its operands' lists concatenated in order (pruning keeps first occurrences
// either way), so one grouping of all the nodes gives the same result. That
// holds when the nodes are distinct and have stacks, not all of them hold
// just the empty stack, and no pair of the next pass is two segments with the
// same top value (those keep their common run).
bool unites_by_grouping(const std::vector<URef>& nodes) {
    if (nodes.size() < 3) return false;
    IdentitySet& seen = IdentitySet::scratch(nodes.size());
    bool any_edges = false;
    for (const URef& u : nodes) {
        if (u->paths == 0 || !seen.insert(u.get())) return false;
        any_edges = any_edges || !only_empty_stack(u.get());
    }
    if (!any_edges) return false;
    for (std::size_t i = 0; i + 1 < nodes.size(); i += 2) {
        const USegment* a = as_usegment(nodes[i].get());
        const USegment* b = as_usegment(nodes[i + 1].get());
        if (a && b && values_equal(a->segment.first(), b->segment.first())) return false;
    }
    return true;
}

std::optional<Task<URef>> group_all(std::vector<URef>& nodes) {
    if (!unites_by_grouping(nodes)) return std::nullopt;
    bool empty = false;
    UEdges table;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        empty = empty || nodes[i]->empty;
        group_edges(table, std::move(nodes[i]), i == 0);
    }
    return make_ubranch(empty, std::move(table));
}

}  // namespace

Task<URef> make_ubranch(bool empty, UEdges&& edges) {
    edges.prune();
    if (!empty && edges.empty()) return Task<URef>::ready(empty_unode());
    if (!empty && edges.size() == 1) {
        // A lone key becomes a segment over the union of its alternatives.
        UEdgeEntry& entry = edges[0];
        if (entry.alternatives.size() == 1) {
            return Task<URef>::ready(
                make_usegment(SegmentSlice::single(entry.key), std::move(entry.alternatives[0])));
        }
        return segment_over_union(entry.key,
                                  std::vector<URef>(entry.alternatives.begin(), entry.alternatives.end()));
    }
    return Task<URef>::ready(build_ubranch(empty, std::move(edges)));
}

Task<URef> merge_unweighted(URef a, URef b) {
    if (a == b || b->paths == 0) return Task<URef>::ready(std::move(a));
    if (a->paths == 0) return Task<URef>::ready(std::move(b));
    if (only_empty_stack(a.get()) && only_empty_stack(b.get())) return Task<URef>::ready(std::move(a));
    const USegment* sa = as_usegment(a.get());
    const USegment* sb = as_usegment(b.get());
    if (sa && sb) {
        std::uint32_t k = leading_equal_values(sa->segment, sb->segment);
        if (k > 0) {
            SegmentSlice run = sa->segment.prefix(k);
            URef rest_a = take_below_top(a, k);
            URef rest_b = take_below_top(b, k);
            return segment_over_merge(std::move(run), std::move(rest_a), std::move(rest_b));
        }
    }
    bool empty = a->empty || b->empty;
    UEdges table;
    group_edges(table, std::move(a), true);
    group_edges(table, std::move(b), false);
    return make_ubranch(empty, std::move(table));
}

Task<URef> merge_many_unweighted(std::vector<URef> nodes) {
    if (nodes.empty()) return Task<URef>::ready(empty_unode());
    if (nodes.size() == 1) return Task<URef>::ready(std::move(nodes[0]));
    return merge_in_passes(std::move(nodes), merge_unweighted, group_all);
}

Task<URef> popn_unode(URef u, std::uint64_t n) {
    while (n > 0 && u->paths > 0) {
        const USegment* s = as_usegment(u.get());
        if (!s) {
            const UBranch* b = as_ubranch(u.get());
            return pop_through_branch(b, std::move(u), n, popn_unode, merge_many_unweighted);
        }
        if (n < s->segment.len()) return Task<URef>::ready(drop_urun(s, static_cast<std::uint32_t>(n)));
        n -= s->segment.len();
        u = URef(s->next);
    }
    return Task<URef>::ready(std::move(u));
}

}  // namespace veldra
