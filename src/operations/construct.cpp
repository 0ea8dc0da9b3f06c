#include "operations/construct.h"

#include <algorithm>

#include "common/fault.h"
#include "common/flat_table.h"
#include "common/hash.h"
#include "common/identity_table.h"
#include "common/no_index.h"
#include "operations/union.h"

namespace veldra {

WRef single_stack(Stack values, PyRef weight) {
    WeightRef holder = make_weight(std::move(weight));
    URef u = terminal_unode();
    if (!values.empty()) u = make_usegment(SegmentSlice::from_owned(values, SegmentSlice::Given::BottomFirst), std::move(u));
    return make_wshared(std::move(holder), std::move(u));
}

namespace {

constexpr std::size_t kReservedPositions = std::size_t{1} << 20;
// A position keeps its children in a list until the 9th one.
constexpr std::uint32_t kListLimit = 8;

struct TrieNode {
    std::uint32_t parent = kNoIndex;
    bool terminal = false;
    std::uint32_t index = kNoIndex;  // in Trie::indexes_, once past the list limit
    StackValue symbol;
    SmallVec<std::uint32_t, 2> children;  // in insertion order
};

class Trie {
public:
    // Room for up to `positions` positions (besides the root) is made at once,
    // within a bound: many repeated stacks need far fewer positions than
    // values, and the rest is only address space until it is used.
    explicit Trie(std::size_t positions) {
        nodes_.reserve(std::min<std::size_t>(positions, kReservedPositions) + 1);
        nodes_.emplace_back();
    }

    // Follows `stack` from the bottom, adding the missing positions; returns
    // the position where it ends.
    std::uint32_t insert(Stack& stack) {
        std::uint32_t at = 0;
        for (StackValue& v : stack) {
            std::uint32_t child = find_child(at, v);
            if (child == kNoIndex) child = add_child(at, std::move(v));
            at = child;
        }
        nodes_[at].terminal = true;
        return at;
    }

    std::size_t size() const { return nodes_.size(); }
    TrieNode& operator[](std::size_t i) { return nodes_[i]; }

private:
    std::uint32_t find_child(std::uint32_t at, const StackValue& v) {
        const TrieNode& node = nodes_[at];
        if (node.index == kNoIndex) {
            // The stored key stands on the left of `==`; no hash check here.
            for (std::uint32_t c : node.children) {
                if (values_equal(nodes_[c].symbol, v)) return c;
            }
            return kNoIndex;
        }
        return indexes_[node.index].find(hash_word(v.hash()), [&](std::uint32_t c) {
            const StackValue& key = nodes_[c].symbol;
            return key.object() == v.object() || (key.hash() == v.hash() && values_equal(v, key));
        });
    }

    std::uint32_t add_child(std::uint32_t at, StackValue v) {
        if (nodes_.size() >= kNoIndex) throw std::bad_alloc();
        std::uint32_t child = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
        nodes_[child].parent = at;
        nodes_[child].symbol = std::move(v);
        TrieNode& node = nodes_[at];
        node.children.push_back(child);
        if (node.children.size() > kListLimit) {
            if (node.index == kNoIndex) {
                node.index = static_cast<std::uint32_t>(indexes_.size());
                indexes_.emplace_back();
            }
            FlatIndex& index = indexes_[node.index];
            if (node.children.size() * 2 > index.capacity()) {
                reindex(index, node.children);
            } else {
                index_child(index, child);
            }
        }
        return child;
    }

    void reindex(FlatIndex& index, const SmallVec<std::uint32_t, 2>& children) {
        index.reset(FlatIndex::capacity_for(children.size(), 32));
        for (std::uint32_t c : children) index_child(index, c);
    }

    void index_child(FlatIndex& index, std::uint32_t child) {
        index.insert(hash_word(nodes_[child].symbol.hash()), child);
    }

