// Shapes of work that both layers share, written once over the node
// reference type of a layer.
#pragma once

#include "common/alloc.h"
#include "common/fault.h"
#include "common/task.h"
#include "nodes/node.h"

namespace veldra {

// Unites nodes as a balanced tree of pairs, left to right: the 1st with the
// 2nd, the 3rd with the 4th, an odd last one carried to the next pass. With
// five inputs: merge(merge(merge(A, B), merge(C, D)), E). The unweighted
// layer runs the same passes in unite_all, over unions it builds only
// once the passes are done.
template <class NodeRef, class Merge>
Task<NodeRef> merge_in_passes(Vector<NodeRef> nodes, Merge merge) {
    while (nodes.size() > 1) {
        Vector<NodeRef> next;
        next.reserve((nodes.size() + 1) / 2);
        for (std::size_t i = 0; i < nodes.size(); i += 2) {
            interruption_point();
            if (i + 1 < nodes.size()) {
                next.push_back(co_await merge(std::move(nodes[i]), std::move(nodes[i + 1])));
            } else {
                next.push_back(std::move(nodes[i]));
            }
        }
        check(!next.empty(), "non-empty queue");
        nodes.swap(next);
    }
    co_return std::move(nodes[0]);
}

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

}  // namespace veldra
