// The node model: an immutable graph of two layers that represents a
// multiset of stacks, each stack with a weight. Every other file of the core
// reads or builds these nodes; this block is the one place that says what
// they are. tests/invariants.py checks every rule below on the structure
// dump, after every operation of the property tests.
//
// Kinds. A path from a root to an end spells one stack, top first.
// - Weighted layer (WNode), where a root lives:
//   WBranch   `empty_weights`: the weights of the empty stack ending here;
//             `edges`: top value -> list of alternatives (child WNodes).
//   WSegment  `segment`: a run of values, then `next`, one WNode.
//   WShared   `weight`: one holder for every path below; `stacks`: a UNode.
// - Unweighted layer (UNode), only ever below a WShared:
//   UBranch   `empty`: the empty stack ends here; `edges` as above, of UNodes.
//   USegment  a run of values, then `next`, one UNode.
// A node counts its paths (`paths`) and its longest stack (`max_depth`);
// both saturate at 2^64 - 1. Stacks are stored top first; every list of
// values that Python sees is bottom first.
//
// Normal forms. The constructors below (and make_ubranch, operations/union.h)
// are the only way to make a node, and they keep these:
// - In a value's graph only the empty root (a WBranch without weights and
//   edges) has no paths, and no node has a child without paths; the empty
//   UNode exists only as an intermediate result.
// - A run is never empty. Adjacent weighted runs are fused: a WSegment's
//   next is never a WSegment. Unweighted runs may follow each other.
// - The keys of a Branch are distinct by value equality, and the children
//   under one key are distinct by identity; a WBranch lists a weight holder
//   at most once.
// - A UBranch with one key and no empty stack is a USegment of that key
//   instead. A Branch with one path ends there or goes on through one child.
// - Two paths may spell the same stack: `paths` counts both, and reading the
//   stacks out unites them (their weights joined).
//
// Mutation. A node never changes once another holder can reach it, with two
// exceptions, and an operation that fails half-way (MemoryError, an
// interrupt) leaves every reachable node as it was:
// - The `marked` flag is set only by a PrunedList (edge_table.h), on the
//   owning thread while no Python code runs, and the list clears it however
//   its building ends.
// - A node held by the caller alone (count 1) may be taken apart instead of
//   copied: nobody else can see it, and if the operation fails it is freed.
// - A graph that construction has just built, before anybody else can reach
//   it, may have its runs moved to other vectors holding the same values
//   (construct.cpp).
// An edge table of more than 64 keys keeps its entries in chunks that
// versions of it share (edge_table.h): a table being built copies a shared
// chunk before it changes it, and only ever changes chunks it alone holds.
// Releasing never allocates: nodes waiting to be freed are linked through
// their own `next_to_free` field, so dropping a value cannot fail. Nodes,
// weight holders and value vectors are shared by plain counts, since one
// thread alone reaches a graph (RefCount, ref.h).
//
// Layer names. A name says "unweighted" (`merge_unweighted`) or puts `u`
// before the node word (`UNode`, `popn_unode`, `make_usegment`, `drop_urun`,
// `as_ubranch`) for the unweighted layer; the weighted counterpart has `w`
// there (`empty_wnode`, `make_wbranch`, `make_wshared`) or no mark
// (`popn_node`, `drop_run`, `merge_two`).
//
// Words.
//   segment  a Segment node (WSegment, USegment): a run over one next node.
//   run      the values of a segment, top first, held by a SegmentSlice.
//   window   what a SegmentSlice is: [start, end) on a shared vector of
//            values, which other windows may share (runs/runs.h).
//   merge    the union of two or more graphs: stacks in both are kept once,
//            weights joined with the left (earlier) one as the receiver.
//   unite    one pairing of an unweighted many-way union, recorded and
//            built once at the end (operations/union_unweighted.cpp).
//   group    the union rule of last resort: the edges of both operands
//            gathered by key, each key's alternatives in order.
//   fold     combining a list from the left into an accumulator (weights in
//            joined_weight_of, a key's alternatives in a weighted merge).
//   prune    dropping from a list of children those without paths and
//            repeats (PrunedList).
#pragma once
#include <cstdint>

#include "common/alloc.h"
#include "common/ref.h"
#include "common/saturating.h"
#include "common/small_vec.h"
#include "common/task.h"
#include "nodes/edge_table.h"
#include "runs/runs.h"
#include "runtime/pending.h"
#include "values/values.h"

namespace veldra {

enum class Kind : std::uint8_t { WBranch, WSegment, WShared, UBranch, USegment };

struct Node {
    RefCount refs;
    Kind kind;
    bool empty = false;  // unweighted Branch: the empty stack ends here
    // Set only for the moment a list of children is pruned (EdgeTable), on
    // the thread that owns the graph, and cleared again before it goes on.
    mutable bool marked = false;
    union {
        std::uint64_t paths = 0;
        // Once the count reached zero: the next node waiting to be freed.
        Node* next_to_free;
    };
    std::uint64_t max_depth = 0;

