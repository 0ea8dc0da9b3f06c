#include "runtime/pending.h"

#include <utility>

#include "common/fault.h"
#include "common/into_python.h"

namespace veldra {

namespace {

bool is_interrupt(PyObject* type) { return PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt); }

void drop_error(const PendingError& e) {
    Py_XDECREF(e.type);
    Py_XDECREF(e.value);
    Py_XDECREF(e.traceback);
}

}  // namespace

void record_pending_error() {
    into_python([] {
        PendingError fresh;
        PyErr_Fetch(&fresh.type, &fresh.value, &fresh.traceback);
        // The first failure is kept, but Ctrl-C caught while a callback ran
        // outranks the failures of callbacks: it ends the operation.
        const bool keep_first =
            pending_error.set() && (is_interrupt(pending_error.type) || !is_interrupt(fresh.type));
        // Dropping the failure that loses may run its finaliser.
        drop_error(keep_first ? fresh : std::exchange(pending_error, fresh));
    });
}

void clear_pending_error_slow() {
    into_python([] { drop_error(std::exchange(pending_error, PendingError{})); });
}

bool raise_pending_error() {
    if (!pending_error.set()) return false;
    PendingError e = std::exchange(pending_error, PendingError{});
    PyErr_Restore(e.type, e.value, e.traceback);
    return true;
}

void PendingErrorScope::restore() {
    if (thread_ending) return;  // both slots are leaked
    for (PyObject* o : {pending_error.type, pending_error.value, pending_error.traceback}) drop_owned(o);
    pending_error = outer_;
}

void check_signals() {
    interrupt_budget = kInterruptInterval;
    // The handlers may call back into the module: a nested call keeps its
    // failures apart from this one's (PendingErrorScope).
    if (into_python(PyErr_CheckSignals) < 0) throw PythonError{};
    // Ctrl-C caught while a callback ran was recorded as its failure.
    if (pending_error.set() && is_interrupt(pending_error.type)) {
        raise_pending_error();
        throw PythonError{};
    }
}

}  // namespace veldra
