#pragma once
#include "nodes/node.h"
#include "python/c_api.h"

namespace veldra {

// The graph below `root` as dicts and lists ("veldra/internal-structure/v1").
PyRef dump_structure(const WNode* root);
// The same, written by json.dumps with `indent` and repr for anything else.
PyRef dump_json(const WNode* root, std::uint64_t indent);

}  // namespace veldra
