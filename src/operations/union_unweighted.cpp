// The union of unweighted graphs: the branch constructor of the layer
// (which calls the union and is called back by it), the union of two and
// the many-way union.
//
// Each operation settles the cases that need no recursion at once and hands
// the rest to a coroutine, so the common shallow cases cost no task frame.
#include <optional>
#include <span>

#include "common/alloc.h"
#include "common/fault.h"
#include "common/flat_table.h"
#include "common/hash.h"
#include "common/no_index.h"
#include "operations/union.h"

namespace veldra {

namespace {

URef build_ubranch(bool empty, UEdges&& edges, const ChildTotals& children) {
    const bool has_edges = !edges.empty();
    UBranch* b = create<UBranch>(std::move(edges));
    b->empty = empty;
    count_branch(*b, children, empty ? 1 : 0, has_edges);
    return URef::adopt(b);
}

Task<URef> segment_over_union(StackValue key, Vector<URef> alternatives) {
    URef below = co_await merge_many_unweighted(std::move(alternatives));
    co_return make_usegment(SegmentSlice::single(std::move(key)), std::move(below));
}

// make_ubranch for edges already pruned, whose children add up to `children`.
Task<URef> ubranch_of_pruned(bool empty, UEdges&& edges, const ChildTotals& children) {
    if (!empty && edges.empty()) return Task<URef>::ready(empty_unode());
    if (!empty && edges.size() == 1) {
        // A lone key becomes a segment over the union of its alternatives.
        UEdgeEntry& entry = edges.entry_for_update(0);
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
bool held_alone(const URef& u) { return u->refs.unique(); }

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

// Whether a union is of two operands, or of many at once (a key's
// alternatives, the passes of a many-way union).
enum class Operands { Two, Many };

// Which node of a union by grouping lends its table whole, if one can: in a
// union of two operands, the second when its big table is more than twice
// the first one's size (grouping from it costs more per key, so a table
// barely bigger is still better walked); else a first branch with a big table.
enum class Lender { None, Left, Right };
Lender lender_of(std::span<const URef> nodes, Operands operands) {
    auto big = [](const URef& node) {
        const UBranch* b = as_ubranch(node.get());
        return b && b->edges.chunked();
    };
    auto keys = [](const URef& node) -> std::size_t {
        const UBranch* b = as_ubranch(node.get());
        return b ? b->edges.size() : 1;
    };
    if (nodes.size() < 2) return Lender::None;
    if (operands == Operands::Two && nodes.size() == 2 && big(nodes.back()) &&
        keys(nodes.back()) > 2 * keys(nodes.front())) {
        return Lender::Right;
    }
    return big(nodes.front()) ? Lender::Left : Lender::None;
}

// The union of nodes by grouping their edges, in order: what merge_unweighted
// does when no other rule applies. A branch contributes its edges (its list
// appended to the key's list), a segment its top value over the rest of its
// run. Every key's pieces are gathered first and its list is then built once,
// already pruned, so no child is copied only to be dropped as a repeat. The
// nodes stay held in `nodes` while their lists are read; a flat branch
// nothing else holds (a union built just for this one) gives its children up
// instead. A first branch with a big table lends it whole: its entries keep
// their lists, and only the keys the other nodes bring are looked up and
// rebuilt, so a big union with a few stacks costs the few. So does the
// second node of a union of two operands, when its big table is the bigger
// one: its keys keep their order, the first node's new keys follow them, and
// a key of both takes the first node's key object and children before its
// own. (A union of many keeps the order keys come in: lending from the
// right there would make its result depend on how the passes pair its parts.)
Task<URef> group_nodes(std::span<URef> nodes, Operands operands) {
    // A run of children one node gives to one key.
    struct Piece {
        Ref<UNode>* children;
        std::uint32_t count;
        bool take;
    };
    bool empty = false;
    UEdges table;
    std::span<URef> others = nodes;  // the nodes whose edges are added
    std::uint32_t lent = 0;          // entries lent
    const Lender lender_node = lender_of(nodes, operands);
    const bool lent_by_right = lender_node == Lender::Right;
    if (lender_node != Lender::None) {
        const UBranch* lender = as_ubranch((lent_by_right ? nodes.back() : nodes.front()).get());
        table = UEdges(lender->edges);
        lent = static_cast<std::uint32_t>(table.size());
        empty = lender->empty;
        others = lent_by_right ? nodes.first(nodes.size() - 1) : nodes.subspan(1);
    }
    // The pieces of each key that gets any, by slot. A key's slot is its
    // position in the table, unless entries were lent: then slots go in the
    // order keys got pieces, and `position_of` says where each key is.
    SmallVec<SmallVec<Piece, 2>, 4> pieces;
    Vector<std::uint32_t> position_of;
    Vector<std::uint32_t> slot_of_added;             // by position from `lent` on
    PositionTable slot_of_lent;
    SmallVec<URef, 2> made;                          // the rests below segment tops
    made.reserve(static_cast<std::uint32_t>(nodes.size()));  // fixed: pieces point into it
    auto slot_of = [&](std::uint32_t at, bool added) -> std::uint32_t {
        if (lent == 0) return at;
        std::uint32_t next = static_cast<std::uint32_t>(pieces.size());
        if (added) {
            slot_of_added.push_back(next);
        } else if (at >= lent) {
            return slot_of_added[at - lent];
        } else {
            auto [found, fresh] = slot_of_lent.insert(at);
            if (!fresh) return found->slot;
            *found = PositionSlot{at, next};
        }
        position_of.push_back(at);
        return next;
    };
    // Lent by the right node, the table is probed from the left, among the
    // lent entries no earlier key has found: `==` meets no pair that grouping
    // the left node's edges first would not compare.
    auto find = [&](const StackValue& key) {
        if (!lent_by_right) return table.find(key, ProbeSide::Right);
        return table.find_unless(key, ProbeSide::Left,
                                 [&](std::uint32_t at) { return at >= lent || slot_of_lent.find(at); });
    };
    // One step per key: a lookup may run Python code (==) that takes a while.
    auto add = [&](const StackValue& key, Ref<UNode>* children, std::uint32_t count, bool take, bool new_key) {
        interruption_point();
        std::ptrdiff_t at = new_key ? -1 : find(key);
        const bool added = at < 0;
        if (added) {
            at = static_cast<std::ptrdiff_t>(table.size());
            table.append(key, Alternatives<UNode>());
        } else if (lent_by_right && at < lent) {
            table.entry_for_update(static_cast<std::size_t>(at)).key = key;
        }
        std::uint32_t slot = slot_of(static_cast<std::uint32_t>(at), added);
        if (slot == pieces.size()) pieces.emplace_back();
        pieces[slot].push_back(Piece{children, count, take});
    };
    for (URef& node : others) {
        empty = empty || node->empty;
        if (const USegment* s = as_usegment(node.get())) {
            interruption_point();
            made.push_back(take_below_top(node, 1));
            add(s->segment.first(), &made.back(), 1, true, false);
            continue;
        }
        UBranch* branch = static_cast<UBranch*>(node.get());
        interruption_point();
        const bool first = table.empty();  // its keys are distinct: no lookups
        if (held_alone(node) && !branch->edges.chunked()) {
            for (UEdgeEntry* entry = branch->edges.flat_begin(); entry != branch->edges.flat_end(); ++entry) {
                add(entry->key, entry->alternatives.begin(), entry->alternatives.size(), true, first);
            }
            continue;
        }
        for (const UEdgeEntry& entry : branch->edges) {
            // Read only: a piece that is not taken is copied from.
            add(entry.key, const_cast<Ref<UNode>*>(entry.alternatives.begin()), entry.alternatives.size(), false,
                first);
        }
    }
    // Every entry of a flat table got pieces, so the lists add up the
    // table's totals as they are built; a big table's chunks add them up.
    ChildTotals totals;
    for (std::uint32_t slot = 0; slot < pieces.size(); ++slot) {
        interruption_point();  // between lists: no child is marked here
        std::uint32_t at = lent != 0 ? position_of[slot] : slot;
        Alternatives<UNode>& alternatives = table.entry_for_update(at).alternatives;
        // A lent entry's own children: first when the left node lent them, else last.
        Alternatives<UNode> lent_last;
        if (lent_by_right && at < lent) std::swap(lent_last, alternatives);
        PrunedList<UNode> list(alternatives, totals);
        if (at < lent && !lent_by_right) list.admit_present();
        for (const Piece& piece : pieces[slot]) list.offer(piece.children, piece.count, piece.take);
        list.offer(lent_last.begin(), lent_last.size(), true);
    }
    table.drop_keys_without_children();
    if (table.chunked()) totals = table.settle();
    return ubranch_of_pruned(empty, std::move(table), totals);
}

// What group_nodes makes of two segments whose top values differ and hash
// apart (so that grouping would compare them no further): a branch of the two
// keys, each over the rest of its run.
URef branch_of_two_tops(URef& a, URef& b) {
    UEdges edges;
    ChildTotals totals;
    for (URef* side : {&a, &b}) {
        URef rest = take_below_top(*side, 1);
        totals.add(rest->paths, rest->max_depth);
        edges.append(static_cast<const USegment*>(side->get())->segment.first(), std::move(rest));
    }
    return build_ubranch(false, std::move(edges), totals);
}

// Unions not built yet. A union of two nodes is settled by its first rule
// that applies: the same node, an empty side or two empty stacks give one of
// the operands; two runs with values in common give a run of the common
// values over the union of what lies below them; anything else groups the
// edges of both. Built eagerly, the unions of a many-way merge rebuild the
// same nodes pass after pass: runs in common are found again on top of every
// union that kept one, and the edges below them are grouped again. A
// PendingUnion instead keeps the runs it found, top first, over a node or
// over a union by grouping whose parts (nodes or pending unions themselves)
// wait in a list. Grouping with a union by grouping only lengthens its
// parts: its edge lists grow by concatenation (pruning keeps first
// occurrences at every step or once at the end alike), since a union by
// grouping has two keys or holds the empty stack, so whatever meets it later
// also unites with it by grouping. Every union is then built once, the same
// nodes an eager union builds.
class PendingUnions {
public:
    struct Union {
        SmallVec<SegmentSlice, 1> runs;  // on top, bottom first: the top run is the last
        URef node;                       // below the runs, unless `head` starts a list of parts
        std::uint32_t head = kNoIndex;
        std::uint32_t tail = kNoIndex;

        bool is_node() const { return runs.empty() && head == kNoIndex; }
    };

    // Room for the parts of `count` unions.
    void reserve(std::size_t count) { parts_.reserve(static_cast<std::uint32_t>(count)); }

    static Union of(URef node) {
        Union u;
        u.node = std::move(node);
        return u;
    }

    // Makes `a` the union of a and b (a's values, keys and runs stay in it).
    // `top_values_equal`: how many values from the top the runs of a and b
    // share, when the caller has compared them already.
    void unite(Union& a, Union& b, std::optional<std::uint32_t> top_values_equal = std::nullopt) {
        SmallVec<SegmentSlice, 1> common;  // top first
        for (;;) {
            interruption_point();
            // Only a node can be empty, hold only the empty stack, or be
            // the other operand: a pending union is new and has paths.
            const bool nodes = a.is_node() && b.is_node();
            if ((nodes && a.node == b.node) || (b.is_node() && b.node->paths == 0)) break;
            if (a.is_node() && a.node->paths == 0) {
                a = std::move(b);
                break;
            }
            if (nodes && only_empty_stack(a.node.get()) && only_empty_stack(b.node.get())) break;
            const SegmentSlice* run_a = top_run(a);
            const SegmentSlice* run_b = top_run(b);
            std::uint32_t k = top_values_equal ? *top_values_equal
                                               : (run_a && run_b ? leading_equal_values(*run_a, *run_b) : 0);
            top_values_equal.reset();
            if (k == 0) {
                group(a, b);
                break;
            }
            common.push_back(run_a->prefix(k));
            drop_top(a, k);
            drop_top(b, k);
        }
        for (std::uint32_t i = common.size(); i > 0; --i) a.runs.push_back(std::move(common[i - 1]));
    }

    // The nodes of `u`, built. What holds the parts (this object) is taken
    // along into the task when there are parts to group.
    static Task<URef> build(PendingUnions pending, Union u, Operands operands) {
        if (u.head == kNoIndex) return Task<URef>::ready(put_runs_over(u.runs, std::move(u.node)));
        if (u.runs.empty() && pending.with_runs_.empty()) {
            // Only nodes to group: no task of its own.
            SmallVec<URef, 2> nodes;
            for (std::uint32_t at = u.head; at != kNoIndex; at = pending.parts_[at].next) {
                interruption_point();
                nodes.push_back(std::move(pending.parts_[at].node));
            }
            return group_nodes(std::span<URef>(nodes.begin(), nodes.size()), operands);
        }
        return build_all(std::move(pending), std::move(u), operands);
    }

private:
    // A part of a union by grouping: a node, or a union with runs on top.
    struct Part {
        URef node;
        std::uint32_t with_runs;  // index in with_runs_, or kNoIndex
        std::uint32_t next;
    };

    static const SegmentSlice* top_run(const Union& u) {
        if (!u.runs.empty()) return &u.runs[u.runs.size() - 1];
        if (u.head != kNoIndex) return nullptr;
        const USegment* s = as_usegment(u.node.get());
        return s ? &s->segment : nullptr;
    }

    // Removes the top k values, all of them within the top run.
    static void drop_top(Union& u, std::uint32_t k) {
        if (u.runs.empty()) {
            URef rest = take_below_top(u.node, k);
            u.node = std::move(rest);
        } else if (k < u.runs.back().len()) {
            u.runs.back() = u.runs.back().skip(k);
        } else {
            u.runs.pop_back();
        }
    }

    static URef put_runs_over(const SmallVec<SegmentSlice, 1>& runs, URef below) {
        for (const SegmentSlice& run : runs) {
            interruption_point();
            below = make_usegment(run, std::move(below));
        }
        return below;
    }

    // `u` as a list of parts: its own list, or one part holding it.
    std::pair<std::uint32_t, std::uint32_t> parts_of(Union& u) {
        if (u.head != kNoIndex && u.runs.empty()) return {u.head, u.tail};
        std::uint32_t at = static_cast<std::uint32_t>(parts_.size());
        if (u.runs.empty()) {
            parts_.push_back(Part{std::move(u.node), kNoIndex, kNoIndex});
        } else {
            parts_.push_back(Part{URef(), static_cast<std::uint32_t>(with_runs_.size()), kNoIndex});
            with_runs_.push_back(std::move(u));
        }
        return {at, at};
    }

    // Makes `a` the union by grouping of a's parts and then b's.
    void group(Union& a, Union& b) {
        auto [head_a, tail_a] = parts_of(a);
        auto [head_b, tail_b] = parts_of(b);
        parts_[tail_a].next = head_b;
        a.runs.clear();  // moved into a part, if there were any
        a.node = URef();
        a.head = head_a;
        a.tail = tail_b;
    }

    static Task<URef> build_all(PendingUnions pending, Union u, Operands operands) {
        co_return co_await pending.build_grouped(u, operands);
    }

    Task<URef> build_grouped(const Union& u, Operands operands) {
        Vector<URef> nodes;
        nodes.reserve(parts_.size());
        for (std::uint32_t at = u.head; at != kNoIndex; at = parts_[at].next) {
            interruption_point();
            Part& part = parts_[at];
            if (part.with_runs == kNoIndex) {
                nodes.push_back(std::move(part.node));
                continue;
            }
            Union& inner = with_runs_[part.with_runs];
            if (inner.head == kNoIndex) {
                nodes.push_back(put_runs_over(inner.runs, std::move(inner.node)));
            } else {
                nodes.push_back(co_await build_grouped(inner, Operands::Many));
            }
        }
        URef below = co_await group_nodes(nodes, operands);
        co_return put_runs_over(u.runs, std::move(below));
    }

    SmallVec<Part, 2> parts_;  // a union of two nodes needs no more
    Vector<Union> with_runs_;
};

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

// The union of all `nodes`, paired as `pairing` says, each union built once
// at the end.
Task<URef> unite_all(Vector<URef>& nodes, Pairing pairing) {
    if (nodes.empty()) return Task<URef>::ready(empty_unode());
    PendingUnions pending;
    pending.reserve(nodes.size());
    Vector<PendingUnions::Union> unions;
    unions.reserve(nodes.size());
    for (URef& node : nodes) {
        unions.emplace_back();
        unions.back().node = std::move(node);
    }
    PairOrder order(unions.size(), pairing);
    while (order.next()) pending.unite(unions[order.into], unions[order.from]);
    return PendingUnions::build(std::move(pending), std::move(unions[0]), Operands::Many);
}

}  // namespace

Task<URef> make_ubranch(bool empty, UEdges&& edges) {
    const ChildTotals children = edges.prune();
    return ubranch_of_pruned(empty, std::move(edges), children);
}

Task<URef> merge_unweighted(URef a, URef b) {
    // Two runs that part at once (the union of two stacks that differ at the
    // top) group their top values: nothing to keep pending.
    std::optional<std::uint32_t> top_values_equal;
    const USegment* sa = as_usegment(a.get());
    const USegment* sb = as_usegment(b.get());
    if (sa && sb && sa != sb) {
        top_values_equal = leading_equal_values(sa->segment, sb->segment);
        if (*top_values_equal == 0) {
            if (sa->segment.first().hash() != sb->segment.first().hash()) {
                return Task<URef>::ready(branch_of_two_tops(a, b));
            }
            URef nodes[] = {std::move(a), std::move(b)};
            return group_nodes(nodes, Operands::Two);
        }
    }
    PendingUnions pending;
    PendingUnions::Union united = PendingUnions::of(std::move(a));
    PendingUnions::Union other = PendingUnions::of(std::move(b));
    pending.unite(united, other, top_values_equal);
    return PendingUnions::build(std::move(pending), std::move(united), Operands::Two);
}

Task<URef> merge_many_unweighted(Vector<URef> nodes) { return unite_all(nodes, Pairing::Balanced); }

Task<URef> merge_unweighted_left_fold(Vector<URef> nodes) { return unite_all(nodes, Pairing::LeftFold); }

}  // namespace veldra
