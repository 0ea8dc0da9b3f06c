#include "operations/union.h"

#include <algorithm>
#include <utility>

#include "common/fault.h"
#include "common/flat_table.h"
#include "common/hash.h"
#include "nodes/single_path.h"
#include "operations/pop.h"

namespace veldra {

namespace {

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

// The merges of merge_in_passes, each pair as soon as both its sides are
// built: the 1st with the 2nd, the 3rd with the 4th, then those two results,
// and so on, like the carries of a binary counter; what is left at the end
// (blocks of decreasing size) is merged from the right, as the passes carry
// an odd last one. Every merge has the operands it has in the passes, so
// the result is the same node for node; only the order of the merges
// differs. A merge then reads what the merges just before it built, where
// the passes read every value once per pass.
template <class NodeRef, class Merge>
Task<NodeRef> merge_depth_first(Vector<NodeRef> nodes, Merge merge) {
    struct Block {
        NodeRef node;
        std::size_t inputs;
    };
    SmallVec<Block, 32> blocks;
    for (NodeRef& input : nodes) {
        interruption_point();
        Block block{std::move(input), 1};
        while (!blocks.empty() && blocks.back().inputs == block.inputs) {
            block.node = co_await merge(std::move(blocks.back().node), std::move(block.node));
            block.inputs *= 2;
            blocks.pop_back();
        }
        blocks.push_back(std::move(block));
    }
    NodeRef merged = std::move(blocks.back().node);
    blocks.pop_back();
    while (!blocks.empty()) {
        merged = co_await merge(std::move(blocks.back().node), std::move(merged));
        blocks.pop_back();
    }
    co_return merged;
}

// Results already computed during one merge, by the identities of the two
// operands. Every node whose identity it may hold is kept alive with it, so
// no address can be reused while it lives.
class MergeMemo {
public:
    // The pair a whole merge starts from: its result is never looked up again.
    // The table starts small and doubles: a merge stores about one result per
    // node it builds, however many paths its operands hold.
    MergeMemo(const WNode* a, const WNode* b) : first_{std::min(a, b), std::max(a, b)} {}
    const WRef* find(const WNode* a, const WNode* b) const {
        const Slot* slot = results_.find(Pair::of(a, b));
        return slot ? &slot->result : nullptr;
    }
    void store(const WNode* a, const WNode* b, const WRef& result) {
        const Pair pair = Pair::of(a, b);
        if (pair == first_) return;
        auto [slot, fresh] = results_.insert(pair);
        if (fresh) slot->pair = pair;
        slot->result = result;
    }
    void keep_alive(WRef node) { keep_alive_.push_back(std::move(node)); }

private:
    struct Pair {
        const WNode* low = nullptr;
        const WNode* high = nullptr;
        static Pair of(const WNode* a, const WNode* b) { return Pair{std::min(a, b), std::max(a, b)}; }
        friend bool operator==(const Pair&, const Pair&) = default;
    };
    struct Slot {
        Pair pair;
        WRef result;
    };
    struct Traits {
        using Slot = MergeMemo::Slot;
        using Key = Pair;
        static constexpr std::size_t kFirstCapacity = 16;
        static std::uint64_t hash(const Pair& pair) {
            HashMixer m;
            m.write(reinterpret_cast<std::uintptr_t>(pair.low));
            m.write(reinterpret_cast<std::uintptr_t>(pair.high));
            return m.finish();
        }
        static bool is_free(const Slot& slot) { return !slot.pair.low; }
        static bool holds(const Slot& slot, const Pair& pair) { return slot.pair == pair; }
        static Pair key_of(const Slot& slot) { return slot.pair; }
    };

