// Popping values off every stack, in both layers: runs are cut, and a
// branch gives the union of its children, one level at a time, so that
// popping n values gives what n pops give. The walk is written once, over
// what a layer calls its nodes and its union of many.
#include "operations/pop.h"

#include "common/alloc.h"
#include "common/fault.h"
#include "operations/union.h"

namespace veldra {

namespace {

struct WeightedLayer {
    static constexpr bool kWeighted = true;
    using Ref = WRef;
    static WRef drop_top(const WSegment* s, std::uint32_t k) { return drop_run(s, k); }
    static Task<WRef> merge_many(Vector<WRef> nodes) { return veldra::merge_many(std::move(nodes)); }
};

struct UnweightedLayer {
    static constexpr bool kWeighted = false;
    using Ref = URef;
    static URef drop_top(const USegment* s, std::uint32_t k) { return drop_urun(s, k); }
    static Task<URef> merge_many(Vector<URef> nodes) { return merge_many_unweighted(std::move(nodes)); }
};

// The union of the children of a branch, edges in table order and each
// edge's alternatives in list order: the branch with one value popped.
template <class Layer, class Branch>
Task<typename Layer::Ref> union_of_children(const Branch* branch) {
    using Ref = typename Layer::Ref;
    Vector<Ref> children;
    for (const auto& entry : branch->edges) {
        interruption_point(entry.alternatives.size());
        children.insert(children.end(), entry.alternatives.begin(), entry.alternatives.end());
    }
    return Layer::merge_many(std::move(children));
}

// Takes up to `n` values off the runs on top of `node`, counting them off `n`.
template <class Layer>
typename Layer::Ref skip_runs(typename Layer::Ref node, std::uint64_t& n) {
    while (n > 0) {
        const auto* s = as_segment(node.get());
        if (!s) break;
        interruption_point();
        std::uint64_t len = s->segment.len();
        if (n < len) {
            typename Layer::Ref rest = Layer::drop_top(s, static_cast<std::uint32_t>(n));
            n = 0;
            return rest;
        }
        n -= len;
        node = typename Layer::Ref(s->next);
    }
    return node;
}

// popn from a branch on, one level at a time.
template <class Layer>
Task<typename Layer::Ref> pop_levels(typename Layer::Ref node, std::uint64_t n) {
    for (;;) {
        node = co_await union_of_children<Layer>(as_branch(node.get()));
        node = skip_runs<Layer>(std::move(node), --n);
        if (n == 0 || node->paths == 0) co_return node;
        if constexpr (Layer::kWeighted) {
            // Below a Shared node the rest of the pop is the unweighted layer's.
            if (const WShared* sh = as_wshared(node.get())) {
                co_return co_await shared_over(sh->weight, popn_unode(sh->stacks, n));
            }
        }
    }
}

template <class Layer>
Task<typename Layer::Ref> popn(typename Layer::Ref root, std::uint64_t n) {
    using Ref = typename Layer::Ref;
    Ref node = skip_runs<Layer>(std::move(root), n);
    if (n == 0 || node->paths == 0) return Task<Ref>::ready(std::move(node));
    if constexpr (Layer::kWeighted) {
        if (const WShared* sh = as_wshared(node.get())) return shared_over(sh->weight, popn_unode(sh->stacks, n));
    }
    if (n == 1) return union_of_children<Layer>(as_branch(node.get()));
    return pop_levels<Layer>(std::move(node), n);
}

}  // namespace

Task<WRef> popn_node(WRef root, std::uint64_t n) { return popn<WeightedLayer>(std::move(root), n); }

Task<URef> popn_unode(URef u, std::uint64_t n) { return popn<UnweightedLayer>(std::move(u), n); }

}  // namespace veldra
