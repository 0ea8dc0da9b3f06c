// Union of weighted graphs: stacks on both sides are kept once, with their
// weights joined (the left operand's weight is the receiver of `join`).
#pragma once

#include "common/alloc.h"
#include "nodes/node.h"

namespace veldra {

Task<WRef> merge_two(WRef a, WRef b);
Task<WRef> merge_many(Vector<WRef> nodes);

}  // namespace veldra
