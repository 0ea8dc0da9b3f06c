#include "python/values.h"

#include <new>
#include <utility>

#include "common/alloc.h"
#include "common/fault.h"

namespace veldra {

StackValue to_stack_value(PyObject* object) {
    Py_hash_t hash = into_python(PyObject_Hash, object);
    if (hash == -1 && PyErr_Occurred()) {
        into_python([&] {
            // The hash failure itself is dropped; callers see one fixed message.
            PyErr_Clear();
            Py_DECREF(object);
        });
        set_error(PyExc_TypeError, "stack values must be hashable");
        throw PythonError{};
    }
    return StackValue(object, static_cast<std::int64_t>(hash));
}

bool values_equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
    int truth = into_python([&] {
        PyObject* result = PyObject_RichCompare(a, b, Py_EQ);
        if (!result) return -1;
        int t = PyObject_IsTrue(result);
        Py_DECREF(result);
        return t;
    });
    if (truth < 0) {
        record_pending_error();
        return false;
    }
    return truth == 1;
}

void free_weight(Weight* w) {
    if (!thread_ending) destroy(w);
}

WeightRef make_weight(PyObject* object) {
    try {
        return WeightRef::adopt(create<Weight>(object));
    } catch (const std::bad_alloc&) {
        into_python([&] { Py_DECREF(object); });
        throw;
    }
}

namespace {

// The attribute name "join", made once: a name made anew for every lookup
// would also fill the interpreter's attribute cache with copies of it.
PyObject* join_name() {
    static PyObject* name = nullptr;
    if (!name) name = PyUnicode_InternFromString("join");
    return name;
}

PyObject* join_attribute(PyObject* weight) {
    PyObject* name = join_name();
    return name ? PyObject_GetAttr(weight, name) : nullptr;
}

}  // namespace

PyObject* check_weight(PyObject* object) {
    if (object == Py_None) return object;
    bool joins = into_python([&] {
        PyObject* join = join_attribute(object);
        if (join) {
            Py_DECREF(join);
            return true;
        }
        Py_DECREF(object);
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            set_error(PyExc_TypeError, "weights must be None or provide join(other)");
        }
        return false;
    });
    if (!joins) throw PythonError{};
    return object;
}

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

PyObject* join_weights(PyObject* left, PyObject* right) {
    if (left == right || pending_error.set()) {
        Py_INCREF(left);
        return left;
    }
    PyObject* joined = into_python([&] {
        PyObject* join = join_attribute(left);
        PyObject* result = join ? PyObject_CallFunctionObjArgs(join, right, nullptr) : nullptr;
        Py_XDECREF(join);
        return result;
    });
    if (!joined) {
        record_pending_error();
        Py_INCREF(left);
        return left;
    }
    return joined;
}

WeightRef join_holders(const WeightRef& left, const WeightRef& right) {
    if (left == right || left->object == right->object) return left;
    return make_weight(join_weights(left->object, right->object));
}

}  // namespace veldra
