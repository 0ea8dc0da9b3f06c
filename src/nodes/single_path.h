// Reading the one path of a single-path unweighted graph.
#pragma once
#include "common/fault.h"
#include "nodes/node.h"

namespace veldra {

// Reads the values of a one-path unweighted graph, top first, one at a time.
class SinglePathCursor {
public:
    explicit SinglePathCursor(const UNode* u) : node_(u) {}

    // The next value, or nullptr at the end of the path.
    const StackValue* next() {
        while (at_ == SegmentSlice::End()) {
            if (!node_) return nullptr;
            if (const USegment* s = as_usegment(node_)) {
                at_ = s->segment.begin();
                node_ = s->next.get();
                continue;
            }
            const UBranch* b = as_ubranch(node_);
            if (b->edges.empty()) {
                node_ = nullptr;
                return nullptr;
            }
            check(!b->empty && b->edges.size() == 1 && b->edges[0].alternatives.size() == 1,
                  "a non-empty single path has one child");
            node_ = b->edges[0].alternatives[0].get();
            return &b->edges[0].key;
        }
        return &*at_++;
    }

private:
    const UNode* node_;
    SegmentSlice::Iterator at_;
};

}  // namespace veldra
