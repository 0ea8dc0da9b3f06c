#include "python/values.h"

#include <mutex>
#include <vector>

#include "common/alloc.h"
#include "common/fault.h"

namespace veldra {

StackValue to_stack_value(PyObject* object) {
    Py_hash_t hash = PyObject_Hash(object);
    if (hash == -1 && PyErr_Occurred()) {
        // The hash failure itself is dropped; callers see one fixed message.
        PyErr_Clear();
        Py_DECREF(object);
        PyErr_SetString(PyExc_TypeError, "stack values must be hashable");
        throw PythonError{};
    }
    return StackValue(object, static_cast<std::int64_t>(hash));
}

bool values_equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
    PyObject* result = PyObject_RichCompare(a, b, Py_EQ);
    if (!result) {
        record_pending_error();
        return false;
    }
    int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (truth < 0) {
        record_pending_error();
        return false;
    }
    return truth == 1;
}

void free_weight(Weight* w) { destroy(w); }

WeightRef make_weight(PyObject* object) {
    try {
        return WeightRef::adopt(create<Weight>(object));
    } catch (...) {
        Py_DECREF(object);
        throw;
    }
}

PyObject* check_weight(PyObject* object) {
    if (object == Py_None) return object;
    PyObject* join = PyObject_GetAttrString(object, "join");
    if (join) {
        Py_DECREF(join);
        return object;
    }
    Py_DECREF(object);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "weights must be None or provide join(other)");
    }
    throw PythonError{};
}

namespace {

// The first exception recorded by a graph operation on this thread.
struct PendingError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;

    bool set() const { return type != nullptr; }
    void clear() {
        Py_CLEAR(type);
        Py_CLEAR(value);
        Py_CLEAR(traceback);
    }
    ~PendingError() {
        // A thread may end without the interpreter lock: hand the objects over.
        for (PyObject* o : {type, value, traceback}) {
            if (o) defer_release([](void* p) { Py_DECREF(static_cast<PyObject*>(p)); }, o);
        }
    }
};

thread_local PendingError pending;

}  // namespace

namespace {

bool is_interrupt(PyObject* type) { return PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt); }

}  // namespace

void record_pending_error() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The first failure is kept, but Ctrl-C caught while a callback ran
    // outranks the failures of callbacks: it ends the operation.
    if (pending.set() && (is_interrupt(pending.type) || !is_interrupt(type))) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return;
    }
    PyObject* dropped[] = {pending.type, pending.value, pending.traceback};
    pending.type = type;
    pending.value = value;
    pending.traceback = traceback;
    for (PyObject* o : dropped) Py_XDECREF(o);
}

void clear_pending_error() {
    if (pending.set()) pending.clear();
}

bool pending_error_set() { return pending.set(); }

bool raise_pending_error() {
    if (!pending.set()) return false;
    PyErr_Restore(pending.type, pending.value, pending.traceback);
    pending.type = pending.value = pending.traceback = nullptr;
    return true;
}

namespace {

// Empties the slot for the life of the object, then puts its contents back
// (dropping whatever was recorded meanwhile).
class SlotSetAside {
public:
    SlotSetAside() : type_(pending.type), value_(pending.value), traceback_(pending.traceback) {
        pending.type = pending.value = pending.traceback = nullptr;
    }
    ~SlotSetAside() {
        pending.clear();
        pending.type = type_;
        pending.value = value_;
        pending.traceback = traceback_;
    }
    SlotSetAside(const SlotSetAside&) = delete;
    SlotSetAside& operator=(const SlotSetAside&) = delete;

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
};

}  // namespace

void check_signals() {
    interrupt_budget = kInterruptInterval;
    int status;
    {
        // The handlers may call back into the module: a nested operation
        // neither takes nor clears the slot of the one running here.
        SlotSetAside aside;
        status = PyErr_CheckSignals();
    }
    if (status < 0) throw PythonError{};
    // Ctrl-C caught while a callback ran was recorded as its failure.
    if (pending.set() && is_interrupt(pending.type)) {
        raise_pending_error();
        throw PythonError{};
    }
}

PyObject* join_weights(PyObject* left, PyObject* right) {
    if (left == right || pending.set()) {
        Py_INCREF(left);
        return left;
    }
    PyObject* join = PyObject_GetAttrString(left, "join");
    PyObject* joined = join ? PyObject_CallFunctionObjArgs(join, right, nullptr) : nullptr;
    Py_XDECREF(join);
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

namespace {

struct DeferredRelease {
    void (*fn)(void*);
    void* target;
};

std::mutex& deferred_mutex() {
    static std::mutex m;
    return m;
}

std::vector<DeferredRelease>& deferred_list() {
    // Never destroyed: releases may still be queued while the process ends.
    static auto* list = new std::vector<DeferredRelease>();
    return *list;
}

}  // namespace

std::atomic<bool> deferred_releases_waiting{false};

void defer_release(void (*release_fn)(void*), void* target) {
    std::lock_guard<std::mutex> lock(deferred_mutex());
    deferred_list().push_back({release_fn, target});
    deferred_releases_waiting.store(true, std::memory_order_release);
}

void drain_deferred_releases() {
    std::vector<DeferredRelease> batch;
    {
        std::lock_guard<std::mutex> lock(deferred_mutex());
        batch.swap(deferred_list());
        deferred_releases_waiting.store(false, std::memory_order_release);
    }
    for (const DeferredRelease& item : batch) item.fn(item.target);
}

}  // namespace veldra
