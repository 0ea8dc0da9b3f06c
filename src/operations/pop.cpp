// Popping values off every stack, in both layers: runs are cut, and a
// branch gives the union of its children, one level at a time, so that
// popping n values gives what n pops give.
#include "operations/pop.h"

#include "common/alloc.h"
#include "common/fault.h"
#include "operations/union.h"

namespace veldra {

namespace {

// The children of a branch, edges in table order and each edge's
// alternatives in list order: popping one value leaves their union.
template <class NodeRef, class Branch>
Vector<NodeRef> children_of(const Branch* branch) {
    Vector<NodeRef> children;
    for (const auto& entry : branch->edges) {
        interruption_point(entry.alternatives.size());
        children.insert(children.end(), entry.alternatives.begin(), entry.alternatives.end());
    }
    return children;
}

// Takes up to `n` values off the runs on top of `node`, counting them off
// `n`: `as_segment` reads a node as a run of its layer (or nullptr), and
// `drop_top(segment, k)` is that segment without its top k values, k less
// than its length.
template <class NodeRef, class AsSegment, class DropTop>
NodeRef skip_runs(NodeRef node, std::uint64_t& n, AsSegment as_segment, DropTop drop_top) {
    while (n > 0) {
        const auto* s = as_segment(node.get());
        if (!s) break;
        interruption_point();
        std::uint64_t len = s->segment.len();
        if (n < len) {
            NodeRef rest = drop_top(s, static_cast<std::uint32_t>(n));
            n = 0;
            return rest;
        }
        n -= len;
        node = NodeRef(s->next);
    }
    return node;
}

}  // namespace

namespace {

WRef skip_runs(WRef node, std::uint64_t& n) { return skip_runs(std::move(node), n, as_wsegment, drop_run); }

// popn_node from a branch on, one level at a time.
Task<WRef> pop_levels(WRef node, std::uint64_t n) {
    for (;;) {
        node = co_await merge_many(children_of<WRef>(as_wbranch(node.get())));
        node = skip_runs(std::move(node), --n);
        if (n == 0 || node->paths == 0) co_return node;
        if (const WShared* sh = as_wshared(node.get())) co_return co_await shared_over(sh->weight, popn_unode(sh->stacks, n));
    }
}

}  // namespace

Task<WRef> popn_node(WRef root, std::uint64_t n) {
    WRef node = skip_runs(std::move(root), n);
    if (n == 0 || node->paths == 0) return Task<WRef>::ready(std::move(node));
    if (const WShared* sh = as_wshared(node.get())) return shared_over(sh->weight, popn_unode(sh->stacks, n));
    if (n == 1) return merge_many(children_of<WRef>(as_wbranch(node.get())));
    return pop_levels(std::move(node), n);
}

namespace {

URef skip_runs(URef u, std::uint64_t& n) { return skip_runs(std::move(u), n, as_usegment, drop_urun); }

// popn_unode from a branch on, one level at a time.
Task<URef> pop_levels(URef u, std::uint64_t n) {
    for (;;) {
        u = co_await merge_many_unweighted(children_of<URef>(as_ubranch(u.get())));
        u = skip_runs(std::move(u), --n);
        if (n == 0 || u->paths == 0) co_return u;
    }
}

}  // namespace

Task<URef> popn_unode(URef u, std::uint64_t n) {
    u = skip_runs(std::move(u), n);
    if (n == 0 || u->paths == 0) return Task<URef>::ready(std::move(u));
    if (n == 1) return merge_many_unweighted(children_of<URef>(as_ubranch(u.get())));
    return pop_levels(std::move(u), n);
}


}  // namespace veldra
