// The unweighted layer: its branch constructor, the union of unweighted
// graphs (which calls the constructor and is called back by it), the
// many-way union and the removal of top values.
//
// Each operation settles the cases that need no recursion at once and hands
// the rest to a coroutine, so the common shallow cases cost no task frame.
#include <optional>
#include <span>

#include "common/alloc.h"
#include "common/fault.h"
#include "common/hash.h"
#include "nodes/node.h"
#include "nodes/passes.h"

namespace veldra {

URef drop_urun(const USegment* u, std::uint32_t k) {
    if (k < u->segment.len()) return make_usegment(u->segment.skip(k), u->next);
    return u->next;
}

namespace {

URef build_ubranch(bool empty, UEdges&& edges, const ChildTotals& children) {
    UBranch* b = create<UBranch>();
    URef result = URef::adopt(b);
    b->empty = empty;
    b->paths = saturating_add(children.paths, empty ? 1 : 0);
    b->max_depth = edges.empty() ? 0 : saturating_add(children.max_depth, 1);
    b->edges = std::move(edges);
    return result;
}

Task<URef> segment_over_union(StackValue key, Vector<URef> alternatives) {
    URef below = co_await merge_many_unweighted(std::move(alternatives));
    co_return make_usegment(SegmentSlice::single(std::move(key)), std::move(below));
}

Task<URef> segment_over_merge(SegmentSlice run, URef rest_a, URef rest_b) {
    URef below = co_await merge_unweighted(std::move(rest_a), std::move(rest_b));
    co_return make_usegment(std::move(run), std::move(below));
}

// make_ubranch for edges already pruned, whose children add up to `children`.
Task<URef> ubranch_of_pruned(bool empty, UEdges&& edges, const ChildTotals& children) {
    if (!empty && edges.empty()) return Task<URef>::ready(empty_unode());
    if (!empty && edges.size() == 1) {
        // A lone key becomes a segment over the union of its alternatives.
        UEdgeEntry& entry = edges[0];
        if (entry.alternatives.size() == 1) {
            return Task<URef>::ready(
                make_usegment(SegmentSlice::single(entry.key), std::move(entry.alternatives[0])));
        }
        return segment_over_union(entry.key,
                                  Vector<URef>(entry.alternatives.begin(), entry.alternatives.end()));
    }
    return Task<URef>::ready(build_ubranch(empty, std::move(edges), children));
}

bool only_empty_stack(const UNode* u) {
    const UBranch* b = as_ubranch(u);
    return b && b->empty && b->edges.empty();
}

// True when `u` is held by the caller alone: nothing else can see the node,
// so its contents may be taken instead of copied.
bool held_alone(const URef& u) { return u->refs.load(std::memory_order_acquire) == 1; }

// The segment `u` without the top `k` values of its run (drop_urun). When
// nothing else holds the segment, it gives up what lies below it rather than
// sharing it, so that a union further down may take that node's edges; `u`
// itself stays valid until the caller lets it go.
URef take_below_top(URef& u, std::uint32_t k) {
    USegment* s = static_cast<USegment*>(u.get());
    if (!held_alone(u)) return drop_urun(s, k);
    if (k < s->segment.len()) return make_usegment(s->segment.skip(k), std::move(s->next));
    return std::move(s->next);
}

// The union of nodes by grouping their edges, in order: what merge_unweighted
// does when no other rule applies. A branch contributes its edges (its list
// appended to the key's list), a segment its top value over the rest of its
// run. Every key's pieces are gathered first and its list is then built once,
// already pruned, so no child is copied only to be dropped as a repeat. The
// nodes stay held in `nodes` while their lists are read; a branch nothing
// else holds (a union of an earlier pass) gives its children up instead.
Task<URef> group_nodes(std::span<URef> nodes) {
    // A run of children one node gives to one key.
    struct Piece {
        Ref<UNode>* children;
        std::uint32_t count;
        bool take;
    };
    bool empty = false;
    UEdges table;
    SmallVec<SmallVec<Piece, 2>, 4> pieces;  // by entry of `table`, in the order they came
    SmallVec<URef, 2> made;                  // the rests below segment tops
    made.reserve(static_cast<std::uint32_t>(nodes.size()));  // fixed: pieces point into it
    auto add = [&](const StackValue& key, Ref<UNode>* children, std::uint32_t count, bool take, bool new_key) {
        std::ptrdiff_t at = new_key ? -1 : table.find(key, ProbeSide::Right);
        if (at < 0) {
            at = static_cast<std::ptrdiff_t>(table.size());
            table.append(key, {});
            pieces.emplace_back();
        }
        pieces[at].push_back(Piece{children, count, take});
    };
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        empty = empty || nodes[i]->empty;
        if (const USegment* s = as_usegment(nodes[i].get())) {
            interruption_point();
            made.push_back(take_below_top(nodes[i], 1));
            add(s->segment.first(), &made.back(), 1, true, false);
            continue;
        }
        UBranch* branch = static_cast<UBranch*>(nodes[i].get());
        interruption_point(1 + branch->edges.size());
        const bool take = held_alone(nodes[i]);
        const bool first = table.empty();  // its keys are distinct: no lookups
        for (UEdgeEntry& entry : branch->edges) {
            add(entry.key, entry.alternatives.begin(), entry.alternatives.size(), take, first);
        }
    }
    ChildTotals totals;
    for (std::size_t at = 0; at < table.size(); ++at) {
        interruption_point();  // between lists: no child is marked here
        PrunedList<UNode> list(table[at].alternatives, totals);
        for (const Piece& piece : pieces[at]) list.offer(piece.children, piece.count, piece.take);
    }
    table.drop_keys_without_children();
    return ubranch_of_pruned(empty, std::move(table), totals);
}

// merge_unweighted by every rule but grouping: nullopt when a and b unite by
// grouping their edges, which leaves them untouched.
std::optional<Task<URef>> merge_without_grouping(URef& a, URef& b) {
    interruption_point();
    if (a == b || b->paths == 0) return Task<URef>::ready(std::move(a));
    if (a->paths == 0) return Task<URef>::ready(std::move(b));
    if (only_empty_stack(a.get()) && only_empty_stack(b.get())) return Task<URef>::ready(std::move(a));
    const USegment* sa = as_usegment(a.get());
    const USegment* sb = as_usegment(b.get());
    if (sa && sb) {
        std::uint32_t k = leading_equal_values(sa->segment, sb->segment);
        if (k > 0) {
            SegmentSlice run = sa->segment.prefix(k);
            URef rest_a = take_below_top(a, k);
            URef rest_b = take_below_top(b, k);
            return segment_over_merge(std::move(run), std::move(rest_a), std::move(rest_b));
        }
    }
    return std::nullopt;
}

// How a many-way union pairs its operands, the earlier one always on the left.
enum class Pairing {
    Balanced,  // the passes of merge_in_passes
    LeftFold,  // ((1st with 2nd) with 3rd) with 4th ...
};

// The pairs of a many-way union, in order: each step unites operand `from`
// into operand `into`, which stands before it. Balanced passes pair the
// operands `stride` apart from every multiple of twice the stride, for
// strides 1, 2, 4, ...: the passes of merge_in_passes, each result left in
// the place of its left operand.
class PairOrder {
public:
    PairOrder(std::size_t count, Pairing pairing) : count_(count), pairing_(pairing) {}

