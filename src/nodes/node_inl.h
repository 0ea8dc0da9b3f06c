/*
 * Walks the one path of a single-path unweighted graph top first, handing each value to `visit`
 * until it returns false or a branch without edges ends the path.
 */
#pragma once
#include "common/fault.h"

namespace veldra {

template <class Visit>
void walk_single_path(const UNode* u, Visit visit) {
    for (;;) {
        if (const USegment* s = as_usegment(u)) {
            for (const StackValue& v : s->segment) {
                if (!visit(v)) return;
            }
            u = s->next.get();
            continue;
        }
        const UBranch* b = as_ubranch(u);
        // A branch without edges is the end of the path, whether or not the empty stack ends
        // there.
        if (b->edges.empty()) return;
        check(!b->empty && b->edges.size() == 1 && b->edges[0].alternatives.size() == 1,
              "a non-empty single path has one child");
        if (!visit(b->edges[0].key)) return;
        u = b->edges[0].alternatives[0].get();
    }
}

}  // namespace veldra
