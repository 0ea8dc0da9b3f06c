/*
 * Merges weighted stack graphs into one graph and memoizes the result for each pair of nodes
 * merged. merge_two and merge_many are the entry points. merge_nodes settles trivial pairs and
 * memo hits, and hands every other pair to merge_distinct. merge_distinct first moves top values
 * the two sides share into one common segment. It then combines shared nodes whose stacks are
 * equal or whose weights match. Otherwise it expands both sides into branches and recurses once
 * per top value. One MergeMemo is shared across the whole recursion, and fresh intermediate nodes
 * are passed to keep_alive before their addresses are used as keys.
 */
#include "nodes/merge.h"

#include <algorithm>

#include "common/fault.h"
#include "common/hash.h"
#include "nodes/passes.h"

namespace veldra {

// Callers order the pointers first, so the pairs (a, b) and (b, a) hash to the same slot.
std::uint64_t MergeMemo::slot_hash(const WNode* low, const WNode* high) {
    HashMixer m;
    m.write(reinterpret_cast<std::uintptr_t>(low));
    m.write(reinterpret_cast<std::uintptr_t>(high));
    return m.finish();
}

const WRef* MergeMemo::find(const WNode* a, const WNode* b) const {
    // slots_ can still be empty before the first grow, so this return also keeps the mask from
    // being taken from an empty vector.
    if (used_ == 0) return nullptr;
    const WNode* low = std::min(a, b);
    const WNode* high = std::max(a, b);
    std::size_t mask = slots_.size() - 1;
    // Uses linear probing. The search always ends, because store keeps at most half of the slots
    // used and so an empty slot always exists.
    for (std::size_t i = slot_hash(low, high) & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        // A null low marks an empty slot, which means the pair was never stored.
        if (!s.low) return nullptr;
        if (s.low == low && s.high == high) return &s.result;
    }
}

void MergeMemo::store(const WNode* a, const WNode* b, const WRef& result) {
    const WNode* low = std::min(a, b);
    const WNode* high = std::max(a, b);
    // The first_low_/first_high_ pair is skipped and never enters the table.
    if (low == first_low_ && high == first_high_) return;
    // Grows before inserting so the table stays at most half full. For example, with 16 slots and
    // used_ = 8, (8+1)*2 = 18 > 16 grows the table to 32. The very first store sees 2 > 0 and
    // allocates 16 slots.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_hash(low, high) & mask;; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (!s.low) {
            s.low = low;
            s.high = high;
            s.result = result;
            ++used_;
            return;
        }
        if (s.low == low && s.high == high) {
            s.result = result;
            return;
        }
    }
}

// Doubles the table and reinserts each entry through store, which counts used_ again from zero.
// The old entries fill at most half of the old size, so no store during the rehash triggers
// another grow.
void MergeMemo::grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.resize(old.empty() ? 16 : old.size() * 2);
    used_ = 0;
    for (Slot& s : old) {
        if (s.low) store(s.low, s.high, s.result);
    }
}

// Precondition: node has a top run, so it is a WSegment or a WShared over a USegment. When k
// reaches the run's length, the node below the run is returned.
WRef drop_run(const WNode* node, std::uint32_t k) {
    if (const WSegment* s = as_wsegment(node)) {
        if (k < s->segment.len()) return make_wsegment(s->segment.skip(k), s->next);
        return s->next;
    }
    const WShared* sh = as_wshared(node);
    return make_shared(sh->weight, drop_urun(as_usegment(sh->stacks.get()), k));
}

// A run becomes one edge keyed by its first value, leading to the rest of the run. A shared node
// over a UBranch pushes its weight down onto every child, and the branch's empty flag becomes one
// empty weight.
WRef expand_to_branch(const WRef& node) {
    if (node->kind == Kind::WBranch) return node;
    if (const SegmentSlice* run = top_run(node.get())) {
        WEdges edges;
        Alternatives<WNode> below;
        below.push_back(drop_run(node.get(), 1));
        edges.append(run->first(), std::move(below));
        return make_wbranch({}, std::move(edges));
    }
    const WShared* sh = as_wshared(node.get());
    const UBranch* u = as_ubranch(sh->stacks.get());
    WeightList empty_weights;
    if (u->empty) empty_weights.push_back(sh->weight);
    WEdges edges;
    edges.reserve(u->edges.size());
    for (const auto& entry : u->edges) {
        Alternatives<WNode> children;
        for (const URef& child : entry.alternatives) children.push_back(make_shared(sh->weight, child));
        edges.append(entry.key, std::move(children));
    }
    return make_wbranch(std::move(empty_weights), std::move(edges));
}

