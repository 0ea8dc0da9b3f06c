// A reduction's view of a value: every distinct sequence of its top values
// of a given length, with what lies below each one.
#pragma once
#include <cstdint>

#include "common/alloc.h"
#include "nodes/node.h"

namespace veldra {

struct PoppedPath {
    Vector<const StackValue*> values;  // bottom first, borrowed from the graph
    WRef rest;
};

struct PoppedPaths {
    Vector<PoppedPath> paths;  // in the order popping one level at a time finds them
    bool overflow = false;     // more than the requested number of sequences
    // Every node the borrowed values live in; released with the result.
    Vector<WRef> holders;
};

// For every distinct sequence s of the top `count` values of the stacks of
// `root`, s and the stacks that have s on top with s popped. Equal to
// popping one level at a time with pop_branches_of (tops.h), branch by branch, so the
// remainders, their weights and the joins that made them are the same;
// sequences whose stacks all underflow are left out as soon as the depth
// shows it. Stops with `overflow` once more than `max_paths` sequences are
// certain.
PoppedPaths pop_paths_of(WRef root, std::uint64_t count, std::uint64_t max_paths);

}  // namespace veldra
