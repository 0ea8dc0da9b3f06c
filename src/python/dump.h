#pragma once
#include "nodes/node.h"
#include "python/c_api.h"

namespace veldra {

// The graph below `root` as dicts and lists ("veldra/internal-structure/v1").
PyRef dump_structure(const WNode* root);
// The text json.dumps(dump, indent=indent, default=repr) gives for that
// dump, written directly.
PyRef dump_json(const WNode* root, std::uint64_t indent);

}  // namespace veldra
