#include "nodes/node.h"

#include <type_traits>

#include "common/alloc.h"

namespace veldra {

namespace {

// Frees `n` and, without recursing, everything below it that nothing else
// holds: nodes whose count reaches zero while a node is torn down wait in a
// list threaded through the dying nodes themselves, so a release never
// allocates and cannot fail. Graphs are only ever released from inside the
// module's entry points (a method, or the deallocation of a Veldra on its own
// thread), which all hold the interpreter lock, so the Python references
// below can be dropped at once; a thread being ended leaks the graph instead.
thread_local bool freeing = false;
thread_local Node* waiting_to_free = nullptr;

void destroy_node(Node* n) {
    switch (n->kind) {
        case Kind::WBranch: destroy(static_cast<WBranch*>(n)); break;
        case Kind::WSegment: destroy(static_cast<WSegment*>(n)); break;
        case Kind::WShared: destroy(static_cast<WShared*>(n)); break;
        case Kind::UBranch: destroy(static_cast<UBranch*>(n)); break;
        case Kind::USegment: destroy(static_cast<USegment*>(n)); break;
    }
}

void free_graph(Node* n) {
    if (thread_ending) return;
    n->next_to_free = waiting_to_free;
    waiting_to_free = n;
    if (freeing) return;  // the loop below, further up this thread, takes it
    freeing = true;
    while (Node* next = waiting_to_free) {
        waiting_to_free = next->next_to_free;
        destroy_node(next);
    }
    freeing = false;
}

}  // namespace

void free_graph_from(Node* n) { free_graph(n); }

WRef empty_wnode() { return WRef::adopt(create<WBranch>()); }

URef empty_unode() { return URef::adopt(create<UBranch>()); }

URef terminal_unode() {
    UBranch* b = create<UBranch>();
    b->empty = true;
    b->paths = 1;
    return URef::adopt(b);
}

WRef make_wbranch(WeightList empty_weights, WEdges&& edges) {
    for (std::uint32_t i = 1; i < empty_weights.size(); ++i) {
        bool repeated = false;
        for (std::uint32_t j = 0; j < i && !repeated; ++j) repeated = empty_weights[j] == empty_weights[i];
        if (repeated) {
            WeightList unique;
            for (WeightRef& w : empty_weights) {
                bool seen = false;
                for (const WeightRef& u : unique) seen = seen || u == w;
                if (!seen) unique.push_back(std::move(w));
            }
            empty_weights = std::move(unique);
            break;
        }
    }
    const ChildTotals children = edges.prune();
    if (empty_weights.empty() && edges.empty()) return empty_wnode();
    const std::uint64_t ending_here = empty_weights.size();
    const bool has_edges = !edges.empty();
    WBranch* b = create<WBranch>(std::move(empty_weights), std::move(edges));
    count_branch(*b, children, ending_here, has_edges);
    return WRef::adopt(b);
}

namespace {

// A segment of `segment` over `next`, for either layer. A weighted run is
// fused into a weighted run below it.
template <class Segment, class NodeRef>
NodeRef make_segment(SegmentSlice segment, NodeRef next, NodeRef (*empty)()) {
    if (segment.empty()) return next;
    if (next->paths == 0) return empty();
    Segment* s = create<Segment>();
    NodeRef result = NodeRef::adopt(s);
    if constexpr (std::is_same_v<Segment, WSegment>) {
        if (const WSegment* below = as_wsegment(next.get())) {
            s->segment = below->segment.fused_below(segment);
            s->next = below->next;
            count_segment(*s, *s->next, s->segment.len());
            return result;
        }
    }
    count_segment(*s, *next, segment.len());
    s->segment = std::move(segment);
    s->next = std::move(next);
    return result;
}

}  // namespace

WRef make_wsegment(SegmentSlice segment, WRef next) {
    return make_segment<WSegment>(std::move(segment), std::move(next), empty_wnode);
}

URef make_usegment(SegmentSlice segment, URef next) {
    return make_segment<USegment>(std::move(segment), std::move(next), empty_unode);
}

WRef make_wshared(WeightRef weight, URef stacks) {
    if (stacks->paths == 0) return empty_wnode();
    WShared* s = create<WShared>();
    WRef result = WRef::adopt(s);
    s->paths = stacks->paths;
    s->max_depth = stacks->max_depth;
    s->weight = std::move(weight);
    s->stacks = std::move(stacks);
    return result;
}

namespace {

Task<WRef> shared_over_later(WeightRef weight, Task<URef> stacks) {
    URef u = co_await std::move(stacks);
    co_return make_wshared(std::move(weight), std::move(u));
}

}  // namespace

Task<WRef> shared_over(WeightRef weight, Task<URef> stacks) {
    if (stacks.is_ready()) return Task<WRef>::ready(make_wshared(std::move(weight), stacks.get()));
    return shared_over_later(std::move(weight), std::move(stacks));
}

const SegmentSlice* top_run(const WNode* n) {
    if (const WSegment* s = as_wsegment(n)) return &s->segment;
    if (const WShared* sh = as_wshared(n)) {
        if (const USegment* u = as_usegment(sh->stacks.get())) return &u->segment;
    }
    return nullptr;
}

namespace {

// A segment of either layer without the top `k` values of its run, made
// again by `make` (make_wsegment or make_usegment) when values are left.
// Inlined: drop_urun is on the path of every unweighted union.
template <class Segment, class NodeRef>
VELDRA_ALWAYS_INLINE NodeRef drop_from_segment(const Segment* s, std::uint32_t k, NodeRef (*make)(SegmentSlice, NodeRef)) {
    if (k < s->segment.len()) return make(s->segment.skip(k), s->next);
    return s->next;
}

}  // namespace

WRef drop_run(const WNode* n, std::uint32_t k) {
    if (const WSegment* s = as_wsegment(n)) return drop_from_segment(s, k, make_wsegment);
    const WShared* sh = as_wshared(n);
    return make_wshared(sh->weight, drop_urun(as_usegment(sh->stacks.get()), k));
}

URef drop_urun(const USegment* u, std::uint32_t k) { return drop_from_segment(u, k, make_usegment); }

}  // namespace veldra