    Vector<TrieNode> nodes_;
    // Hash indexes over the children of positions with many of them.
    Vector<FlatIndex> indexes_;
};

// One unweighted node per stack, in order: the trie's positions made into
// segments, shared where the stacks share a bottom part.
Vector<URef> build_trie_nodes(Vector<Stack> stacks) {
    std::size_t values = 0;
    for (const Stack& stack : stacks) values += stack.size();
    Trie trie(values);
    Vector<std::uint32_t> terminals;
    terminals.reserve(stacks.size());
    for (Stack& stack : stacks) {
        interruption_point(stack.size() + 1);
        terminals.push_back(trie.insert(stack));
        Stack().swap(stack);  // values matched to an earlier one are released now
    }

    // A position is significant when it ends a stack or does not have exactly
    // one child; each significant position becomes one segment reaching down
    // to its nearest significant ancestor.
    std::size_t count = trie.size();
    auto significant = [&](std::size_t i) { return i == 0 || trie[i].terminal || trie[i].children.size() != 1; };

    Vector<URef> built(count);
    built[0] = terminal_unode();
    RunPacker packer(count - 1);  // every position but the root is in one run
    Vector<StackValue> run;
    for (std::size_t i = 1; i < count; ++i) {
        if (!significant(i)) continue;
        run.clear();
        std::size_t j = i;
        do {
            check(trie[j].parent != kNoIndex, "non-root trie nodes have a parent");
            run.push_back(std::move(trie[j].symbol));
            j = trie[j].parent;
        } while (!significant(j));
        check(static_cast<bool>(built[j]), "significant ancestors are constructed first");
        built[i] = make_usegment(packer.pack(run), built[j]);
        interruption_point(run.size());
    }

    Vector<URef> result;
    result.reserve(terminals.size());
    for (std::uint32_t t : terminals) {
        interruption_point();
        check(significant(t), "terminal trie nodes are significant");
        result.push_back(built[t]);
    }
    return result;
}

// A run is moved when less than this share of its vector is in use.
constexpr std::uint64_t kSparseVectorShare = 2;

// Moves the runs of a graph just built into vectors of their own when the
// vectors they stand in hold mostly values no run shows any more: a union
// that finds a run common to many stacks keeps it once, and the rest of
// each stack's run is a window below it on the vector the trie packed, so
// the copies of the common run would stay alive, unseen. Nobody else can
// reach the graph yet, so its runs may change vectors (they keep their
// values).
void repack_sparse_runs(const WNode* root) {
    IdentityTable<bool> seen;
    Vector<const Node*> todo{root};
    Vector<SegmentSlice*> runs;
    IdentityTable<std::uint64_t> shown;  // values shown by runs, by vector
    auto visit = [&](const Node* n) {
        if (seen.insert(n).second) todo.push_back(n);
    };
    auto run = [&](const SegmentSlice& slice) {
        runs.push_back(const_cast<SegmentSlice*>(&slice));
        *shown.insert(slice.vector()).first += slice.len();
    };
    auto branch = [&](const auto* b) {
        for (const auto& entry : b->edges) {
            for (const auto& child : entry.alternatives) visit(child.get());
        }
    };
    auto segment = [&](const auto* s) {
        run(s->segment);
        visit(s->next.get());
    };
    while (!todo.empty()) {
        interruption_point();
        const Node* n = todo.back();
        todo.pop_back();
        switch (n->kind) {
            case Kind::WBranch: branch(static_cast<const WBranch*>(n)); break;
            case Kind::UBranch: branch(static_cast<const UBranch*>(n)); break;
            case Kind::WSegment: segment(static_cast<const WSegment*>(n)); break;
            case Kind::USegment: segment(static_cast<const USegment*>(n)); break;
            case Kind::WShared: visit(static_cast<const WShared*>(n)->stacks.get()); break;
        }
    }
    auto sparse = [&](const SegmentSlice& slice) {
        const ValueVec* vec = slice.vector();
        return slice.within_vector() && !vec->continued &&
               *shown.find(vec) * kSparseVectorShare < vec->capacity - vec->front;
    };
    std::uint64_t moved = 0;
    for (const SegmentSlice* slice : runs) moved += sparse(*slice) ? slice->len() : 0;
    if (moved == 0) return;
    RunPacker packer(moved);
    Vector<StackValue> values;
    for (SegmentSlice* slice : runs) {
        if (!sparse(*slice)) continue;
        interruption_point(slice->len());
        values.clear();
        for (const StackValue& v : *slice) values.push_back(v);
        *slice = packer.pack(values);
    }
}

Task<WRef> with_runs_repacked(Task<WRef> building) {
    WRef built = co_await building;
    repack_sparse_runs(built.get());
    co_return built;
}

}  // namespace

Task<WRef> from_weighted_stacks(Vector<WeightedStack> entries) {
    Vector<Stack> stacks;
    stacks.reserve(entries.size());
    for (WeightedStack& e : entries) stacks.push_back(std::move(e.stack));
    Vector<URef> nodes = build_trie_nodes(std::move(stacks));
    Vector<WRef> shared;
    shared.reserve(nodes.size());
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        interruption_point();
        shared.push_back(make_wshared(make_weight(std::move(entries[k].weight)), std::move(nodes[k])));
    }
    return with_runs_repacked(merge_many(std::move(shared)));
}

Task<WRef> from_unweighted_stacks(Vector<Stack> stacks) {
    Task<URef> united = merge_many_unweighted(build_trie_nodes(std::move(stacks)));
    return with_runs_repacked(shared_over(make_weight(PyRef::borrow(Py_None)), std::move(united)));
}

}  // namespace veldra
