// The extensional form of a graph: its distinct stacks with joined weights.
#pragma once

#include "common/alloc.h"
#include "nodes/node.h"

namespace veldra {

struct EnumeratedStack {
    Vector<const StackValue*> values;  // bottom first, borrowed from the graph
    std::uint64_t hash;
    PyRef weight;
};

struct Enumeration {
    Vector<EnumeratedStack> stacks;  // in the order first found
    bool overflow = false;
};

// Failures of `==` and `join` go to the pending-error slot; only an
// interruption (or running out of memory) raises.
Enumeration enumerate_stacks(const WNode* root, std::uint64_t max_stacks);

}  // namespace veldra
