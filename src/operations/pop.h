// Popping `n` values off every stack of a graph, in either layer.
#pragma once
#include <cstdint>

#include "common/task.h"
#include "nodes/node.h"

namespace veldra {

Task<WRef> popn_node(WRef root, std::uint64_t n);
// Pops `n` values one level at a time, so the result is what n pops give.
Task<URef> popn_unode(URef u, std::uint64_t n);

}  // namespace veldra
