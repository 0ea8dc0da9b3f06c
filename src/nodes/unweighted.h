// The unweighted layer's branch constructor, its unions and the removal of
// top values. Each settles the cases that need no recursion at once and
// hands the rest to a task.
#pragma once
#include <cstdint>

#include "common/alloc.h"
#include "common/task.h"
#include "nodes/node.h"

namespace veldra {

// A UBranch in normal form: without the children that have no paths or are
// repeated under their key, and a USegment over the union of its children
// when one key is left and the empty stack does not end here.
Task<URef> make_ubranch(bool empty, UEdges&& edges);
Task<URef> merge_unweighted(URef a, URef b);
// Unites `nodes` in balanced passes: the 1st with the 2nd, the 3rd with the
// 4th, an odd last one carried to the next pass.
Task<URef> merge_many_unweighted(Vector<URef> nodes);
// merge_unweighted from the left: ((n0 with n1) with n2) with ...
Task<URef> merge_unweighted_left_fold(Vector<URef> nodes);
// Pops `n` values one level at a time, so the result is what n pops give.
Task<URef> popn_unode(URef u, std::uint64_t n);

}  // namespace veldra
