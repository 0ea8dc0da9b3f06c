// Unions of graphs in both layers: stacks on both sides are kept once; in
// the weighted layer their weights are joined (the left operand's weight is
// the receiver of `join`). Each settles the cases that need no recursion at
// once and hands the rest to a task.
#pragma once
#include "common/alloc.h"
#include "common/task.h"
#include "nodes/node.h"

namespace veldra {

// The weighted layer (union_weighted.cpp).
Task<WRef> merge_two(WRef a, WRef b);
// Unites `nodes` in balanced passes: the 1st with the 2nd, the 3rd with the
// 4th, an odd last one carried to the next pass.
Task<WRef> merge_many(Vector<WRef> nodes);

// The unweighted layer (union_unweighted.cpp).
// A UBranch in normal form: without the children that have no paths or are
// repeated under their key, and a USegment over the union of its children
// when one key is left and the empty stack does not end here.
Task<URef> make_ubranch(bool empty, UEdges&& edges);
Task<URef> merge_unweighted(URef a, URef b);
// The passes of merge_many, over unweighted nodes.
Task<URef> merge_many_unweighted(Vector<URef> nodes);
// merge_unweighted from the left: ((n0 with n1) with n2) with ...
Task<URef> merge_unweighted_left_fold(Vector<URef> nodes);

}  // namespace veldra
