// The extension module `veldra._native` and the type object of Veldra.
#include <Python.h>

#include <utility>

#include "common/into_python.h"
#include "python/binding.h"
#include "python/functions.h"
#include "python/methods.h"
#include "python/verbatim_messages.h"

namespace veldra {

namespace {

// The first line and the ``--`` line form the text signature that CPython shows for the class.
const char kClassDoc[] =
    "Veldra()\n--\n\n"
    "A persistent collection of weighted stack alternatives.\n\n"
    "Stacks are ordered bottom-to-top. Stack values must be immutable and\n"
    "hashable. Weights may be ``None`` or objects whose ``join(other)`` method is\n"
    "associative, commutative, and idempotent.";

// Any positional argument is rejected with a count, for example ``Veldra(1)`` gives "takes 0
// positional arguments but 1 was given"; among several keywords only the first that PyDict_Next
// yields is named.
PyObject* veldra_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        Py_ssize_t nargs = PyTuple_Size(args);
        if (nargs > 0) {
            PyErr_Format(PyExc_TypeError, "Veldra.__new__() takes 0 positional arguments but %zd %s given", nargs,
                         nargs == 1 ? "was" : "were");
            throw PythonError{};
        }
        if (kwargs && PyDict_Size(kwargs) > 0) {
            PyObject* key;
            PyObject* value;
            Py_ssize_t pos = 0;
            PyDict_Next(kwargs, &pos, &key, &value);
            PyErr_Format(PyExc_TypeError, "Veldra.__new__() got an unexpected keyword argument '%U'", key);
            throw PythonError{};
        }
        (void)type;
        // A new value holds a root from empty_wnode, built by wrap_root like the results of every
        // method.
        return wrap_root(empty_wnode());
    });
}

void veldra_dealloc(PyObject* self) {
    PyVeldra* v = reinterpret_cast<PyVeldra*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (v->root) {
        // The graph is released only on the thread recorded as its owner; deferred drops that are
        // waiting then run on this same thread.
        if (v->owner_thread == current_thread_id()) {
            release(std::exchange(v->root, nullptr));
            if (drops_waiting()) run_deferred_drops();
        } else {
            // The graph belongs to another thread: it is left alive, and said so.
            PyObject *et, *ev, *tb;
            // The pending exception is fetched and later restored, so that reporting the
            // unraisable RuntimeError leaves any exception already pending in the caller
            // unchanged.
            PyErr_Fetch(&et, &ev, &tb);
            set_error(PyExc_RuntimeError, verbatim::kDroppedOnAnotherThread);
            into_python(PyErr_WriteUnraisable, nullptr);
            PyErr_Restore(et, ev, tb);
        }
        v->root = nullptr;
    }
    // The object's memory is freed with block_free, matching its allocation in wrap_root; each
    // instance also holds a reference to its heap type, dropped here.
    block_free(self, sizeof(PyVeldra));  // made by wrap_root
    Py_DECREF(type);
}

PyObject* veldra_repr(PyObject* self) {
    return guarded([&] {
        check_thread(self);
        const WNode* root = root_of(self);
        // The text has the form "Veldra(is_empty=true, max_depth=0)", using the same paths test as
        // is_empty.
        return PyRef::check(PyUnicode_FromFormat("Veldra(is_empty=%s, max_depth=%llu)",
                                                 root->paths == 0 ? "true" : "false",
                                                 static_cast<unsigned long long>(root->max_depth)))
            .release();
    });
}

// nb_bool must return 1, 0 or -1 with an exception set; guarded returns an object, so the truth is
// boxed as a bool inside and unboxed here.
int veldra_bool(PyObject* self) {
    PyObject* result = guarded([&] {
        check_thread(self);
        PyObject* b = root_of(self)->paths != 0 ? Py_True : Py_False;
        Py_INCREF(b);
        return b;
    });
    if (!result) return -1;
    int truth = result == Py_True;
    Py_DECREF(result);
    return truth;
}

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(veldra_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(veldra_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(veldra_repr)},
    {Py_nb_bool, reinterpret_cast<void*>(veldra_bool)},
    {Py_tp_methods, veldra_methods},
    {0, nullptr},
};

