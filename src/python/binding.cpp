#include "python/binding.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "common/into_python.h"
#include "python/verbatim_messages.h"

namespace veldra {

std::uint64_t current_thread_id() {
    static std::atomic<std::uint64_t> next{1};
    thread_local std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

PyObject* panic_exception_type() {
    static PyObject* type = nullptr;
    if (!type) {
        type = into_python(PyErr_NewExceptionWithDoc, "veldra._native.PanicException",
                           "An internal fault of veldra, or a value used on a thread that does not own it.",
                           PyExc_BaseException, nullptr);
        if (!type) throw PythonError{};
    }
    return type;
}

void raise_panic(const char* message) {
    set_error(panic_exception_type(), message);
    throw PythonError{};
}

void report_internal_fault(const char* message) {
    clear_pending_error();
    into_python(PySys_WriteStderr, "veldra: internal fault: %.900s\n", message);
    try {
        raise_panic(message);
    } catch (const PythonError&) {
    } catch (...) {
        if (handling_thread_end()) {
            thread_ending = true;
            throw;
        }
        PyErr_NoMemory();
    }
}

void check_thread(PyObject* v) {
    std::uint64_t caller = current_thread_id();
    std::uint64_t owner = reinterpret_cast<PyVeldra*>(v)->owner_thread;
    if (caller == owner) return;
    char message[192];  // made without allocating: this may be the way out of a failed allocation
    std::snprintf(message, sizeof message, verbatim::kUsedOnAnotherThread, static_cast<unsigned long long>(caller),
                  static_cast<unsigned long long>(owner));
    raise_panic(message);
}

bool is_veldra(PyObject* o) { return Py_TYPE(o) == veldra_type(); }

void check_veldra_argument(PyObject* obj, const char* param) {
    if (!is_veldra(obj)) {
        try {
            raise_not_instance(obj, "Veldra");
        } catch (const PythonError&) {
            add_parameter_note(param);
            throw;
        }
    }
    check_thread(obj);
}

PyObject* wrap_root(WRef root) {
    PyTypeObject* type = veldra_type();
    // Not a container type: no zeroing or collector bookkeeping is needed.
    // The block comes from the module's own allocation, like a node's, and
    // goes back there (veldra_dealloc).
    PyObject* obj = static_cast<PyObject*>(block_alloc(sizeof(PyVeldra)));
    PyObject_Init(obj, type);
    PyVeldra* v = reinterpret_cast<PyVeldra*>(obj);
    v->root = root.detach();
    v->owner_thread = current_thread_id();
    return obj;
}

namespace {

int receiver_flag(const Method& m) { return m.receiver == Receiver::Class ? METH_CLASS : 0; }

// How an error message names the callable: `Veldra.merge()`, `pop_paths()`.
const char* qualifier(const Method& method) { return method.receiver == Receiver::Module ? "" : "Veldra."; }

}  // namespace

PyMethodDef method_entry(const Method& m, FastFunction f) {
    return {m.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
            METH_FASTCALL | METH_KEYWORDS | receiver_flag(m), m.doc};
}
PyMethodDef method_entry(const Method& m, NoArgFunction f) {
    return {m.name, f, METH_NOARGS | receiver_flag(m), m.doc};
}

void parse_keyword_args(const Method& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject** out) {
    const Method::Params& params = method.params;
    if (nargs > params.count) {
        const char* verb = nargs == 1 ? "was" : "were";
        if (params.required == params.count) {
            PyErr_Format(PyExc_TypeError, "%s%s() takes %d positional arguments but %zd %s given",
                         qualifier(method), method.name, params.count, nargs, verb);
        } else {
            PyErr_Format(PyExc_TypeError, "%s%s() takes from %d to %d positional arguments but %zd %s given",
                         qualifier(method), method.name, params.required, params.count, nargs, verb);
        }
        throw PythonError{};
    }
    for (int i = 0; i < params.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GetItem(kwnames, k);
        int at = -1;
        for (int i = 0; i < params.count && at < 0; ++i) {
            if (PyUnicode_CompareWithASCIIString(name, params.names[i]) == 0) at = i;
        }
        if (at < 0) {
            PyErr_Format(PyExc_TypeError, "%s%s() got an unexpected keyword argument '%U'", qualifier(method),
                         method.name, name);
            throw PythonError{};
        }
        if (out[at]) {
            PyErr_Format(PyExc_TypeError, "%s%s() got multiple values for argument '%s'", qualifier(method),
                         method.name, params.names[at]);
            throw PythonError{};
        }
        out[at] = args[nargs + k];
    }
    for (int i = 0; i < params.required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s%s() missing 1 required positional argument: '%s'",
                         qualifier(method), method.name, params.names[i]);
            throw PythonError{};
        }
    }
}