    explicit Node(Kind k) : kind(k) {}
};

struct WNode : Node {
    using Node::Node;
};
struct UNode : Node {
    using Node::Node;
};

// Frees a node whose count reached zero, and whatever it alone held.
void free_graph_from(Node* n);
inline void retain(Node* n) { n->refs.increment(); }
inline void release(Node* n) {
    if (n->refs.decrement()) free_graph_from(n);
}
inline void retain(WNode* n) { retain(static_cast<Node*>(n)); }
inline void release(WNode* n) { release(static_cast<Node*>(n)); }
inline void retain(UNode* n) { retain(static_cast<Node*>(n)); }
inline void release(UNode* n) { release(static_cast<Node*>(n)); }

using WRef = Ref<WNode>;
using URef = Ref<UNode>;
using WeightList = SmallVec<WeightRef, 1>;
using WEdges = EdgeTable<WNode>;
using UEdges = EdgeTable<UNode>;
using UEdgeEntry = EdgeEntry<UNode>;

struct WBranch : WNode {
    WeightList empty_weights;
    WEdges edges;
    WBranch() : WNode(Kind::WBranch) {}
    WBranch(WeightList weights, WEdges&& table)
        : WNode(Kind::WBranch), empty_weights(std::move(weights)), edges(std::move(table)) {}
};
// The nodes every push and pop makes are kept for reuse when freed.
static_assert(sizeof(WBranch) <= SmallBlocks::kLargest, "a weighted branch is a small block");

struct WSegment : WNode {
    SegmentSlice segment;
    WRef next;
    WSegment() : WNode(Kind::WSegment) {}
};
struct WShared : WNode {
    WeightRef weight;
    URef stacks;
    WShared() : WNode(Kind::WShared) {}
};
struct UBranch : UNode {
    UEdges edges;
    UBranch() : UNode(Kind::UBranch) {}
    explicit UBranch(UEdges&& table) : UNode(Kind::UBranch), edges(std::move(table)) {}
};
struct USegment : UNode {
    SegmentSlice segment;
    URef next;
    USegment() : UNode(Kind::USegment) {}
};

inline const WBranch* as_wbranch(const WNode* n) { return n->kind == Kind::WBranch ? static_cast<const WBranch*>(n) : nullptr; }
inline const WSegment* as_wsegment(const WNode* n) { return n->kind == Kind::WSegment ? static_cast<const WSegment*>(n) : nullptr; }
inline const WShared* as_wshared(const WNode* n) { return n->kind == Kind::WShared ? static_cast<const WShared*>(n) : nullptr; }
inline const UBranch* as_ubranch(const UNode* n) { return n->kind == Kind::UBranch ? static_cast<const UBranch*>(n) : nullptr; }
inline const USegment* as_usegment(const UNode* n) { return n->kind == Kind::USegment ? static_cast<const USegment*>(n) : nullptr; }

// The counts of a branch whose children add up to `children`, with
// `ending_here` empty stacks ending at it.
inline void count_branch(Node& branch, const ChildTotals& children, std::uint64_t ending_here, bool has_edges) {
    branch.paths = saturating_add(children.paths, ending_here);
    branch.max_depth = has_edges ? saturating_add(children.max_depth, 1) : 0;
}
// The counts of a segment of `length` values over `next`.
inline void count_segment(Node& segment, const Node& next, std::uint64_t length) {
    segment.paths = next.paths;
    segment.max_depth = saturating_add(next.max_depth, length);
}

// The same reads by layer, for code written once for both.
inline const WBranch* as_branch(const WNode* n) { return as_wbranch(n); }
inline const UBranch* as_branch(const UNode* n) { return as_ubranch(n); }
inline const WSegment* as_segment(const WNode* n) { return as_wsegment(n); }
inline const USegment* as_segment(const UNode* n) { return as_usegment(n); }

// Constructors. Each returns a node in normal form: the empty node of its
// layer when the result would represent nothing, the next node itself for an
// empty run. make_ubranch is in operations/union.h: it may have to unite the
// children of a lone key.
WRef empty_wnode();
URef empty_unode();
URef terminal_unode();
WRef make_wbranch(WeightList empty_weights, WEdges&& edges);
WRef make_wsegment(SegmentSlice segment, WRef next);
URef make_usegment(SegmentSlice segment, URef next);
WRef make_wshared(WeightRef weight, URef stacks);
// make_wshared over the result of an unweighted task.
Task<WRef> shared_over(WeightRef weight, Task<URef> stacks);

// The run a path reads first from `n`, for a Segment or a Shared node over an
// unweighted Segment; nullptr otherwise.
const SegmentSlice* top_run(const WNode* n);
// `n` (a node with a top_run) without the top `k` values of that run, k at
// most the run's length.
WRef drop_run(const WNode* n, std::uint32_t k);
URef drop_urun(const USegment* u, std::uint32_t k);

}  // namespace veldra