// The instance size is that of PyVeldra with no per-item size; without Py_TPFLAGS_BASETYPE in the
// flags, Python code cannot subclass the type.
PyType_Spec kSpec = {
    "veldra._native.Veldra",
    sizeof(PyVeldra),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

// Appends `name` to the module's __all__, creating the list when missing.
void add_to_all(PyObject* module, const char* name) {
    // A missing ``__all__`` makes the lookup fail; that error is cleared and a fresh list is set
    // on the module.
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) raise_panic(verbatim::kAllNotCreated);
    }
    PyRef text = PyRef::check(PyUnicode_FromString(name));
    // An ``__all__`` that is not a list is a panic, just as a failed append is.
    if (!PyList_Check(all.get()) || PyList_Append(all.get(), text.get()) < 0) {
        PyErr_Clear();
        raise_panic(verbatim::kAllNotExtended);
    }
}

// The name is added to ``__all__`` before the object is put on the module.
void add_public(PyObject* module, const char* name, PyObject* value) {
    add_to_all(module, name);
    check_status(PyModule_AddObjectRef(module, name, value));
}

// The exec slot adds the class, the version, the functions and the panic exception, and returns -1
// if any step throws.
int module_exec(PyObject* module) {
    PyObject* ok = guarded([&] {
        if (!PyModule_Check(module)) raise_not_instance(module, "PyModule");
        add_public(module, "Veldra", reinterpret_cast<PyObject*>(veldra_type()));
        PyRef version = PyRef::check(PyUnicode_FromString(VELDRA_VERSION));
        add_public(module, "__version__", version.get());
        // Public through the package, which lists them; __all__ here names
        // the class and the version only.
        check_status(PyModule_AddFunctions(module, veldra_functions));
        // Not public: the package re-exports it so that callers can catch it.
        check_status(PyModule_AddObjectRef(module, "_PanicException", panic_exception_type()));
        // Py_None serves only as the success token, since guarded returns null on failure.
        Py_INCREF(Py_None);
        return Py_None;
    });
    if (!ok) return -1;
    Py_DECREF(ok);
    return 0;
}

PyObject* reuse_freed_blocks(PyObject*, PyObject* enabled) {
    // PyObject_IsTrue returns -1 on error, and that error is passed on as the null result.
    int reuse = PyObject_IsTrue(enabled);
    if (reuse < 0) return nullptr;
    // set_reuse's return value is converted to a bool object as the previous setting.
    return PyBool_FromLong(small_blocks.set_reuse(reuse != 0));
}

PyMethodDef kModuleMethods[] = {
    {"_reuse_freed_blocks", reuse_freed_blocks, METH_O,
     "_reuse_freed_blocks($module, enabled, /)\n--\n\n"
     "Whether small freed blocks are kept for reuse; returns the previous setting. Off, every block comes from\n"
     "the interpreter's allocator, for tests that make allocations fail and for measurements that trace them."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// Multi-phase initialisation with no per-module state: the module holds only kModuleMethods, and
// the exec slot adds the rest.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, kModuleMethods, kModuleSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyTypeObject* veldra_type() {
    static PyTypeObject* type = nullptr;
    // The type is created on the first call and cached in the static; a failure clears the Python
    // error and raises a panic instead.
    if (!type) {
        type = reinterpret_cast<PyTypeObject*>(into_python(PyType_FromSpec, &kSpec));
        if (!type) {
            PyErr_Clear();
            raise_panic(verbatim::kTypeNotCreated);
        }
    }
    return type;
}

}  // namespace veldra

// PyModuleDef_Init returns the definition itself, and the interpreter then runs the exec slot.
PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&veldra::kModule); }