namespace {

bool same_single_stack(const UNode* a, const UNode* b) {
    // Path count and depth are compared first as a cheap way to reject. Then both single paths are
    // walked value by value, and they are equal only if they also end together.
    if (a->paths != 1 || b->paths != 1 || a->max_depth != b->max_depth) return false;
    SinglePathCursor ca(a), cb(b);
    for (;;) {
        const StackValue* va = ca.next();
        const StackValue* vb = cb.next();
        if (!va || !vb) return !va && !vb;
        if (!values_equal(*va, *vb)) return false;
    }
}

// The values two one-path graphs share from the top (a's objects).
std::vector<StackValue> common_top_values(const UNode* a, const UNode* b) {
    std::vector<StackValue> common;
    SinglePathCursor ca(a), cb(b);
    for (;;) {
        const StackValue* va = ca.next();
        const StackValue* vb = cb.next();
        if (!va || !vb || !values_equal(*va, *vb)) return common;
        common.push_back(*va);
    }
}

}  // namespace

namespace {

// merge_nodes for two distinct, non-empty nodes not yet in the memo.
Task<WRef> merge_distinct(WRef a, WRef b, MergeMemo& memo) {
    // A run of values on top of both sides: keep the common part once.
    const SegmentSlice* run_a = top_run(a.get());
    const SegmentSlice* run_b = top_run(b.get());
    // At least one side must be a WSegment. When both sides are WShared, the checks below handle
    // them and keep each weight with its stacks.
    if (run_a && run_b && (a->kind == Kind::WSegment || b->kind == Kind::WSegment)) {
        // For example, runs [x,y,z] and [x,y,w] give k = 2, which yields segment [x,y] over the
        // merge of the two remainders.
        std::uint32_t k = leading_equal_values(*run_a, *run_b);
        if (k > 0) {
            SegmentSlice common = SegmentSlice::from_values(run_a->begin(), k);
            WRef rest_a = drop_run(a.get(), k);
            WRef rest_b = drop_run(b.get(), k);
            // The remainders are new nodes, and the recursive call may store their addresses as
            // memo keys.
            memo.keep_alive(rest_a);
            memo.keep_alive(rest_b);
            WRef merged = co_await merge_nodes(std::move(rest_a), std::move(rest_b), memo);
            WRef result = make_wsegment(std::move(common), std::move(merged));
            // The memo is keyed on the original pair, not on the remainders.
            memo.store(a.get(), b.get(), result);
            co_return result;
        }
    }

    const WShared* sa = as_wshared(a.get());
    const WShared* sb = as_wshared(b.get());
    if (sa && sb) {
        const bool same_weight = sa->weight == sb->weight || sa->weight->object == sb->weight->object;
        // When the stacks are the same pointer or the same single path, one shared node carries
        // both holders joined.
        if (sa->stacks == sb->stacks || same_single_stack(sa->stacks.get(), sb->stacks.get())) {
            WRef result = make_shared(join_holders(sa->weight, sb->weight), sa->stacks);
            memo.store(a.get(), b.get(), result);
            co_return result;
        }
        // When both sides have one path but differ, the common top values become a weighted
        // segment. The remainders keep their own weights.
        if (sa->stacks->paths == 1 && sb->stacks->paths == 1) {
            std::vector<StackValue> common = common_top_values(sa->stacks.get(), sb->stacks.get());
            if (!common.empty()) {
                std::uint64_t k = common.size();
                WRef rest_a = make_shared(sa->weight, co_await popn_unode(sa->stacks, k));
                WRef rest_b = make_shared(sb->weight, co_await popn_unode(sb->stacks, k));
                memo.keep_alive(rest_a);
                memo.keep_alive(rest_b);
                WRef merged = co_await merge_nodes(std::move(rest_a), std::move(rest_b), memo);
                WRef result = make_wsegment(SegmentSlice::from_owned(common), std::move(merged));
                memo.store(a.get(), b.get(), result);
                co_return result;
            }
        }
        // When the weights match but the stacks differ, an unweighted union is taken under a's
        // weight.
        if (same_weight) {
            URef united = co_await merge_unweighted(sa->stacks, sb->stacks);
            WRef result = make_shared(sa->weight, std::move(united));
            memo.store(a.get(), b.get(), result);
            co_return result;
        }
    }

    // General case: both sides as branches, grouped by top value.
    WRef a2 = expand_to_branch(a);
    WRef b2 = expand_to_branch(b);
    // Only the nodes that expand_to_branch freshly built need keep_alive.
    if (a2 != a) memo.keep_alive(a2);
    if (b2 != b) memo.keep_alive(b2);
    const WBranch* ba = as_wbranch(a2.get());
    const WBranch* bb = as_wbranch(b2.get());
    check(ba && bb, "internal error: entered unreachable code");

    WeightList empty_weight;
    WeightRef acc;
    // The empty weights of both sides fold into at most one joined holder. For example, [w1] and
    // [w2] give [join(w1, w2)].
    for (const WBranch* side : {ba, bb}) {
        for (const WeightRef& w : side->empty_weights) acc = acc ? join_holders(acc, w) : w;
    }
    if (acc) empty_weight.push_back(std::move(acc));

    WEdges grouped = ba->edges;  // a's keys are distinct: they start the table
    // Each key collects the alternatives from both sides.
    for (const auto& entry : bb->edges) grouped.add_all(entry.key, entry.alternatives);
    WEdges edges;
    edges.reserve(grouped.size());
    for (auto& entry : grouped) {
        // Alternatives are folded left to right so each key ends with one child. For example, c1,
        // c2, c3 become merge(merge(c1, c2), c3).
        WRef folded = entry.alternatives[0];
        for (std::uint32_t i = 1; i < entry.alternatives.size(); ++i) {
            folded = co_await merge_nodes(std::move(folded), entry.alternatives[i], memo);
        }
        Alternatives<WNode> one;
        one.push_back(std::move(folded));
        edges.append(std::move(entry.key), std::move(one));
    }
    WRef result = make_wbranch(std::move(empty_weight), std::move(edges));
    memo.store(a.get(), b.get(), result);
    co_return result;
}

// Each top-level merge gets a fresh memo, built for the pair being merged.
Task<WRef> merge_with_memo(WRef a, WRef b) {
    MergeMemo memo(a.get(), b.get());
    co_return co_await merge_distinct(std::move(a), std::move(b), memo);
}

// Settles the merges that need no work: the same node, or an empty side.
bool trivial_merge(WRef& a, WRef& b) {
    // When the nodes are identical or b is empty, a is the answer. When a is empty, b replaces it.
    if (a == b || b->paths == 0) return true;
    if (a->paths == 0) {
        a = std::move(b);
        return true;
    }
    return false;
}

}  // namespace

// Recursive calls share the caller's memo. Trivial pairs and memo hits return already-ready tasks.
Task<WRef> merge_nodes(WRef a, WRef b, MergeMemo& memo) {
    if (trivial_merge(a, b)) return Task<WRef>::ready(std::move(a));
    if (const WRef* known = memo.find(a.get(), b.get())) return Task<WRef>::ready(*known);
    return merge_distinct(std::move(a), std::move(b), memo);
}

Task<WRef> merge_two(WRef a, WRef b) {
    // Trivial pairs are answered without building a memo.
    if (trivial_merge(a, b)) return Task<WRef>::ready(std::move(a));
    return merge_with_memo(std::move(a), std::move(b));
}

Task<WRef> merge_many(std::vector<WRef> nodes) {
    if (nodes.empty()) return Task<WRef>::ready(empty_wnode());
    if (nodes.size() == 1) return Task<WRef>::ready(std::move(nodes[0]));
    // Pairs are merged with merge_two. The second callback always returns no task.
    return merge_in_passes(std::move(nodes), merge_two,
                           [](std::vector<WRef>&) { return std::optional<Task<WRef>>(); });
}

}  // namespace veldra
