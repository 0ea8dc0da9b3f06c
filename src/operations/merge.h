// Union of weighted graphs: stacks on both sides are kept once, with their
// weights joined (the left operand's weight is the receiver of `join`).
#pragma once
#include <algorithm>

#include "common/alloc.h"
#include "nodes/node.h"

namespace veldra {

// Results already computed during one merge, by the identities of the two
// operands. Every node whose identity it may hold is kept alive with it, so
// no address can be reused while it lives.
class MergeMemo {
public:
    // The pair a whole merge starts from: its result is never looked up again.
    // The table starts small and doubles: a merge stores about one result per
    // node it builds, however many paths its operands hold.
    MergeMemo(const WNode* a, const WNode* b) : first_low_(std::min(a, b)), first_high_(std::max(a, b)) {}
    const WRef* find(const WNode* a, const WNode* b) const;
    void store(const WNode* a, const WNode* b, const WRef& result);
    void keep_alive(WRef node) { keep_alive_.push_back(std::move(node)); }

private:
    struct Slot {
        const WNode* low = nullptr;
        const WNode* high = nullptr;
        WRef result;
    };
    static std::uint64_t slot_hash(const WNode* low, const WNode* high);
    void grow();

    const WNode* first_low_;
    const WNode* first_high_;
    Vector<Slot> slots_;
    std::size_t used_ = 0;
    SmallVec<WRef, 4> keep_alive_;
};

Task<WRef> merge_nodes(WRef a, WRef b, MergeMemo& memo);
Task<WRef> merge_two(WRef a, WRef b);
Task<WRef> merge_many(Vector<WRef> nodes);

}  // namespace veldra