    Pair first_;
    FlatTable<Traits> results_;
    SmallVec<WRef, 4> keep_alive_;
};

// The merge of a and b within one whole merge, memoised.
Task<WRef> merge_nodes(WRef a, WRef b, MergeMemo& memo);

// How two one-path graphs compare from the top: how many values they share,
// and whether they are the same stack.
struct TopComparison {
    std::uint64_t shared = 0;
    bool same_stack = false;
};

TopComparison compare_from_top(const UNode* a, const UNode* b) {
    TopComparison result;
    SinglePathCursor ca(a), cb(b);
    for (;;) {
        const StackValue* va = ca.next();
        const StackValue* vb = cb.next();
        if (!va || !vb) {
            result.same_stack = !va && !vb;
            return result;
        }
        if (!values_equal(*va, *vb)) return result;
        ++result.shared;
        interruption_point();
    }
}

// The top `count` values of a one-path graph.
Vector<StackValue> top_values(const UNode* u, std::uint64_t count) {
    Vector<StackValue> values;
    values.reserve(count);
    SinglePathCursor cursor(u);
    while (values.size() < count) values.push_back(*cursor.next());
    return values;
}

// Joins the weights of the empty stack of `node` into `empty_weight`: a
// branch's own, or a Shared node's weight when its stacks include the empty one.
void join_empty_weights(WeightRef& empty_weight, const WNode* node) {
    auto add = [&](const WeightRef& w) { empty_weight = empty_weight ? join_holders(empty_weight, w) : w; };
    if (const WBranch* b = as_wbranch(node)) {
        for (const WeightRef& w : b->empty_weights) add(w);
    } else if (const WShared* sh = as_wshared(node)) {
        if (sh->stacks->empty) add(sh->weight);
    }
}

// Calls `each(key, children)` for the edges that leave `node`, in order: a
// branch's own; a run's top value over the rest; for a Shared node over a
// branch, each child under the node's weight, one call per child. Children
// made here are kept alive with the memo, since the memo may come to hold
// their identities.
template <class Each>
void for_each_top_edge(const WRef& node, MergeMemo& memo, Each&& each) {
    auto made = [&](const StackValue& key, WRef child) {
        memo.keep_alive(child);
        Alternatives<WNode> one;
        one.push_back(std::move(child));
        each(key, one);
    };
    if (const WBranch* b = as_wbranch(node.get())) {
        for (const auto& entry : b->edges) {
            interruption_point();
            each(entry.key, entry.alternatives);
        }
        return;
    }
    if (const SegmentSlice* run = top_run(node.get())) {
        made(run->first(), drop_run(node.get(), 1));
        return;
    }
    const WShared* sh = as_wshared(node.get());
    const UBranch* below = sh ? as_ubranch(sh->stacks.get()) : nullptr;
    check(below != nullptr, "internal error: entered unreachable code");
    for (const auto& entry : below->edges) {
        for (const URef& child : entry.alternatives) {
            interruption_point();
            made(entry.key, make_wshared(sh->weight, child));
        }
    }
}

// Adds the edges that leave `node` to the grouping table.
void add_top_edges(WEdges& table, const WRef& node, MergeMemo& memo) {
    const WBranch* b = as_wbranch(node.get());
    if (b && table.empty()) {
        table = WEdges(b->edges);  // distinct keys: they start the table
        return;
    }
    for_each_top_edge(node, memo, [&](const StackValue& key, const Alternatives<WNode>& children) {
        table.add_all(key, children);
    });
}

// The grouping table of a merge whose right operand b lends its big table:
// the edges that leave a, the left operand, added to it. A key found there
// keeps its place and takes a's key object, a's children going before the
// lent child; a key not found is added at the end. Each key is looked for,
// on the left of `==`, only among the lent entries that no earlier key has
// found: `==` meets no pair that grouping a's edges first would not compare.
// Cold, out of the way of the merges of small branches, which never come here.
[[gnu::cold]] WEdges group_onto_right(const WRef& a, const WRef& b, MergeMemo& memo) {
    WEdges table;
    add_top_edges(table, b, memo);  // lent: shares its chunks
    const std::uint32_t lent = static_cast<std::uint32_t>(table.size());
    PositionTable found;
    // The children of one key come one after another: they are gathered,
    // then put in place together.
    StackValue key;
    std::ptrdiff_t at = -1;
    Alternatives<WNode> children;
    auto put = [&] {
        if (at < 0) {
            table.append(std::move(key), std::move(children));
            return;
        }
        auto& entry = table.entry_for_update(static_cast<std::size_t>(at));
        entry.key = std::move(key);
        for (WRef& child : entry.alternatives) children.push_back(std::move(child));
        entry.alternatives = std::move(children);
    };
    for_each_top_edge(a, memo, [&](const StackValue& next, const Alternatives<WNode>& more) {
        if (children.empty() || next.object() != key.object()) {
            if (!children.empty()) put();
            children = Alternatives<WNode>();
            key = next;
            at = table.find_unless(key, ProbeSide::Left, [&](std::uint32_t p) { return p >= lent || found.find(p); });
            if (at >= 0) found.insert(static_cast<std::uint32_t>(at)).first->position = static_cast<std::uint32_t>(at);
        }
        for (const WRef& child : more) children.push_back(child);
    });
    if (!children.empty()) put();
    return table;
}

// A branch whose table lends itself whole to a merge: big, one child per key.
bool lends_whole(const WNode* node) {
    const WBranch* b = as_wbranch(node);
    return b && b->edges.chunked() && !b->edges.has_crowded_keys();
}

// How many top values leave `node`: its edges as add_top_edges reads them.
std::size_t top_keys(const WNode* node) {
    if (const WBranch* b = as_wbranch(node)) return b->edges.size();
    if (top_run(node)) return 1;
    const UBranch* below = as_ubranch(as_wshared(node)->stacks.get());
    return below ? below->edges.size() : 0;
}

// Which operand of a merge lends its table, if one can: the right one when
// its table is more than twice the left one's size (grouping from it costs
// more per key, so a table barely bigger is still better walked), else the
// left one.
enum class Lender { None, Left, Right };
Lender lender_of(const WNode* a, const WNode* b) {
    if (lends_whole(b) && as_wbranch(b)->edges.size() > 2 * top_keys(a)) return Lender::Right;
    return lends_whole(a) ? Lender::Left : Lender::None;
}

// Whether two Shared nodes carry the same weight: one holder, or one object.
bool same_weight(const WShared* a, const WShared* b) {
    return a->weight == b->weight || a->weight->object() == b->weight->object();
}

// How many children from `list[from]` on merge_nodes would unite with `acc`
// one after another as Shared nodes of acc's weight, in the unweighted layer.
// A first child that is a single path beside a single-path acc is not one of
// them (merge_nodes compares the two paths instead); after the first, the
// accumulator holds two paths or more, and the weight alone decides.
std::uint32_t same_weight_run(const WRef& acc, const Alternatives<WNode>& list, std::uint32_t from) {
    const WShared* sa = as_wshared(acc.get());
    auto unites = [&](const WNode* child) {
        const WShared* sc = as_wshared(child);
        return sc && same_weight(sa, sc);
    };
    if (!sa || !unites(list[from].get())) return 0;
    if (sa->stacks->paths == 1 && list[from]->paths == 1) return 0;
    std::uint32_t end = from + 1;
    while (end < list.size() && unites(list[end].get())) {
        interruption_point();
        ++end;
    }
    return end - from;
}

// The Shared node under acc's weight over the union, from the left, of the
// graphs of acc and of the `count` Shared nodes at `next`.
Task<WRef> shared_over_fold(const WRef& acc, const WRef* next, std::uint32_t count) {
    const WShared* sa = as_wshared(acc.get());
    Vector<URef> stacks;
    stacks.reserve(count + 1);
    stacks.push_back(sa->stacks);
    for (std::uint32_t k = 0; k < count; ++k) {
        interruption_point();
        stacks.push_back(as_wshared(next[k].get())->stacks);
    }
    return shared_over(sa->weight, merge_unweighted_left_fold(std::move(stacks)));
}

// Unites, key by key, the children grouped under the same top value (left to
// right), then builds the branch of the merge of a and b.
//
// A run of two or more children that merge_nodes would unite with the
// accumulator as Shared nodes of one weight is united in one left fold of
// the unweighted layer. Leaving out the accumulators that the run would make
// one by one, and their memo entries, changes nothing, because nothing else
// can name them: a side gives a key one child (a weighted branch holds one
// per key) or children made for this merge, so a key with three children or
// more has one made for this merge among its first two, and every
// accumulator is a new node made from it. For the same reason no child of a
// run is the accumulator itself or memoised with it.
Task<WRef> fold_groups(WRef a, WRef b, WEdges grouped, Vector<std::uint32_t> changed, WeightRef empty_weight,
                       MergeMemo& memo) {
    const std::size_t count = changed.empty() ? grouped.size() : changed.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = changed.empty() ? i : changed[i];
        if (grouped[at].alternatives.size() < 2) continue;
        auto& entry = grouped.entry_for_update(at);
        const Alternatives<WNode>& list = entry.alternatives;
        WRef folded = list[0];
        for (std::uint32_t i = 1; i < list.size();) {
            interruption_point();
            std::uint32_t run = same_weight_run(folded, list, i);
            if (run < 2) {
                folded = co_await merge_nodes(std::move(folded), list[i], memo);
                ++i;
                continue;
            }
            folded = co_await shared_over_fold(folded, &list[i], run);
            i += run;
            if (i < list.size()) memo.keep_alive(folded);  // merge_nodes may memoise its identity
        }
        entry.alternatives.clear();
        entry.alternatives.push_back(std::move(folded));
    }
    WeightList empty_weights;
    if (empty_weight) empty_weights.push_back(std::move(empty_weight));
    WRef result = make_wbranch(std::move(empty_weights), std::move(grouped));
    memo.store(a.get(), b.get(), result);
    co_return result;
}

// The merge of two runs with `common` values on top of both.
Task<WRef> run_over_merge(WRef a, WRef b, SegmentSlice common, WRef rest_a, WRef rest_b, MergeMemo& memo) {
    WRef merged = co_await merge_nodes(std::move(rest_a), std::move(rest_b), memo);
    WRef result = make_wsegment(std::move(common), std::move(merged));
    memo.store(a.get(), b.get(), result);
    co_return result;
}

// The merge of two Shared nodes over one stack each, with `common` values on
// top of both.
Task<WRef> single_stacks_over_merge(WRef a, WRef b, Vector<StackValue> common, MergeMemo& memo) {
    const WShared* sa = as_wshared(a.get());
    const WShared* sb = as_wshared(b.get());
    std::uint64_t k = common.size();
    WRef rest_a = make_wshared(sa->weight, co_await popn_unode(sa->stacks, k));
    WRef rest_b = make_wshared(sb->weight, co_await popn_unode(sb->stacks, k));
    memo.keep_alive(rest_a);
    memo.keep_alive(rest_b);
    WRef merged = co_await merge_nodes(std::move(rest_a), std::move(rest_b), memo);
    WRef result = make_wsegment(SegmentSlice::from_owned(common), std::move(merged));
    memo.store(a.get(), b.get(), result);
    co_return result;
}

// Stores a merge result found without further merging.
Task<WRef> settled(const WRef& a, const WRef& b, WRef result, MergeMemo& memo) {
    memo.store(a.get(), b.get(), result);
    return Task<WRef>::ready(std::move(result));
}

Task<WRef> shared_over_union_later(WRef a, WRef b, Task<URef> united, MergeMemo& memo) {
    WRef result = make_wshared(as_wshared(a.get())->weight, co_await std::move(united));
    memo.store(a.get(), b.get(), result);
    co_return result;
}

// Two Shared nodes with the same weight: one Shared node over the union. A
// union settled at once (two stacks that part at the top) needs no task frame.
Task<WRef> same_weight_over_union(WRef a, WRef b, MergeMemo& memo) {
    const WShared* sa = as_wshared(a.get());
    Task<URef> united = merge_unweighted(sa->stacks, as_wshared(b.get())->stacks);
    if (united.is_ready()) return settled(a, b, make_wshared(sa->weight, united.get()), memo);
    return shared_over_union_later(std::move(a), std::move(b), std::move(united), memo);
}

// merge_nodes for two distinct, non-empty nodes not yet in the memo.
Task<WRef> merge_distinct(WRef a, WRef b, MergeMemo& memo) {
    interruption_point();
    // A run of values on top of both sides: keep the common part once.
    const SegmentSlice* run_a = top_run(a.get());
    const SegmentSlice* run_b = top_run(b.get());
    if (run_a && run_b && (a->kind == Kind::WSegment || b->kind == Kind::WSegment)) {
        std::uint32_t k = leading_equal_values(*run_a, *run_b);
        if (k > 0) {
            SegmentSlice common = run_a->prefix(k);
            WRef rest_a = drop_run(a.get(), k);
            WRef rest_b = drop_run(b.get(), k);
            memo.keep_alive(rest_a);
            memo.keep_alive(rest_b);
            return run_over_merge(std::move(a), std::move(b), std::move(common), std::move(rest_a),
                                  std::move(rest_b), memo);
        }
    }

    const WShared* sa = as_wshared(a.get());
    const WShared* sb = as_wshared(b.get());
    if (sa && sb) {
        TopComparison top;
        if (sa->stacks == sb->stacks) {
            top.same_stack = true;
        } else if (sa->stacks->paths == 1 && sb->stacks->paths == 1) {
            top = compare_from_top(sa->stacks.get(), sb->stacks.get());
        }
        if (top.same_stack) {
            return settled(a, b, make_wshared(join_holders(sa->weight, sb->weight), sa->stacks), memo);
        }
        if (top.shared > 0) {
            Vector<StackValue> common = top_values(sa->stacks.get(), top.shared);
            return single_stacks_over_merge(std::move(a), std::move(b), std::move(common), memo);
        }
        if (same_weight(sa, sb)) return same_weight_over_union(std::move(a), std::move(b), memo);
    }

    // General case: both sides as branches, grouped by top value.
    WeightRef empty_weight;
    join_empty_weights(empty_weight, a.get());
    join_empty_weights(empty_weight, b.get());
    // A big table whose keys have one child each is shared, not walked:
    // only the keys that the other side brings can hold two children, and
    // `changed` lists them. Otherwise (empty) every key is looked at. Lent
    // by the right operand, its keys keep their order and the left one's
    // new keys follow them.
    const Lender lender = lender_of(a.get(), b.get());
    const bool lent_whole = lender != Lender::None;
    WEdges grouped;
    if (lender == Lender::Right) {
        grouped = group_onto_right(a, b, memo);
    } else {
        add_top_edges(grouped, a, memo);
        add_top_edges(grouped, b, memo);
    }
    Vector<std::uint32_t> changed;
    if (lent_whole) changed = grouped.changed_positions();
    const std::size_t count = lent_whole ? changed.size() : grouped.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (grouped[lent_whole ? changed[i] : i].alternatives.size() > 1) {
            return fold_groups(std::move(a), std::move(b), std::move(grouped), std::move(changed),
                               std::move(empty_weight), memo);
        }
    }
    WeightList empty_weights;
    if (empty_weight) empty_weights.push_back(std::move(empty_weight));
    return settled(a, b, make_wbranch(std::move(empty_weights), std::move(grouped)), memo);
}

