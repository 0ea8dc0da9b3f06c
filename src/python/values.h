// Python objects as stack values and weights, the per-thread slot that
// carries the first failure of a call back into Python out of a graph
// operation, and the check for pending signals. The graph code sees Python
// only through this header.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "common/ref.h"
#include "common/thread_end.h"
#include "python/py.h"

namespace veldra {

// A Python object and its hash, computed once when the object enters.
class StackValue {
public:
    StackValue() = default;
    // Takes over `object` (a new reference).
    StackValue(PyObject* object, std::int64_t hash) : object_(object), hash_(hash) {}
    StackValue(const StackValue& o) : object_(o.object_), hash_(o.hash_) { Py_XINCREF(object_); }
    StackValue(StackValue&& o) noexcept : object_(std::exchange(o.object_, nullptr)), hash_(o.hash_) {}
    StackValue& operator=(StackValue o) noexcept {
        std::swap(object_, o.object_);
        std::swap(hash_, o.hash_);
        return *this;
    }
    ~StackValue() { drop_owned(object_); }

    PyObject* object() const { return object_; }
    // Gives up the reference to the object.
    PyObject* release() { return std::exchange(object_, nullptr); }
    std::int64_t hash() const { return hash_; }
    // A new reference to the object.
    PyObject* clone_object() const {
        Py_INCREF(object_);
        return object_;
    }

private:
    PyObject* object_ = nullptr;
    std::int64_t hash_ = 0;
};

// Hashes `object` (a new reference, consumed). Throws PythonError with
// TypeError "stack values must be hashable" when hashing fails.
StackValue to_stack_value(PyObject* object);

// Identity, else `a == b` followed by a truth test; a failure is recorded
// in the pending-error slot and counts as unequal.
bool values_equal(PyObject* a, PyObject* b);
inline bool values_equal(const StackValue& a, const StackValue& b) {
    return values_equal(a.object(), b.object());
}

// A shared holder of one weight object (None allowed). Holder identity
// matters to the graph; the object inside is compared by identity only.
struct Weight {
    std::atomic<std::uint32_t> refs{1};
    PyObject* object;
    explicit Weight(PyObject* o) : object(o) {}
    ~Weight() { drop_owned(object); }
};
void free_weight(Weight* w);
inline void retain(Weight* w) { w->refs.fetch_add(1, std::memory_order_relaxed); }
inline void release(Weight* w) {
    if (w->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_weight(w);
}
using WeightRef = Ref<Weight>;

// A new holder of `object` (a new reference, consumed).
WeightRef make_weight(PyObject* object);

// Accepts None or an object with a `join` attribute. Consumes `object` and
// returns it; throws PythonError otherwise.
PyObject* check_weight(PyObject* object);

// left.join(right) as a new reference. The same object (None with None
// included) yields itself without a call; once an error is pending, or when
// the call fails, yields `left`.
PyObject* join_weights(PyObject* left, PyObject* right);

// Combines two holders: the left holder itself when both hold the same
// object, else a new holder of the joined object.
WeightRef join_holders(const WeightRef& left, const WeightRef& right);

// The first exception recorded by the method call running on this thread.
// Empty whenever no call runs: a call empties it when it ends.
struct PendingError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;

    bool set() const { return type != nullptr; }
};
inline thread_local constinit PendingError pending_error{};

// Moves the currently raised exception into the slot when the slot is empty,
// or when it is a KeyboardInterrupt and the slot holds another kind of failure.
void record_pending_error();
void clear_pending_error_slow();
inline void clear_pending_error() {
    if (pending_error.set()) clear_pending_error_slow();
}
inline bool pending_error_set() { return pending_error.set(); }
// Restores the slot's exception as the raised one; false when there is none.
bool raise_pending_error();

// The slot of one method call. A call made while another runs on the same
// thread (from a finaliser, a weakref callback, `==` or `join`) starts with
// an empty slot; when it ends, whatever it left is dropped and the
// enclosing call's slot is back as it was.
class PendingErrorScope {
public:
    PendingErrorScope() {
        if (pending_error.set()) {
            outer_ = pending_error;
            pending_error = PendingError{};
        }
    }
    ~PendingErrorScope() {
        if (pending_error.set() || outer_.set()) restore();
    }
    PendingErrorScope(const PendingErrorScope&) = delete;
    PendingErrorScope& operator=(const PendingErrorScope&) = delete;

private:
    void restore();

    PendingError outer_;
};

// Pending signals. Every loop whose length the input decides (walks,
// recursions, unions and merges of many children, conversions) calls
// interruption_point() once per step, with the step's cost in units of about
// one node or value touched. Every kInterruptInterval units it runs the
// signal handlers: when one raises (KeyboardInterrupt on Ctrl-C), or when a
// callback has recorded a KeyboardInterrupt in the pending-error slot, it
// throws PythonError with that exception set, which ends the operation.
// No list may be marked (no PrunedList alive) at a call: a handler is
// Python code and may call back into the module.
inline constexpr std::int64_t kInterruptInterval = std::int64_t{1} << 12;
inline thread_local std::int64_t interrupt_budget = kInterruptInterval;
void check_signals();
inline void interruption_point(std::uint64_t units = 1) {
    interrupt_budget -= static_cast<std::int64_t>(units);
    if (interrupt_budget < 0) [[unlikely]] check_signals();
}

}  // namespace veldra