    // Moves to the next pair; false once every operand has been united.
    bool next() {
        if (pairing_ == Pairing::LeftFold) return ++from < count_;
        if (from != 0) into += 2 * stride_;
        if (into + stride_ >= count_) {
            stride_ *= 2;
            into = 0;
        }
        from = into + stride_;
        return from < count_;
    }

    std::size_t into = 0;
    std::size_t from = 0;

private:
    std::size_t count_;
    Pairing pairing_;
    std::size_t stride_ = 1;
};

// merge_unweighted over many nodes, paired as `pairing` says, building only
// the unions that keep a common run or take a shortcut. A union by grouping
// has two keys or holds the empty stack, so whatever it meets later also
// unites with it by grouping: its edge lists only grow by concatenation
// (pruning keeps first occurrences at every step or once at the end alike),
// and all of them are grouped once.
//
// An operand is a node, or a union by grouping not built yet: a chain of
// parts (in `parts`, linked by index) whose edges it groups in order.
Task<URef> unite_deferring_groups(Vector<URef> nodes, Pairing pairing) {
    constexpr std::uint32_t kNone = UINT32_MAX;
    struct Part {
        URef node;
        std::uint32_t next;
    };
    struct Operand {
        URef node;
        std::uint32_t head = kNone;
        std::uint32_t tail = kNone;
    };
    Vector<Part> parts;
    parts.reserve(nodes.size());
    auto defer = [&](Operand& op) {
        if (op.head != kNone) return;
        op.head = op.tail = static_cast<std::uint32_t>(parts.size());
        parts.push_back(Part{std::move(op.node), kNone});
    };

    Vector<Operand> operands(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) operands[i].node = std::move(nodes[i]);
    PairOrder order(operands.size(), pairing);
    while (order.next()) {
        interruption_point();
        Operand& a = operands[order.into];
        Operand& b = operands[order.from];
        if (a.head == kNone && b.head == kNone) {
            if (std::optional<Task<URef>> merged = merge_without_grouping(a.node, b.node)) {
                URef united = co_await std::move(*merged);
                b.node = URef();
                a = Operand{std::move(united)};
                continue;
            }
        }
        defer(a);
        defer(b);
        parts[a.tail].next = b.head;
        a.tail = b.tail;
    }
    Operand& last = operands[0];
    if (last.head == kNone) co_return std::move(last.node);
    nodes.clear();
    for (std::uint32_t at = last.head; at != kNone; at = parts[at].next) nodes.push_back(std::move(parts[at].node));
    co_return co_await group_nodes(nodes);
}

// The union of all `nodes`, paired as `pairing` says.
Task<URef> unite_all(Vector<URef> nodes, Pairing pairing) {
    if (nodes.empty()) return Task<URef>::ready(empty_unode());
    if (nodes.size() == 1) return Task<URef>::ready(std::move(nodes[0]));
    if (nodes.size() == 2) return merge_unweighted(std::move(nodes[0]), std::move(nodes[1]));
    return unite_deferring_groups(std::move(nodes), pairing);
}

}  // namespace