void add_parameter_note(const char* name) {
    char note[96];
    std::snprintf(note, sizeof note, "while processing '%s'", name);
    into_python([&] {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value) {
            if (!PyRef::steal(PyObject_CallMethod(value, "add_note", "s", note))) {
                PyErr_Clear();  // no exception notes on this interpreter
            }
        }
        PyErr_Restore(type, value, traceback);
    });
}

namespace {

PyRef type_name(PyObject* obj) {
    return PyRef::check(into_python(PyObject_GetAttrString, reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
}

}  // namespace

void raise_not_instance(PyObject* obj, const char* expected) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    } else {
        PyRef name = type_name(obj);
        PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
    }
    throw PythonError{};
}

namespace {
constexpr std::size_t kMaxLengthHint = 1 << 16;
}  // namespace

namespace {

// The items of a sequence, in order. Items of a plain list or tuple of
// built-in scalars come hashed, and then `hashed` is set. (Once another item
// shows up, the items are hashed again later, all in order.)
Vector<StackValue> sequence_items(PyObject* obj, bool& hashed) {
    hashed = false;
    if (PyUnicode_Check(obj)) {
        set_error(PyExc_TypeError, verbatim::kStrGivenAsStack);
        throw PythonError{};
    }
    if (!PySequence_Check(obj)) raise_not_instance(obj, "Sequence");
    Vector<StackValue> items;
    // Plain lists and tuples are read by index: the same items, in the same
    // order, as iterating them. The read is a snapshot: it runs no Python
    // code (hashing a built-in scalar runs none either), so no signal
    // handler, finaliser or other thread can change a list half-read. It
    // polls for no signal for that reason; copying references is quick.
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        bool list = PyList_CheckExact(obj);
        auto item = [&](Py_ssize_t i) { return list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i); };
        Py_ssize_t size = list ? PyList_Size(obj) : PyTuple_Size(obj);
        items.reserve(static_cast<std::size_t>(size));
        hashed = true;  // until an item that is no built-in scalar
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* o = item(i);
            hashed = hashed && builtin_scalar(o);
            items.emplace_back(PyRef::borrow(o), hashed ? static_cast<std::int64_t>(PyObject_Hash(o)) : 0);
        }
        return items;
    }
    // The length is only a hint for room: a failing or absurd one is not an error.
    Py_ssize_t size = into_python(PySequence_Size, obj);
    if (size < 0) {
        into_python(PyErr_Clear);
    } else {
        items.reserve(std::min<std::size_t>(static_cast<std::size_t>(size), kMaxLengthHint));
    }
    PyRef iter = PyRef::check(into_python(PyObject_GetIter, obj));
    while (PyObject* item = into_python(PyIter_Next, iter.get())) {
        items.emplace_back(PyRef::steal(item), 0);
        interruption_point();
    }
    if (PyErr_Occurred()) throw PythonError{};
    return items;
}

}  // namespace

Vector<StackValue> stack_values(PyObject* obj, const char* param) {
    bool hashed = false;
    Vector<StackValue> items;
    try {
        items = sequence_items(obj, hashed);
    } catch (const PythonError&) {
        if (param) add_parameter_note(param);
        throw;
    }
    if (hashed) return items;
    for (StackValue& item : items) {
        interruption_point();
        item = to_stack_value(item.take_object());
    }
    return items;
}

StackValue to_stack_value(PyRef object) {
    Py_hash_t hash = into_python(PyObject_Hash, object.get());
    if (hash == -1 && PyErr_Occurred()) {
        // An ordinary hash failure is dropped; callers see one fixed
        // message. An interrupt (anything that is no Exception) or running
        // out of memory says nothing about the value: it goes on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
            throw PythonError{};
        }
        PyErr_Clear();
        set_error(PyExc_TypeError, "stack values must be hashable");
        throw PythonError{};
    }
    return StackValue(std::move(object), static_cast<std::int64_t>(hash));
}

PyRef check_weight(PyRef object) {
    if (object.get() == Py_None) return object;
    bool joins = into_python([&] {
        if (PyRef::steal(join_attribute(object.get()))) return true;
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            set_error(PyExc_TypeError, "weights must be None or provide join(other)");
        }
        return false;
    });
    if (!joins) throw PythonError{};
    return object;
}

std::uint64_t to_u64(PyObject* obj, const char* param) {
    unsigned long long value = into_python([&] {
        PyRef index = PyRef::steal(PyNumber_Index(obj));
        return index ? PyLong_AsUnsignedLongLong(index.get()) : static_cast<unsigned long long>(-1);
    });
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        add_parameter_note(param);
        throw PythonError{};
    }
    return value;
}

std::uint64_t to_count(PyObject* obj) {
    long long value = into_python([&] {
        PyRef index = PyRef::steal(PyNumber_Index(obj));
        return index ? PyLong_AsLongLong(index.get()) : -1LL;
    });
    if (value == -1 && PyErr_Occurred()) {
        add_parameter_note("count");
        throw PythonError{};
    }
    if (value < 0) {
        set_error(PyExc_ValueError, "count must be non-negative");
        throw PythonError{};
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace veldra
