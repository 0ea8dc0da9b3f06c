// Runs of stack values: an immutable vector stored top first, shared by any
// number of windows. Moving a window down a run never copies values.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/fault.h"
#include "common/ref.h"
#include "python/values.h"

namespace veldra {

// Values live in [front, capacity). The slots before `front` are headroom:
// the window that starts at `front` may claim the slot just before it, once,
// so repeated pushes onto one run extend the vector instead of copying it.
// Claimed slots are written once and never change afterwards.
struct ValueVec {
    std::atomic<std::uint32_t> refs{1};
    std::atomic<std::uint32_t> front;
    std::uint32_t capacity;
    std::uint32_t unused = 0;

    StackValue* items() { return reinterpret_cast<StackValue*>(this + 1); }

    // A vector with room for `capacity` values, all of it headroom.
    static ValueVec* allocate(std::uint64_t capacity);
};
static_assert(sizeof(ValueVec) % alignof(StackValue) == 0);
void free_values(ValueVec* v);
inline void retain(ValueVec* v) { v->refs.fetch_add(1, std::memory_order_relaxed); }
inline void release(ValueVec* v) {
    if (v->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_values(v);
}
using ValueVecRef = Ref<ValueVec>;

class SegmentSlice {
public:
    SegmentSlice() = default;
    SegmentSlice(ValueVecRef values, std::uint32_t start, std::uint32_t end)
        : values_(std::move(values)), start_(start), end_(end) {}

    // A new vector holding only `value`, window [0, 1).
    static SegmentSlice single(StackValue value);
    // A new vector taking over `values` (top first).
    template <class Vec>
    static SegmentSlice from_owned(Vec& values);

    std::uint32_t len() const { return end_ - start_; }
    bool empty() const { return start_ == end_; }
    const StackValue* begin() const {
        check_bounds();
        return values_->items() + start_;
    }
    const StackValue* end() const { return begin() + len(); }
    const StackValue& first() const {
        check(start_ < end_, "segments are non-empty");
        return *begin();
    }
    // The top `k` values of this run (0 < k <= len), on the same vector.
    SegmentSlice prefix(std::uint32_t k) const { return SegmentSlice(values_, start_, start_ + k); }
    // The same vector without the top `k` values (k < len).
    SegmentSlice skip(std::uint32_t k) const { return SegmentSlice(values_, start_ + k, end_); }
    // This run with `value` on top: claims the headroom slot in front of the
    // window when the window starts at the vector's front, else copies the run
    // into a new vector with headroom of its own.
    SegmentSlice pushed(StackValue value) const;
    // `above` (top first) followed by this run, as one new window.
    SegmentSlice fused_below(const SegmentSlice& above) const;

    ValueVec* vector() const { return values_.get(); }
    std::uint32_t start() const { return start_; }

private:
    void check_bounds() const {
        check(start_ <= end_ && values_ && end_ <= values_->capacity &&
                  start_ >= values_->front.load(std::memory_order_relaxed),
              "segment window within its vector");
    }

    ValueVecRef values_;
    std::uint32_t start_ = 0;
    std::uint32_t end_ = 0;
};

// Places many runs made together (the runs of one construction) back to
// back in shared vectors of a bounded size, each run a window on one of them:
// short runs then do not each pay for a vector of their own, and a window
// keeps at most one bounded vector alive. A run longer than the bound gets a
// vector of its own.
class RunPacker {
public:
    static constexpr std::uint32_t kVectorValues = 64;

    // `total`: how many values all the runs hold together.
    explicit RunPacker(std::uint64_t total) : remaining_(total) {}
    RunPacker(const RunPacker&) = delete;
    RunPacker& operator=(const RunPacker&) = delete;
    ~RunPacker() { close(); }

    // A window holding `values` (top first), which are moved from.
    template <class Vec>
    SegmentSlice pack(Vec& values);

private:
    void open(std::uint64_t count);
    void close();

    std::uint64_t remaining_;
    ValueVec* current_ = nullptr;  // one reference, owned here
    std::uint32_t used_ = 0;
};

// How many values two runs share from the top, compared with values_equal
// (a's value on the left), over at most the shorter run.
inline std::uint32_t leading_equal_values(const SegmentSlice& a, const SegmentSlice& b) {
    std::uint32_t limit = std::min(a.len(), b.len());
    const StackValue* va = a.begin();
    const StackValue* vb = b.begin();
    std::uint32_t k = 0;
    while (k < limit && values_equal(va[k], vb[k])) {
        ++k;
        interruption_point();
    }
    return k;
}

template <class Vec>
SegmentSlice SegmentSlice::from_owned(Vec& values) {
    std::uint64_t count = values.size();
    ValueVec* vec = ValueVec::allocate(count);
    StackValue* items = vec->items();
    for (std::uint64_t i = 0; i < count; ++i) new (items + i) StackValue(std::move(values[i]));
    vec->front.store(0, std::memory_order_relaxed);
    return SegmentSlice(ValueVecRef::adopt(vec), 0, static_cast<std::uint32_t>(count));
}

template <class Vec>
SegmentSlice RunPacker::pack(Vec& values) {
    std::uint64_t count = values.size();
    if (!current_ || used_ + count > current_->capacity) open(count);
    StackValue* items = current_->items() + used_;
    for (std::uint64_t i = 0; i < count; ++i) new (items + i) StackValue(std::move(values[i]));
    std::uint32_t start = used_;
    used_ += static_cast<std::uint32_t>(count);
    remaining_ -= std::min(remaining_, count);
    return SegmentSlice(ValueVecRef::share(current_), start, used_);
}

}  // namespace veldra
