// Building graphs from explicit stacks. Stacks with a common bottom part
// share the nodes for it through a trie ordered from the bottom.
#pragma once

#include "common/alloc.h"
#include "nodes/node.h"

namespace veldra {

using Stack = Vector<StackValue>;  // bottom first

struct WeightedStack {
    Stack stack;
    PyRef weight;
};

WRef single_stack(Stack values, PyRef weight);
Task<WRef> from_weighted_stacks(Vector<WeightedStack> entries);
Task<WRef> from_unweighted_stacks(Vector<Stack> stacks);

}  // namespace veldra
