// An owned Python reference, released when it goes out of scope.
#pragma once
#include <Python.h>

#include <utility>

#include "common/fault.h"

namespace veldra {

class PyRef {
public:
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
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Pauses the cyclic garbage collector while a large result of fresh
// containers is built: they hold no cycles, and collections triggered by
// their allocation would rescan them over and over.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

// Throws when a C-API call that reports failure with -1 failed.
inline void check_status(int status) {
    if (status < 0) throw PythonError{};
}

}  // namespace veldra
