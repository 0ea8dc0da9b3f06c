// The tops of every represented stack at once: push, the tops, and the
// filters by top value.
#pragma once
#include <utility>

#include "common/alloc.h"
#include "nodes/node.h"

namespace veldra {

WRef push_node(WRef root, StackValue value);
// The one exclusive top value, or nullptr.
const StackValue* top_of(const WNode* root);
Vector<const StackValue*> collect_tops(const WNode* root);
bool has_empty_stack(const WNode* root);

Task<WRef> retain_top_node(WRef root, StackValue value);
WRef retain_empty_node(const WRef& root);
Task<WRef> pop_top_node(WRef root, const StackValue& value);
Task<Vector<std::pair<const StackValue*, WRef>>> pop_branches_of(WRef root);

}  // namespace veldra
