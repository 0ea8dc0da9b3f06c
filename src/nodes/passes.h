// Shapes of work that both layers share.
#pragma once

#include "common/alloc.h"
#include "common/fault.h"
#include "common/task.h"
#include "nodes/node.h"

namespace veldra {

// Unites nodes as a balanced tree of pairs, left to right: the 1st with the
// 2nd, the 3rd with the 4th, an odd last one carried to the next pass. With
// five inputs: merge(merge(merge(A, B), merge(C, D)), E). The unweighted
// layer runs the same passes in unite_deferring_groups, which defers the
// unions that only group edges.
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

// Pops n values through a branch: the empty stack underflows, every child
// loses n - 1 more values, and the results are united. `holder` is the
// branch's own reference, kept in the task so the branch outlives it.
template <class NodeRef, class Branch, class PopChild, class MergeMany>
Task<NodeRef> pop_through_branch(const Branch* branch, NodeRef holder, std::uint64_t n, PopChild pop_child,
                                 MergeMany merge_many) {
    Vector<NodeRef> popped;
    for (const auto& entry : branch->edges) {
        for (const NodeRef& child : entry.alternatives) {
            interruption_point();
            if (n == 1) {
                popped.push_back(child);
            } else {
                popped.push_back(co_await pop_child(child, n - 1));
            }
        }
    }
    (void)holder;
    co_return co_await merge_many(std::move(popped));
}

}  // namespace veldra
