#include "operations/tops.h"

#include <algorithm>

#include "common/fault.h"
#include "operations/pop.h"
#include "operations/union.h"

namespace veldra {

WRef push_node(WRef root, StackValue value) {
    if (root->paths == 0) return root;
    if (const WShared* sh = as_wshared(root.get())) {
        return make_wshared(sh->weight, make_usegment(SegmentSlice::single(std::move(value)), sh->stacks));
    }
    // Onto a weighted run the value is fused into the run (see make_wsegment).
    return make_wsegment(SegmentSlice::single(std::move(value)), std::move(root));
}

namespace {

// What a path reads first: the node's own edges or run, looking through a
// Shared node into the unweighted layer.
struct TopView {
    const WEdges* wedges = nullptr;
    const UEdges* uedges = nullptr;
    const SegmentSlice* run = nullptr;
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
        const UNode* u = as_wshared(root)->stacks.get();
        if (const UBranch* ub = as_ubranch(u)) {
            view.uedges = &ub->edges;
            view.has_empty = ub->empty;
        } else {
            view.run = &as_usegment(u)->segment;
        }
    }
    return view;
}

// A segment's first value matches with the stored value on the left of `==`.
bool run_starts_with(const SegmentSlice& run, const StackValue& value) {
    return !run.empty() && values_equal(run.first(), value);
}

}  // namespace

const StackValue* top_of(const WNode* root) {
    TopView view = view_top(root);
    if (view.run) return view.run->empty() ? nullptr : &view.run->first();
    if (view.has_empty) return nullptr;
    if (view.wedges && view.wedges->size() == 1) return &(*view.wedges)[0].key;
    if (view.uedges && view.uedges->size() == 1) return &(*view.uedges)[0].key;
    return nullptr;
}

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

Task<WRef> retain_top_node(WRef root, StackValue value) {
    using R = Task<WRef>;
    if (const WBranch* b = as_wbranch(root.get())) {
        std::ptrdiff_t at = b->edges.find(value, ProbeSide::Left);
        if (at < 0) return R::ready(empty_wnode());
        WEdges kept;
        kept.append(std::move(value), b->edges[at].alternatives);
        return R::ready(make_wbranch({}, std::move(kept)));
    }
    if (const WSegment* s = as_wsegment(root.get())) {
        return R::ready(run_starts_with(s->segment, value) ? root : empty_wnode());
    }
    const WShared* sh = as_wshared(root.get());
    if (const USegment* us = as_usegment(sh->stacks.get())) {
        return R::ready(run_starts_with(us->segment, value) ? make_wshared(sh->weight, sh->stacks) : empty_wnode());
    }
    const UBranch* ub = as_ubranch(sh->stacks.get());
    std::ptrdiff_t at = ub->edges.find(value, ProbeSide::Left);
    if (at < 0) return R::ready(empty_wnode());
    UEdges kept;
    kept.append(std::move(value), ub->edges[at].alternatives);
    return shared_over(sh->weight, make_ubranch(false, std::move(kept)));
}

WRef retain_empty_node(const WRef& root) {
    if (const WBranch* b = as_wbranch(root.get())) return make_wbranch(b->empty_weights, {});
    if (const WShared* sh = as_wshared(root.get())) {
        if (sh->stacks->empty) return make_wshared(sh->weight, terminal_unode());
    }
    return empty_wnode();
}

Task<WRef> pop_top_node(WRef root, const StackValue& value) {
    using R = Task<WRef>;
    if (const WBranch* b = as_wbranch(root.get())) {
        std::ptrdiff_t at = b->edges.find(value, ProbeSide::Left);
        if (at < 0) return R::ready(empty_wnode());
        const auto& list = b->edges[at].alternatives;
        return merge_many(Vector<WRef>(list.begin(), list.end()));
    }
    if (const WSegment* s = as_wsegment(root.get())) {
        if (!run_starts_with(s->segment, value)) return R::ready(empty_wnode());
        return popn_node(std::move(root), 1);
    }
    const WShared* sh = as_wshared(root.get());
    if (const USegment* us = as_usegment(sh->stacks.get())) {
        if (!run_starts_with(us->segment, value)) return R::ready(empty_wnode());
        return R::ready(make_wshared(sh->weight, drop_urun(us, 1)));
    }
    const UBranch* ub = as_ubranch(sh->stacks.get());
    std::ptrdiff_t at = ub->edges.find(value, ProbeSide::Left);
    if (at < 0) return R::ready(empty_wnode());
    const auto& list = ub->edges[at].alternatives;
    return shared_over(sh->weight, merge_many_unweighted(Vector<URef>(list.begin(), list.end())));
}

Task<Vector<std::pair<const StackValue*, WRef>>> pop_branches_of(WRef root) {
    Vector<std::pair<const StackValue*, WRef>> branches;
    for (const StackValue* top : collect_tops(root.get())) {
        interruption_point();
        branches.emplace_back(top, co_await pop_top_node(root, *top));
    }
    co_return branches;
}

}  // namespace veldra
