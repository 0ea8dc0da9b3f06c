// The pending-error slot that carries the first failure of a call back into
// Python out of a graph operation, and the check for pending signals.
#pragma once
#include <Python.h>

#include <cstdint>

#include "common/py_ref.h"
#include "common/thread_end.h"

namespace veldra {

// The first exception recorded by the method call running on this thread.
// Empty whenever no call runs: a call empties it when it ends.
// The slot owns its three references but holds them as plain pointers: a
// thread-local with a destructor would be reached through an initialising
// wrapper on every access, and would be torn down at thread exit without
// the interpreter lock. The functions below are the only ones that fill,
// move or drop them.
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
