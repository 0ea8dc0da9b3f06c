/*
 * Reads and reshapes the top of a weighted graph: pushing a value, listing the distinct top
 * values, and keeping or popping the stacks whose top equals a given value. view_top looks through
 * a Shared node into its unweighted stacks, so each query sees edges, a run or the empty-stack
 * flag in either layer. match_top adds the lookup of one value and serves both retain_top_node and
 * pop_top_node. Results found under a Shared node are rebuilt over the same weight.
 */
#include "operations/tops.h"

#include <algorithm>

#include "common/fault.h"
#include "operations/pop.h"
#include "operations/union.h"

namespace veldra {

WRef push_node(WRef root, StackValue value) {
    // A graph with no stacks stays empty, since there is no stack to push onto.
    if (root->paths == 0) return root;
    if (const WShared* sh = as_wshared(root.get())) {
        // Under a Shared node the value goes into the unweighted layer, so the single shared
        // weight stays above it.
        return make_wshared(sh->weight, make_usegment(SegmentSlice::single(std::move(value)), sh->stacks));
    }
    // Onto a weighted run the value is fused into the run (see make_wsegment).
    return make_wsegment(SegmentSlice::single(std::move(value)), std::move(root));
}

namespace {

// What a path reads first: the node's own edges or run, looking through a
// Shared node (`shared`) into the unweighted layer.
struct TopView {
    const WEdges* wedges = nullptr;
    const UEdges* uedges = nullptr;
    const SegmentSlice* run = nullptr;
    const WShared* shared = nullptr;
    bool has_empty = false;
};

TopView view_top(const WNode* root) {
    TopView view;
    if (const WBranch* b = as_wbranch(root)) {
        view.wedges = &b->edges;
        view.has_empty = !b->empty_weights.empty();
    } else if (const WSegment* s = as_wsegment(root)) {
        view.run = &s->segment;
    } else {
        // A node that is neither a weighted branch nor a weighted run is read as a Shared node;
        // below it, anything that is not an unweighted branch is read as a run.
        view.shared = as_wshared(root);
        const UNode* u = view.shared->stacks.get();
        if (const UBranch* ub = as_ubranch(u)) {
            view.uedges = &ub->edges;
            view.has_empty = ub->empty;
        } else {
            view.run = &as_usegment(u)->segment;
        }
    }
    return view;
}

// Where the stacks whose top equals `value` go on, in the view of the top:
// the alternatives under that key in either layer, or the run on top when
// it starts with the value (`run_matches`). None when no stack has that top.
struct TopMatch {
    TopView view;
    const Alternatives<WNode>* wlist = nullptr;
    const Alternatives<UNode>* ulist = nullptr;
    bool run_matches = false;
};

TopMatch match_top(const WNode* root, const StackValue& value) {
    TopMatch match{view_top(root)};
    const TopView& view = match.view;
    if (view.run) {
        // The stored value stands on the left of `==`.
        match.run_matches = !view.run->empty() && values_equal(view.run->first(), value);
    } else if (view.wedges) {
        // A negative position means no edge has that key.
        std::ptrdiff_t at = view.wedges->find(value, ProbeSide::Left);
        if (at >= 0) match.wlist = &(*view.wedges)[at].alternatives;
    } else {
        std::ptrdiff_t at = view.uedges->find(value, ProbeSide::Left);
        if (at >= 0) match.ulist = &(*view.uedges)[at].alternatives;
    }
    return match;
}

}  // namespace

// The one top that every stack has, or null when a stack is empty, the run is empty, or there are
// zero or several keys.
const StackValue* top_of(const WNode* root) {
    TopView view = view_top(root);
    if (view.run) return view.run->empty() ? nullptr : &view.run->first();
    if (view.has_empty) return nullptr;
    if (view.wedges && view.wedges->size() == 1) return &(*view.wedges)[0].key;
    if (view.uedges && view.uedges->size() == 1) return &(*view.uedges)[0].key;
    return nullptr;
}

// Every distinct top in edge table order; an empty stack adds none.
Vector<const StackValue*> collect_tops(const WNode* root) {
    Vector<const StackValue*> tops;
    TopView view = view_top(root);
    if (view.run) {
        if (!view.run->empty()) tops.push_back(&view.run->first());
    } else if (view.wedges) {
        for (const auto& e : *view.wedges) tops.push_back(&e.key);
    } else {
        for (const auto& e : *view.uedges) tops.push_back(&e.key);
    }
    return tops;
}

bool has_empty_stack(const WNode* root) { return view_top(root).has_empty; }

// A matching edge becomes a branch holding that edge alone and no empty stacks. A run whose first
// value matches keeps the whole graph, because every stack in it has that top.
Task<WRef> retain_top_node(WRef root, StackValue value) {
    using R = Task<WRef>;
    const TopMatch match = match_top(root.get(), value);
    const WShared* sh = match.view.shared;
    if (match.wlist) {
        WEdges kept;
        kept.append(std::move(value), *match.wlist);
        return R::ready(make_wbranch({}, std::move(kept)));
    }
    if (match.ulist) {
        UEdges kept;
        kept.append(std::move(value), *match.ulist);
        return shared_over(sh->weight, make_ubranch(false, std::move(kept)));
    }
    if (!match.run_matches) return R::ready(empty_wnode());
    return R::ready(sh ? make_wshared(sh->weight, sh->stacks) : std::move(root));
}

// The alternatives under a matching key are merged into one graph. A matching run only loses its
// first value.
Task<WRef> pop_top_node(WRef root, const StackValue& value) {
    using R = Task<WRef>;
    const TopMatch match = match_top(root.get(), value);
    const WShared* sh = match.view.shared;
    if (match.wlist) return merge_many(Vector<WRef>(match.wlist->begin(), match.wlist->end()));
    if (match.ulist) {
        return shared_over(sh->weight, merge_many_unweighted(Vector<URef>(match.ulist->begin(), match.ulist->end())));
    }
    if (!match.run_matches) return R::ready(empty_wnode());
    if (sh) return R::ready(make_wshared(sh->weight, drop_urun(as_usegment(sh->stacks.get()), 1)));
    return popn_node(std::move(root), 1);
}

// Keeps only the empty stacks with their weights; under a Shared node, the one empty stack takes
// the shared weight.
WRef retain_empty_node(const WRef& root) {
    if (const WBranch* b = as_wbranch(root.get())) return make_wbranch(b->empty_weights, {});
    if (const WShared* sh = as_wshared(root.get())) {
        if (sh->stacks->empty) return make_wshared(sh->weight, terminal_unode());
    }
    return empty_wnode();
}

// Pairs each top from collect_tops with the graph popped by it, one pop after another in that
// order; the top pointers live in the nodes of root.
Task<Vector<std::pair<const StackValue*, WRef>>> pop_branches_of(WRef root) {
    Vector<std::pair<const StackValue*, WRef>> branches;
    for (const StackValue* top : collect_tops(root.get())) {
        interruption_point();
        branches.emplace_back(top, co_await pop_top_node(root, *top));
    }
    co_return branches;
}

}  // namespace veldra