// The memo of one whole merge, in a block of its own.
struct OwnedMemo {
    MergeMemo* memo;
    explicit OwnedMemo(MergeMemo* m) : memo(m) {}
    OwnedMemo(OwnedMemo&& other) noexcept : memo(std::exchange(other.memo, nullptr)) {}
    OwnedMemo(const OwnedMemo&) = delete;
    OwnedMemo& operator=(const OwnedMemo&) = delete;
    ~OwnedMemo() {
        if (memo) destroy(memo);
    }
};

Task<WRef> finish_with_memo(OwnedMemo, Task<WRef> merged) { co_return co_await std::move(merged); }

// Most merges of small values settle without suspending: their memo goes
// as soon as they return, and only a merge that has to wait takes a task
// frame, which keeps the memo until the merge ends.
Task<WRef> merge_with_memo(WRef a, WRef b) {
    OwnedMemo owned(create<MergeMemo>(a.get(), b.get()));
    Task<WRef> merged = merge_distinct(std::move(a), std::move(b), *owned.memo);
    if (merged.is_ready()) return merged;
    return finish_with_memo(std::move(owned), std::move(merged));
}

// Whether every weight `nodes` hold is one object: each is a Shared node,
// all of one weight. Their merges then never call join (a weight joined
// with itself is kept as it is), so the order of the merges shows nowhere.
bool one_weight(const Vector<WRef>& nodes) {
    const WShared* first = as_wshared(nodes[0].get());
    if (!first) return false;
    for (const WRef& node : nodes) {
        const WShared* sh = as_wshared(node.get());
        if (!sh || !same_weight(first, sh)) return false;
    }
    return true;
}

// Settles the merges that need no work: the same node, or an empty side.
bool trivial_merge(WRef& a, WRef& b) {
    if (a == b || b->paths == 0) return true;
    if (a->paths == 0) {
        a = std::move(b);
        return true;
    }
    return false;
}

Task<WRef> merge_nodes(WRef a, WRef b, MergeMemo& memo) {
    if (trivial_merge(a, b)) return Task<WRef>::ready(std::move(a));
    if (const WRef* known = memo.find(a.get(), b.get())) return Task<WRef>::ready(*known);
    return merge_distinct(std::move(a), std::move(b), memo);
}

}  // namespace

Task<WRef> merge_two(WRef a, WRef b) {
    if (trivial_merge(a, b)) return Task<WRef>::ready(std::move(a));
    return merge_with_memo(std::move(a), std::move(b));
}

Task<WRef> merge_many(Vector<WRef> nodes) {
    if (nodes.empty()) return Task<WRef>::ready(empty_wnode());
    if (nodes.size() == 1) return Task<WRef>::ready(std::move(nodes[0]));
    if (one_weight(nodes)) return merge_depth_first(std::move(nodes), merge_two);
    return merge_in_passes(std::move(nodes), merge_two);
}

}  // namespace veldra
