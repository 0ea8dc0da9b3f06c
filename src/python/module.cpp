// The extension module `veldra._native` and the type object of Veldra.
#include <Python.h>

#include <utility>

#include "python/binding.h"
#include "python/methods.h"

namespace veldra {

namespace {

const char kClassDoc[] =
    "Veldra()\n--\n\n"
    "A persistent collection of weighted stack alternatives.\n\n"
    "Stacks are ordered bottom-to-top. Stack values must be immutable and\n"
    "hashable. Weights may be ``None`` or objects whose ``join(other)`` method is\n"
    "associative, commutative, and idempotent.";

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
        return wrap_root(empty_wnode());
    });
}

void veldra_dealloc(PyObject* self) {
    PyVeldra* v = reinterpret_cast<PyVeldra*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (v->root) {
        if (v->owner_thread == current_thread_id()) {
            release(std::exchange(v->root, nullptr));
            if (drops_waiting()) run_deferred_drops();
        } else {
            // The graph belongs to another thread: it is left alive, and said so.
            PyObject *et, *ev, *tb;
            PyErr_Fetch(&et, &ev, &tb);
            set_error(PyExc_RuntimeError,
                            "veldra::python::PyVeldra is unsendable, but is being dropped on another thread");
            into_python(PyErr_WriteUnraisable, nullptr);
            PyErr_Restore(et, ev, tb);
        }
        v->root = nullptr;
    }
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyObject* veldra_repr(PyObject* self) {
    return guarded([&] {
        check_thread(self);
        const WNode* root = root_of(self);
        return PyRef::check(PyUnicode_FromFormat("Veldra(is_empty=%s, max_depth=%llu)",
                                                 root->paths == 0 ? "true" : "false",
                                                 static_cast<unsigned long long>(root->max_depth)))
            .release();
    });
}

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

#define FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
constexpr int kClass = METH_FASTCALL | METH_KEYWORDS | METH_CLASS;
constexpr int kInstance = METH_FASTCALL | METH_KEYWORDS;
constexpr int kNoArg = METH_NOARGS;

PyMethodDef kMethods[] = {
    {"from_stack", FAST(m_from_stack), kClass,
     "from_stack($cls, stack, weight=None)\n--\n\nConstruct one bottom-to-top stack."},
    {"from_stacks", FAST(m_from_stacks), kClass,
     "from_stacks($cls, entries)\n--\n\nConstruct from ``(stack, weight)`` pairs."},
    {"from_unweighted", FAST(m_from_unweighted), kClass,
     "from_unweighted($cls, stacks)\n--\n\nConstruct unweighted stacks, represented by the shared weight ``None``."},
    {"with_stack", FAST(m_with_stack), kInstance,
     "with_stack($self, stack, weight=None)\n--\n\nReturn a new value containing the existing alternatives plus "
     "``stack``."},
    {"merge", FAST(m_merge), kInstance, "merge($self, other)\n--\n\nMerge another Veldra into this one."},
    {"merge_all", FAST(m_merge_all), kClass, "merge_all($cls, values)\n--\n\nMerge an iterable of Veldra values."},
    {"push", FAST(m_push), kInstance, "push($self, value)\n--\n\nPush ``value`` onto every represented stack."},
    {"pop", m_pop, kNoArg, "pop($self)\n--\n\nPop one value, discarding empty alternatives."},
    {"popn", FAST(m_popn), kInstance,
     "popn($self, count)\n--\n\nPop ``count`` values, discarding alternatives that underflow."},
    {"top", m_top, kNoArg,
     "top($self)\n--\n\nReturn the unique non-empty top value.\n\nRaises ``ValueError`` when the GSS is empty, has "
     "multiple possible tops,\nor also contains an empty-stack alternative."},
    {"tops", m_tops, kNoArg, "tops($self)\n--\n\nReturn the distinct non-empty top values."},
    {"has_empty_stack", m_has_empty_stack, kNoArg,
     "has_empty_stack($self)\n--\n\nReturn whether an empty-stack alternative is present."},
    {"retain_top", FAST(m_retain_top), kInstance,
     "retain_top($self, value)\n--\n\nRetain alternatives whose top equals ``value`` without popping it."},
    {"retain_empty", m_retain_empty, kNoArg, "retain_empty($self)\n--\n\nRetain only empty-stack alternatives."},
    {"pop_top", FAST(m_pop_top), kInstance,
     "pop_top($self, value)\n--\n\nRetain alternatives with matching top ``value`` and pop that top."},
    {"pop_branches", m_pop_branches, kNoArg,
     "pop_branches($self)\n--\n\nReturn ``(top, remainder)`` pairs for every non-empty top branch."},
    {"joined_weight", m_joined_weight, kNoArg,
     "joined_weight($self)\n--\n\nJoin every represented path weight.\n\nRaises ``ValueError`` when the GSS is "
     "empty. The returned weight may\nitself be ``None`` for an unweighted Veldra."},
    {"empty_weight", m_empty_weight, kNoArg,
     "empty_weight($self)\n--\n\nReturn the joined weight of the empty stack.\n\nRaises ``ValueError`` when no "
     "empty-stack alternative exists. The\nreturned weight may itself be ``None`` for an unweighted Veldra."},
    {"to_stacks", FAST(m_to_stacks), kInstance,
     "to_stacks($self, max_stacks=4096)\n--\n\nMaterialize extensional ``(stack, weight)`` pairs.\n\nRaises "
     "``OverflowError`` instead of silently truncating when more than\n``max_stacks`` distinct stacks would be "
     "materialized."},
    {"is_empty", m_is_empty, kNoArg, "is_empty($self)\n--\n\nReturn whether no alternatives are represented."},
    {"max_depth", m_max_depth, kNoArg, "max_depth($self)\n--\n\nReturn the maximum represented stack depth."},
    {"_dump_structure", m_dump_structure, kNoArg,
     "_dump_structure($self)\n--\n\nReturn the internal shared graph as Python dictionaries and lists.\n\nThis "
     "private diagnostic method exposes implementation details and may\nchange without notice."},
    {"_dump_json", FAST(m_dump_json), kInstance,
     "_dump_json($self, indent=2)\n--\n\nReturn the internal shared graph as JSON.\n\nValues that are not directly "
     "JSON serializable are represented with\n``repr``. This private diagnostic format may change without notice."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(veldra_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(veldra_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(veldra_repr)},
    {Py_nb_bool, reinterpret_cast<void*>(veldra_bool)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "veldra._native.Veldra",
    sizeof(PyVeldra),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

// Appends `name` to the module's __all__, creating the list when missing.
void add_to_all(PyObject* module, const char* name) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        PyErr_Clear();
        all = PyList_New(0);
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            raise_panic("failed to create __all__");
        }
    }
    PyRef holder = PyRef::steal(all);
    PyRef text = PyRef::check(PyUnicode_FromString(name));
    if (!PyList_Check(all) || PyList_Append(all, text.get()) < 0) {
        PyErr_Clear();
        raise_panic("could not append __name__ to __all__");
    }
}

void add_public(PyObject* module, const char* name, PyObject* value) {
    add_to_all(module, name);
    check_status(PyModule_AddObjectRef(module, name, value));
}

int module_exec(PyObject* module) {
    PyObject* ok = guarded([&] {
        if (!PyModule_Check(module)) raise_not_instance(module, "PyModule");
        add_public(module, "Veldra", reinterpret_cast<PyObject*>(veldra_type()));
        PyRef version = PyRef::check(PyUnicode_FromString("0.2.2"));
        add_public(module, "__version__", version.get());
        // Not public: the package re-exports it so that callers can catch it.
        check_status(PyModule_AddObjectRef(module, "_PanicException", panic_exception_type()));
        Py_INCREF(Py_None);
        return Py_None;
    });
    if (!ok) return -1;
    Py_DECREF(ok);
    return 0;
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, kModuleSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyTypeObject* veldra_type() {
    static PyTypeObject* type = nullptr;
    if (!type) {
        type = reinterpret_cast<PyTypeObject*>(into_python(PyType_FromSpec, &kSpec));
        if (!type) {
            PyErr_Clear();
            raise_panic("failed to create type object for `Veldra`");
        }
    }
    return type;
}

}  // namespace veldra

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&veldra::kModule); }
