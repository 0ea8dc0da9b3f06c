// Shapes of work that both layers share.
#pragma once

#include "common/alloc.h"
#include "common/fault.h"
#include "common/hash.h"
#include "common/task.h"
#include "nodes/node.h"

namespace veldra {

// Unites nodes as a balanced tree of pairs, left to right: the 1st with the
// 2nd, the 3rd with the 4th, an odd last one carried to the next pass. With
// five inputs: merge(merge(merge(A, B), merge(C, D)), E). The unweighted
// layer runs the same passes in unite_in_passes, which defers the unions that
// only group edges.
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

// Nodes already popped during one removal of top values, by node and count:
// a branch reached again along another path with the same count gives the
// node made the first time instead of an equal copy, so the work is bounded
// by the distinct (node, count) states, not by the number of paths. Keys are
// nodes of the graph being popped, which outlives the memo.
template <class NodeRef>
class PopMemo {
public:
    const NodeRef* find(const Node* node, std::uint64_t count) const {
        if (used_ == 0) return nullptr;
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slot_hash(node, count) & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (!s.node) return nullptr;
            if (s.node == node && s.count == count) return &s.result;
        }
    }
    void store(const Node* node, std::uint64_t count, const NodeRef& result) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        std::size_t mask = slots_.size() - 1;
        std::size_t i = slot_hash(node, count) & mask;
        while (slots_[i].node) i = (i + 1) & mask;
        slots_[i] = Slot{node, count, result};
        ++used_;
    }

private:
    struct Slot {
        const Node* node = nullptr;
        std::uint64_t count = 0;
        NodeRef result;
    };
    static std::uint64_t slot_hash(const Node* node, std::uint64_t count) {
        HashMixer m;
        m.write(reinterpret_cast<std::uintptr_t>(node));
        m.write(count);
        return m.finish();
    }
    void grow() {
        Vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
        old.swap(slots_);
        used_ = 0;
        for (Slot& s : old) {
            if (s.node) store(s.node, s.count, s.result);
        }
    }

    Vector<Slot> slots_;
    std::size_t used_ = 0;
};

// Pops n values through a branch: the empty stack underflows, every child
// loses n - 1 more values (`pop_child`), and the results are united. With
// n = 1 the children are united as they are. The result is stored in `memo`,
// when there is one. `holder` is the branch's own reference, kept in the
// task so the branch outlives it.
template <class NodeRef, class Branch, class PopChild, class MergeMany>
Task<NodeRef> pop_through_branch(const Branch* branch, NodeRef holder, std::uint64_t n, PopChild pop_child,
                                 MergeMany merge_many, PopMemo<NodeRef>* memo = nullptr) {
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
    NodeRef result = co_await merge_many(std::move(popped));
    if (memo) memo->store(branch, n, result);
    (void)holder;
    co_return result;
}

}  // namespace veldra
