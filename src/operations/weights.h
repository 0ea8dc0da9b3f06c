// The weights a graph holds, joined.
#pragma once
#include "common/py_ref.h"
#include "nodes/node.h"

namespace veldra {

// The join of every stack's weight; empty when there is no weight to return.
PyRef joined_weight_of(const WNode* root);
// The weight of the empty stack; empty when it is not held.
PyRef empty_weight_of(const WNode* root);

}  // namespace veldra
