#include "operations/pop_paths.h"

#include <cstdint>
#include <new>

#include "common/no_index.h"
#include "operations/tops.h"
#include "runtime/pending.h"

namespace veldra {

namespace {

// One popped value and the stacks found below it. `top` lives in the node
// of the step it came from (`parent`), or in the root on the first level
// (no parent).
struct Step {
    std::uint32_t parent;
    const StackValue* top;
    WRef rest;
};

}  // namespace

PoppedPaths pop_paths_of(WRef root, std::uint64_t count, std::uint64_t max_paths) {
    PoppedPaths out;
    if (root->paths == 0 || root->max_depth < count) return out;
    if (count == 0) {
        if (max_paths == 0) {
            out.overflow = true;
        } else {
            out.paths.push_back(PoppedPath{{}, std::move(root)});
        }
        return out;
    }
    // Level by level, as popping one value at a time would: each level holds
    // only sequences some stack continues below, so a level never holds more
    // entries than the answer, and the guard can stop early.
    Vector<Step> steps;
    std::size_t level_begin = 0;
    std::size_t level_end = 0;
    for (std::uint64_t level = 0; level < count; ++level) {
        std::uint64_t still_to_pop = count - level - 1;
        auto expand = [&](WRef node, std::uint32_t parent) {
            for (auto& [top, rest] : pop_branches_of(node).get()) {
                interruption_point();
                if (rest->max_depth < still_to_pop) continue;
                // Positions fit in 32 bits: more steps than that would not
                // fit in memory either.
                if (steps.size() >= kNoIndex) throw std::bad_alloc();
                steps.push_back(Step{parent, top, std::move(rest)});
            }
        };
        if (level == 0) {
            expand(root, kNoIndex);
        } else {
            for (std::size_t i = level_begin; i < level_end; ++i) {
                expand(WRef::share(steps[i].rest.get()), static_cast<std::uint32_t>(i));
            }
        }
        level_begin = level_end;
        level_end = steps.size();
        if (level_end - level_begin > max_paths) {
            out.overflow = true;
            return out;
        }
    }
    out.paths.reserve(level_end - level_begin);
    for (std::size_t i = level_begin; i < level_end; ++i) {
        interruption_point(count);
        Vector<const StackValue*> values;
        values.reserve(count);
        // A step's parent was popped before it, from higher up the stacks:
        // the walk up reads the sequence bottom first.
        for (std::uint32_t at = static_cast<std::uint32_t>(i); at != kNoIndex; at = steps[at].parent) {
            values.push_back(steps[at].top);
        }
        out.paths.push_back(PoppedPath{std::move(values), std::move(steps[i].rest)});
    }
    out.holders.reserve(level_begin + 1);
    out.holders.push_back(std::move(root));
    for (std::size_t i = 0; i < level_begin; ++i) out.holders.push_back(std::move(steps[i].rest));
    return out;
}

}  // namespace veldra
