#include "runs/runs.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/alloc.h"

namespace veldra {

std::size_t ValueVec::block_size_for(std::uint64_t capacity, bool continued) {
    return sizeof(ValueVec) + capacity * sizeof(StackValue) + (continued ? sizeof(SegmentSlice) : 0);
}

ValueVec* ValueVec::allocate(std::uint64_t capacity, const SegmentSlice* below) {
    // A SegmentSlice indexes its vector with 32 bits; a run that long does not
    // fit in memory anyway.
    if (capacity + (below ? below->len() : 0) > UINT32_MAX) throw std::bad_alloc();
    std::size_t size = block_size_for(capacity, below != nullptr);
    ValueVec* vec = new (block_alloc(size)) ValueVec();
    vec->capacity = static_cast<std::uint32_t>(capacity);
    vec->front = vec->capacity;
    if (below) {
        new (vec->items() + capacity) SegmentSlice(*below);
        vec->continued = true;
    }
    return vec;
}

void free_values(ValueVec* v) {
    // A chain of continued vectors is freed in a loop: it may be as long as
    // the run is deep.
    while (v) {
        ValueVec* next = nullptr;
        if (v->continued) {
            SegmentSlice& below = v->below();
            next = below.values_.detach();
            below.~SegmentSlice();
        }
        StackValue* items = v->items();
        for (std::uint32_t i = v->front; i < v->capacity; ++i) items[i].~StackValue();
        // A packed vector's capacity was trimmed to what it holds: never more
        // than its block.
        std::size_t size = v->block_size();
        v->~ValueVec();
        block_free(v, size);
        v = next && next->refs.decrement() ? next : nullptr;
    }
}

void RunPacker::open(std::uint64_t count) {
    close();
    std::uint64_t capacity = std::max<std::uint64_t>(count, std::min<std::uint64_t>(kVectorValues, remaining_));
    current_ = ValueVec::allocate(capacity);
    // Slots are filled from the front; close() trims the vector to them.
    current_->front = 0;
    used_ = 0;
}

void RunPacker::close() {
    if (!current_) return;
    current_->capacity = used_;
    release(std::exchange(current_, nullptr));
}

SegmentSlice SegmentSlice::single(StackValue value) {
    ValueVec* vec = ValueVec::allocate(1);
    new (vec->items()) StackValue(std::move(value));
    vec->front = 0;
    return SegmentSlice(ValueVecRef::adopt(vec), 0, 1);
}

void SegmentSlice::Iterator::enter_below() {
    check(vec_->continued, "segment window within its vector");
    const SegmentSlice& below = vec_->below();
    check(left_ <= below.len(), "segment window within its vector");
    vec_ = below.values_.get();
    enter(below.start_, below.start_ + left_);
}

SegmentSlice SegmentSlice::skip_into_below(std::uint32_t k) const {
    check(k < len(), "segments are non-empty");
    ValueVec* vec = values_.get();
    std::uint32_t start = start_ + k;
    while (start >= vec->capacity) {
        interruption_point();
        check(vec->continued, "segment window within its vector");
        const SegmentSlice& below = vec->below();
        start = below.start_ + (start - vec->capacity);
        vec = below.values_.get();
    }
    return SegmentSlice(ValueVecRef::share(vec), start, start + (len() - k));
}

SegmentSlice SegmentSlice::pushed(StackValue value) const {
    ValueVec* vec = values_.get();
    if (start_ > 0 && vec->front == start_) {
        vec->front = start_ - 1;
        new (vec->items() + start_ - 1) StackValue(std::move(value));
        return SegmentSlice(values_, start_ - 1, end_);
    }
    // The slot is taken (by another push, or this window was popped) or there
    // is no headroom left: a new vector, with the value in its last slot,
    // goes on into this run. One filled by pushes is followed by a larger one.
    std::uint32_t capacity = kFirstPushVector;
    if (start_ == 0 && vec->continued) capacity = std::min(vec->capacity, kLargestPushVector / 2) * 2;
    ValueVec* fresh = ValueVec::allocate(capacity, this);
    new (fresh->items() + capacity - 1) StackValue(std::move(value));
    fresh->front = capacity - 1;
    return SegmentSlice(ValueVecRef::adopt(fresh), capacity - 1, capacity + len());
}

SegmentSlice SegmentSlice::fused_below(const SegmentSlice& above) const {
    if (above.len() == 1) return pushed(above.first());
    std::uint32_t count = above.len();
    interruption_point(count);
    ValueVec* fresh = ValueVec::allocate(count, this);
    ValueVecRef owner = ValueVecRef::adopt(fresh);
    StackValue* items = fresh->items();
    std::uint32_t i = 0;
    for (const StackValue& v : above) new (items + i++) StackValue(v);
    fresh->front = 0;
    return SegmentSlice(std::move(owner), 0, count + len());
}

std::uint32_t equal_values_from_second(const SegmentSlice& a, const SegmentSlice& b) {
    interruption_point();
    std::uint32_t limit = std::min(a.len(), b.len());
    if (limit == 1) return 1;
    SegmentSlice::Iterator va = a.begin();
    SegmentSlice::Iterator vb = b.begin();
    std::uint32_t k = 1;
    while (k < limit && values_equal(*++va, *++vb)) {
        ++k;
        interruption_point();
    }
    return k;
}

}  // namespace veldra
