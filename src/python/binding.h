// The conventions every method of the class follows: argument parsing,
// thread confinement, conversions, the pending-error protocol and the
// wrapping of results.
#pragma once
#include <Python.h>

#include <cstdint>
#include <new>

#include "common/alloc.h"
#include "common/fault.h"
#include "nodes/node.h"
#include "python/c_api.h"
#include "runtime/pending.h"
#include "values/values.h"

namespace veldra {

struct PyVeldra {
    PyObject_HEAD
    WNode* root;  // owned
    std::uint64_t owner_thread;
};

// A process-unique number for the calling thread, from 1 up.
std::uint64_t current_thread_id();

// The class, created on first use (module.cpp, with the module itself).
PyTypeObject* veldra_type();
PyObject* panic_exception_type();
bool is_veldra(PyObject* o);

// A new Veldra owned by the calling thread.
PyObject* wrap_root(WRef root);

// Raises PanicException when `v` belongs to another thread.
void check_thread(PyObject* v);
// An argument that must be a Veldra of the calling thread: TypeError "'<type
// name>' object is not an instance of 'Veldra'", noted "while processing
// '<param>'", or PanicException.
void check_veldra_argument(PyObject* obj, const char* param);
inline WNode* root_of(PyObject* v) { return reinterpret_cast<PyVeldra*>(v)->root; }
inline WRef shared_root(PyObject* v) { return WRef::share(root_of(v)); }

// Runs a method body with a pending-error slot of its own: C++ failures
// become Python exceptions here, and no C++ exception crosses into the
// interpreter. Only the unwind that ends the thread passes through.
template <class Body>
PyObject* guarded(Body&& body);

// Runs one graph operation inside a method: clears the pending-error slot,
// runs `op`, then raises whatever a callback recorded (discarding the
// result). An operation that throws (interrupted, out of memory, ...) raises
// its own exception; what the callbacks recorded is dropped when the call's
// PendingErrorScope ends.
template <class Op>
auto run_graph_op(Op&& op) {
    clear_pending_error();
    auto result = op();
    if (raise_pending_error()) throw PythonError{};
    return result;
}

// Whether a method is called on the class or on a value, or is a function
// of the module.
enum class Receiver { Class, Instance, Module };

// What the interpreter and the argument parser know of one method, declared
// beside its function.
struct Method {
    struct Params {
        const char* names[3];
        int count;
        int required;
    };
    const char* name;
    Receiver receiver;
    Params params;    // none for a method without arguments
    const char* doc;  // the text signature, then the docstring
};

// The table entry of a method: METH_FASTCALL | METH_KEYWORDS for one with
// parameters, METH_NOARGS without, METH_CLASS when called on the class.
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using NoArgFunction = PyObject* (*)(PyObject*, PyObject*);
PyMethodDef method_entry(const Method& m, FastFunction f);
PyMethodDef method_entry(const Method& m, NoArgFunction f);

// Fills `out` (borrowed references, nullptr for omitted optional ones) from
// the arguments of a call to `method`. Calls with positional arguments alone
// are read here; the rest, and every error, by parse_keyword_args.
void parse_keyword_args(const Method& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject** out);
inline void parse_args(const Method& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject** out) {
    const Method::Params& params = method.params;
    if (kwnames || nargs < params.required || nargs > params.count) {
        return parse_keyword_args(method, args, nargs, kwnames, out);
    }
    for (int i = 0; i < params.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
}

// Adds "while processing '<name>'" to the exception being raised.
void add_parameter_note(const char* name);

// A stack given to the module: the items of a sequence, bottom first, each
// hashed. All items are read before any is hashed (a hash may run Python
// code that changes the sequence), except that a plain list or tuple of
// built-in scalars is read and hashed in one go. A failure to read the
// sequence gets the note "while processing '<param>'" when `param` is given;
// a value that cannot be hashed raises TypeError "stack values must be
// hashable".
Vector<StackValue> stack_values(PyObject* obj, const char* param);
// Hashes `object`: TypeError "stack values must be hashable" when hashing fails.
StackValue to_stack_value(PyRef object);
// Accepts None or an object with a `join` attribute; raises TypeError
// otherwise.
PyRef check_weight(PyRef object);
std::uint64_t to_u64(PyObject* obj, const char* param);
// A count of values to pop, given as `count`: any integer that fits in 64
// bits signed; ValueError "count must be non-negative" below zero.
std::uint64_t to_count(PyObject* obj);
// TypeError "'<type name>' object is not an instance of '<expected>'".
[[noreturn]] void raise_not_instance(PyObject* obj, const char* expected);

[[noreturn]] void raise_panic(const char* message);
// Writes the fault to standard error and raises it as PanicException.
void report_internal_fault(const char* message);

}  // namespace veldra

#include "python/binding_inl.h"
