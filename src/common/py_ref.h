// The owning handle for Python objects, and how destructors let go of
// them. Every object the graph or the binding owns is held by a PyRef, a
// StackValue or a Weight (which hold one), so no early return or unwind can
// leak or drop a reference twice.
#pragma once
#include <Python.h>

#include <cstdint>
#include <utility>

#include "common/fault.h"
#include "common/into_python.h"
#include "common/thread_end.h"

namespace veldra {

// The thread's drop list: references that destructors let go of, waiting
// to be dropped where Python code may run.
struct DropList {
    PyObject** at = nullptr;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
};
inline thread_local constinit DropList drop_list{};

inline bool drops_waiting() { return drop_list.size != 0; }
// Drops the references on the list; may run any Python code. Called where a
// method or a deallocation of ours ends; a call made while an outer one is
// draining returns at once and leaves the list to that one.
void run_deferred_drops();
// Drops the last reference to `o`, or puts it on the drop list.
void drop_last(PyObject* o) noexcept;

// Drops a reference from a destructor. Destructors may not run Python code:
// an unwind that ends the thread must not meet a frame that cannot throw,
// and nothing of ours should be half torn down while a finaliser runs. So
// an object this would free (finaliser, weakref callbacks and all) goes to
// the drop list instead. A thread being ended leaks it (see thread_ending).
inline void drop_owned(PyObject* o) {
    if (!o || thread_ending) return;
    if (Py_REFCNT(o) != 1) {
        Py_DECREF(o);  // not the last reference: frees nothing
    } else {
        drop_last(o);
    }
}

// An owned Python reference, released when it goes out of scope.
class PyRef {
public:
    static constexpr bool kRelocatable = true;

    PyRef() = default;
    static PyRef steal(PyObject* p) {
        PyRef r;
        r.p_ = p;
        return r;
    }
    static PyRef borrow(PyObject* p) {
        Py_XINCREF(p);
        return steal(p);
    }
    // Takes a new reference from a C-API call; a null one means the call failed.
    static PyRef check(PyObject* p) {
        if (!p) throw PythonError{};
        return steal(p);
    }
    PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~PyRef() { drop_owned(p_); }

    // Holds `next` instead, dropping the old reference at once: an
    // accumulator replaced many times keeps no garbage waiting. May run
    // Python code.
    void replace(PyRef next) {
        PyObject* old = std::exchange(p_, next.release());
        into_python([old] { Py_XDECREF(old); });
    }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

}  // namespace veldra