Task<URef> make_ubranch(bool empty, UEdges&& edges) {
    const ChildTotals children = edges.prune();
    return ubranch_of_pruned(empty, std::move(edges), children);
}

Task<URef> merge_unweighted(URef a, URef b) {
    if (std::optional<Task<URef>> merged = merge_without_grouping(a, b)) return std::move(*merged);
    URef both[] = {std::move(a), std::move(b)};
    return group_nodes(both);
}

Task<URef> merge_many_unweighted(Vector<URef> nodes) { return unite_all(std::move(nodes), Pairing::Balanced); }

Task<URef> merge_unweighted_left_fold(Vector<URef> nodes) { return unite_all(std::move(nodes), Pairing::LeftFold); }

Task<URef> popn_unode(URef u, std::uint64_t n) {
    while (n > 0 && u->paths > 0) {
        interruption_point();
        const USegment* s = as_usegment(u.get());
        if (!s) {
            const UBranch* b = as_ubranch(u.get());
            return pop_through_branch(b, std::move(u), n, popn_unode, merge_many_unweighted);
        }
        if (n < s->segment.len()) return Task<URef>::ready(drop_urun(s, static_cast<std::uint32_t>(n)));
        n -= s->segment.len();
        u = URef(s->next);
    }
    return Task<URef>::ready(std::move(u));
}

}  // namespace veldra
