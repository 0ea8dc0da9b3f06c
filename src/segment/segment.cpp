/*
 * Builds and frees the reference-counted value vectors behind segment windows, and makes new
 * windows from old ones. A vector is one block with its values right after the header, and only
 * slots in [front, capacity) are ever constructed, which is exactly the range free_values
 * destroys. RunPacker fills one vector front to back over several pack calls and trims its
 * capacity when it closes it. pushed instead claims headroom one slot at a time from the back, and
 * windows race for that slot through a compare-and-swap on front.
 */
#include "segment/segment.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/alloc.h"

namespace veldra {

ValueVec* ValueVec::allocate(std::uint64_t capacity) {
    // Windows index vectors with 32 bits; a run that long does not fit memory anyway.
    if (capacity > UINT32_MAX) throw std::bad_alloc();
    void* p = block_alloc(sizeof(ValueVec) + capacity * sizeof(StackValue));
    ValueVec* vec = new (p) ValueVec();
    vec->capacity = static_cast<std::uint32_t>(capacity);
    // A front equal to capacity marks every slot as headroom, so free_values destroys nothing
    // until a caller constructs values and lowers front.
    vec->front.store(vec->capacity, std::memory_order_relaxed);
    return vec;
}

void free_values(ValueVec* v) {
    StackValue* items = v->items();
    for (std::uint32_t i = v->front.load(std::memory_order_relaxed); i < v->capacity; ++i) items[i].~StackValue();
    v->~ValueVec();
    block_free(v);
}

void RunPacker::open(std::uint64_t count) {
    close();
    // A run longer than the bound gets a vector of exactly its own length; otherwise the vector
    // holds the bound or the values still to come, whichever is smaller. Example: remaining_ 10
    // and count 3 give a capacity of 10.
    std::uint64_t capacity = std::max<std::uint64_t>(count, std::min<std::uint64_t>(kVectorValues, remaining_));
    current_ = ValueVec::allocate(capacity);
    // Slots are filled from the front; close() trims the vector to them.
    current_->front.store(0, std::memory_order_relaxed);
    used_ = 0;
}

void RunPacker::close() {
    if (!current_) return;
    // Trimming to used_ keeps free_values from destroying the unfilled slots past the last packed
    // run, and every window already handed out ends at or before used_.
    current_->capacity = used_;
    release(std::exchange(current_, nullptr));
}

SegmentSlice SegmentSlice::single(StackValue value) {
    ValueVec* vec = ValueVec::allocate(1);
    new (vec->items()) StackValue(std::move(value));
    vec->front.store(0, std::memory_order_relaxed);
    return SegmentSlice(ValueVecRef::adopt(vec), 0, 1);
}

SegmentSlice SegmentSlice::pushed(StackValue value) const {
    ValueVec* vec = values_.get();
    std::uint32_t expected = start_;
    // Only the window that starts exactly at front can claim the slot, and only one caller wins
    // the swap. A window further in, or a caller that loses the swap, falls through to the copy.
    if (start_ > 0 && vec->front.compare_exchange_strong(expected, start_ - 1, std::memory_order_acq_rel)) {
        new (vec->items() + start_ - 1) StackValue(std::move(value));
        return SegmentSlice(values_, start_ - 1, end_);
    }
    // Copy the run to the back of a vector twice its size, so the pushes that
    // follow claim headroom instead of copying again.
    std::uint64_t count = len();
    std::uint64_t capacity = (count + 1) * 2;
    ValueVec* fresh = ValueVec::allocate(capacity);
    ValueVecRef owner = ValueVecRef::adopt(fresh);
    std::uint32_t new_end = fresh->capacity;
    // Example: a run of 3 gets capacity 8, its values go in slots 5 to 7, the new value goes in
    // slot 4, and slots 0 to 3 are headroom.
    std::uint32_t new_start = static_cast<std::uint32_t>(new_end - count - 1);
    StackValue* items = fresh->items();
    const StackValue* source = begin();
    for (std::uint64_t i = 0; i < count; ++i) new (items + new_start + 1 + i) StackValue(source[i]);
    new (items + new_start) StackValue(std::move(value));
    fresh->front.store(new_start, std::memory_order_relaxed);
    return SegmentSlice(std::move(owner), new_start, new_end);
}

SegmentSlice SegmentSlice::fused_below(const SegmentSlice& above) const {
    if (above.len() == 1) return pushed(above.first());
    std::uint64_t count = std::uint64_t(above.len()) + len();
    ValueVec* fresh = ValueVec::allocate(count);
    ValueVecRef owner = ValueVecRef::adopt(fresh);
    StackValue* items = fresh->items();
    std::uint64_t i = 0;
    for (const StackValue& v : above) new (items + i++) StackValue(v);
    for (const StackValue& v : *this) new (items + i++) StackValue(v);
    fresh->front.store(0, std::memory_order_relaxed);
    return SegmentSlice(std::move(owner), 0, static_cast<std::uint32_t>(count));
}

}  // namespace veldra
