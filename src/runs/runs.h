// Runs of stack values: immutable vectors stored top first, each shared by any
// number of windows. A vector may go on into the run of another, so versions
// of a run share everything below what they add. Moving a window down a run
// never copies values.
#pragma once
#include <algorithm>
#include <cstdint>

#include "common/fault.h"
#include "common/ref.h"
#include "runtime/pending.h"
#include "values/values.h"

namespace veldra {

class SegmentSlice;

// Values live in [front, capacity). The slots before `front` are headroom:
// the window that starts at `front` may claim the slot just before it, once,
// so repeated pushes onto one run extend the vector instead of copying it.
// Claimed slots are written once and never change afterwards.
//
// A continued vector goes on into another run, `below()`, stored after its
// slots: a window on it reads past its last slot into that run. A value
// pushed where no slot can be claimed starts such a vector, so the run
// beneath is shared, never copied.
struct ValueVec {
    RefCount refs;
    std::uint32_t front;
    std::uint32_t capacity;
    bool continued = false;

    StackValue* items() { return reinterpret_cast<StackValue*>(this + 1); }
    const StackValue* items() const { return reinterpret_cast<const StackValue*>(this + 1); }
    // The run read after the last slot; only for a continued vector.
    inline const SegmentSlice& below() const;
    inline SegmentSlice& below();

    // A vector with room for `capacity` values, all of it headroom,
    // continued by a copy of `below` when given.
    static ValueVec* allocate(std::uint64_t capacity, const SegmentSlice* below = nullptr);

    static std::size_t block_size_for(std::uint64_t capacity, bool continued);
    std::size_t block_size() const { return block_size_for(capacity, continued); }
};
static_assert(sizeof(ValueVec) % alignof(StackValue) == 0);
void free_values(ValueVec* v);
inline void retain(ValueVec* v) { v->refs.increment(); }
inline void release(ValueVec* v) {
    if (v->refs.decrement()) free_values(v);
}
using ValueVecRef = Ref<ValueVec>;

// A window indexes its vector's slots and, past them, the vector's
// continuation: index `capacity + i` is value `i` of `below()`. A window that
// is not empty starts inside its own vector's slots.
class SegmentSlice {
public:
    // What end() returns: an iterator compares equal to it once the run is read.
    struct End {};

    // Reads a run top first, into the continuations of its vectors: a piece
    // at a time, each piece the part of the run one vector holds.
    class Iterator {
    public:
        Iterator() = default;
        const StackValue& operator*() const { return *at_; }
        const StackValue* operator->() const { return at_; }
        Iterator& operator++() {
            if (++at_ == piece_end_ && left_ != 0) enter_below();
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(End) const { return at_ == piece_end_; }

    private:
        friend class SegmentSlice;
        // The window [start, end) of `vec`, not empty.
        Iterator(const ValueVec* vec, std::uint32_t start, std::uint32_t end) : vec_(vec) { enter(start, end); }
        void enter(std::uint32_t start, std::uint32_t end) {
            const StackValue* items = vec_->items();
            at_ = items + start;
            if (end <= vec_->capacity) {
                piece_end_ = items + end;
                left_ = 0;
            } else {
                piece_end_ = items + vec_->capacity;
                left_ = end - vec_->capacity;
            }
        }
        void enter_below();

        const StackValue* at_ = nullptr;
        const StackValue* piece_end_ = nullptr;
        const ValueVec* vec_ = nullptr;
        std::uint32_t left_ = 0;  // after this piece
    };

    SegmentSlice() = default;
    SegmentSlice(ValueVecRef values, std::uint32_t start, std::uint32_t end)
        : values_(std::move(values)), start_(start), end_(end) {}

    // A new vector holding only `value`, window [0, 1).
    static SegmentSlice single(StackValue value);
    // How a list of values given to a run is ordered.
    enum class Given { TopFirst, BottomFirst };
    // A new vector taking over `values`.
    template <class Vec>
    static SegmentSlice from_owned(Vec& values, Given order = Given::TopFirst);

    std::uint32_t len() const { return end_ - start_; }
    // The vector the window starts in, and whether the window stays in it.
    const ValueVec* vector() const { return values_.get(); }
    bool within_vector() const { return end_ <= values_->capacity; }
    bool empty() const { return start_ == end_; }
    Iterator begin() const {
        if (empty()) return Iterator();
        check_bounds();
        return Iterator(values_.get(), start_, end_);
    }
    End end() const { return End(); }
    const StackValue& first() const {
        check(start_ < end_, "segments are non-empty");
        check_bounds();
        return values_->items()[start_];
    }
    // The top `k` values of this run (0 < k <= len), on the same vector.
    SegmentSlice prefix(std::uint32_t k) const { return SegmentSlice(values_, start_, start_ + k); }
    // This run without the top `k` values (k < len), on the vector that holds
    // the new top value; nothing is copied.
    SegmentSlice skip(std::uint32_t k) const {
        if (start_ + k < values_->capacity) return SegmentSlice(values_, start_ + k, end_);
        return skip_into_below(k);
    }
    // This run with `value` on top: claims the headroom slot in front of the
    // window when the window starts at the vector's front, else starts a new
    // vector continued by this run.
    SegmentSlice pushed(StackValue value) const;
    // `above` (top first) followed by this run, as one window: the values of
    // `above` are copied, this run is shared.
    SegmentSlice fused_below(const SegmentSlice& above) const;

private:
    friend void free_values(ValueVec* v);

    SegmentSlice skip_into_below(std::uint32_t k) const;

    // The vectors `pushed` starts hold this many values, at first; one that
    // fills up is followed by one twice its size, up to the largest.
    static constexpr std::uint32_t kFirstPushVector = 2;
    static constexpr std::uint32_t kLargestPushVector = 64;

    void check_bounds() const {
        const ValueVec* v = values_.get();
        check(v && start_ < end_ && start_ >= v->front && start_ < v->capacity &&
                  (end_ <= v->capacity || (v->continued && end_ - v->capacity <= v->below().len())),
              "segment window within its vector");
    }

    ValueVecRef values_;
    std::uint32_t start_ = 0;
    std::uint32_t end_ = 0;
};

static_assert(alignof(SegmentSlice) <= alignof(StackValue));

inline const SegmentSlice& ValueVec::below() const {
    return *reinterpret_cast<const SegmentSlice*>(items() + capacity);
}
inline SegmentSlice& ValueVec::below() { return *reinterpret_cast<SegmentSlice*>(items() + capacity); }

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

// How many values two runs that start with the same value share from the top,
// counting that one; compared as leading_equal_values does.
std::uint32_t equal_values_from_second(const SegmentSlice& a, const SegmentSlice& b);

// How many values two runs share from the top, compared with values_equal
// (a's value on the left), over at most the shorter run. Most runs that meet
// part at once.
inline std::uint32_t leading_equal_values(const SegmentSlice& a, const SegmentSlice& b) {
    if (a.empty() || b.empty() || !values_equal(a.first(), b.first())) return 0;
    return equal_values_from_second(a, b);
}

template <class Vec>
SegmentSlice SegmentSlice::from_owned(Vec& values, Given order) {
    std::uint64_t count = values.size();
    ValueVec* vec = ValueVec::allocate(count);
    StackValue* items = vec->items();
    for (std::uint64_t i = 0; i < count; ++i) {
        new (items + i) StackValue(std::move(values[order == Given::TopFirst ? i : count - 1 - i]));
    }
    vec->front = 0;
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
