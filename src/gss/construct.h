// Building graphs from explicit stacks. Stacks with a common bottom part
// share the nodes for it through a trie ordered from the bottom.
#pragma once
#include <vector>

#include "nodes/node.h"

namespace veldra {

using Stack = std::vector<StackValue>;  // bottom first

struct WeightedStack {
    Stack stack;
    PyObject* weight;  // owned
    WeightedStack(Stack s, PyObject* w) : stack(std::move(s)), weight(w) {}
    WeightedStack(WeightedStack&& o) noexcept : stack(std::move(o.stack)), weight(std::exchange(o.weight, nullptr)) {}
    WeightedStack& operator=(WeightedStack&&) = delete;
    ~WeightedStack() { drop_owned(weight); }
};

// `weight` is a new reference, consumed.
WRef single_stack(Stack values, PyObject* weight);
std::vector<URef> build_trie_nodes(std::vector<Stack> stacks);
Task<WRef> from_weighted_stacks(std::vector<WeightedStack> entries);
Task<WRef> from_unweighted_stacks(std::vector<Stack> stacks);

}  // namespace veldra
