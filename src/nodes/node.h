// The immutable two-layer node graph. Weighted nodes (WNode) may carry
// weights; a Shared node enters the unweighted layer (UNode), whose paths
// all carry the Shared node's one weight. Nodes are built only through the
// constructors below, which normalise their results.
//
// A node never changes once another holder can reach it, with one transient
// exception and one for nodes nobody else sees, and an operation that fails
// half-way (MemoryError, an interrupt) leaves every reachable node as it was:
// - The `marked` flag is set only by a PrunedList (edge_table.h), on the
//   owning thread while no Python code runs, and the list clears it however
//   its building ends.
// - A node held by the caller alone (count 1) may be taken apart instead of
//   copied: nobody else can see it, and if the operation fails it is freed.
// - Releasing never allocates: nodes waiting to be freed are linked through
//   their own `next_to_free` field, so dropping a value cannot fail.
#pragma once
#include <atomic>
#include <cstdint>

#include "common/alloc.h"
#include "common/ref.h"
#include "common/small_vec.h"
#include "common/task.h"
#include "nodes/edge_table.h"
#include "values/pending.h"
#include "values/values.h"
#include "segment/segment.h"

namespace veldra {

enum class Kind : std::uint8_t { WBranch, WSegment, WShared, UBranch, USegment };

struct Node {
    std::atomic<std::uint32_t> refs{1};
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
inline void retain(Node* n) { n->refs.fetch_add(1, std::memory_order_relaxed); }
inline void release(Node* n) {
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_graph_from(n);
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
using WEdgeEntry = EdgeEntry<WNode>;

struct WBranch : WNode {
    WeightList empty_weights;
    WEdges edges;
    WBranch() : WNode(Kind::WBranch) {}
};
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

// Constructors.
WRef empty_wnode();
URef empty_unode();
URef terminal_unode();
WRef make_wbranch(WeightList empty_weights, WEdges&& edges);
WRef make_wsegment(SegmentSlice segment, WRef next);
URef make_usegment(SegmentSlice segment, URef next);
WRef make_shared(WeightRef weight, URef stacks);
// May unite the children of a lone key, so it runs as a task.
Task<URef> make_ubranch(bool empty, UEdges&& edges);

// Unweighted union and removal of top values.
Task<URef> merge_unweighted(URef a, URef b);
Task<URef> merge_many_unweighted(Vector<URef> nodes);
// merge_unweighted from the left: ((n0 with n1) with n2) with ...
Task<URef> merge_unweighted_left_fold(Vector<URef> nodes);
// Pops `n` values one level at a time, so the result is what n pops give.
Task<URef> popn_unode(URef u, std::uint64_t n);
// make_shared over the result of an unweighted task.
Task<WRef> shared_over(WeightRef weight, Task<URef> stacks);
// `u` without the top `k` values of its top run (k at most the run's length).
URef drop_urun(const USegment* u, std::uint32_t k);

// The run a path reads first from `n`, for a Segment or a Shared node over an
// unweighted Segment; nullptr otherwise.
const SegmentSlice* top_run(const WNode* n);


}  // namespace veldra

#include "nodes/node_inl.h"
