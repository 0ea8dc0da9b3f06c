// Helpers of the binding over the C API: pausing the collector, raising
// with a message, checking a status.
#pragma once
#include <Python.h>

#include "common/fault.h"
#include "common/py_ref.h"
#include "common/thread_end.h"

namespace veldra {

// Pauses the cyclic garbage collector while a large result of fresh
// containers is built: they hold no cycles, and collections triggered by
// their allocation would rescan them over and over.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_ && !thread_ending) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

// Sets `type` with `message` as the raised exception. When the message
// itself cannot be made, the MemoryError of that failure stays raised
// (PyErr_SetString would raise `type` without a message instead).
inline void set_error(PyObject* type, const char* message) {
    PyRef text = PyRef::steal(PyUnicode_FromString(message));
    if (text) PyErr_SetObject(type, text.get());
}

// Throws when a C-API call that reports failure with -1 failed.
inline void check_status(int status) {
    if (status < 0) throw PythonError{};
}

}  // namespace veldra
