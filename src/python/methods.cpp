// The methods of Veldra. Each one parses and converts its arguments, then
// runs one graph operation under the pending-error protocol.
#include "python/methods.h"

#include "operations/construct.h"
#include "operations/merge.h"
#include "operations/stack_ops.h"
#include "python/dump.h"
#include "operations/enumerate.h"

namespace veldra {

namespace {

Stack stack_argument(PyObject* obj, const char* param) {
    Stack stack;
    try {
        stack = sequence_items(obj);
    } catch (const PythonError&) {
        add_parameter_note(param);
        throw;
    }
    hash_items(stack);
    return stack;
}

// A stack inside an iterable argument: converted the same way, without a note.
Stack stack_item(PyObject* obj) {
    Stack stack = sequence_items(obj);
    hash_items(stack);
    return stack;
}

// Weight argument: omitted or None mean None.
PyRef weight_argument(PyObject* obj) { return check_weight(PyRef::borrow(obj ? obj : Py_None)); }

StackValue value_argument(PyObject* obj) { return to_stack_value(PyRef::borrow(obj)); }

PyObject* bool_result(bool b) {
    PyObject* r = b ? Py_True : Py_False;
    Py_INCREF(r);
    return r;
}

PyRef iterator_of(PyObject* iterable) { return PyRef::check(into_python(PyObject_GetIter, iterable)); }

// The next item, or an empty reference at the end; iteration errors raise.
PyRef next_item(const PyRef& iterator) {
    PyObject* item = into_python(PyIter_Next, iterator.get());
    if (!item && PyErr_Occurred()) throw PythonError{};
    return PyRef::steal(item);
}

const Params kFromStack = {"Veldra.from_stack()", {"stack", "weight"}, 2, 1};
const Params kWithStack = {"Veldra.with_stack()", {"stack", "weight"}, 2, 1};
const Params kFromStacks = {"Veldra.from_stacks()", {"entries"}, 1, 1};
const Params kFromUnweighted = {"Veldra.from_unweighted()", {"stacks"}, 1, 1};
const Params kMerge = {"Veldra.merge()", {"other"}, 1, 1};
const Params kMergeAll = {"Veldra.merge_all()", {"values"}, 1, 1};
const Params kPush = {"Veldra.push()", {"value"}, 1, 1};
const Params kPopn = {"Veldra.popn()", {"count"}, 1, 1};
const Params kRetainTop = {"Veldra.retain_top()", {"value"}, 1, 1};
const Params kPopTop = {"Veldra.pop_top()", {"value"}, 1, 1};
const Params kToStacks = {"Veldra.to_stacks()", {"max_stacks"}, 1, 0};
const Params kDumpJson = {"Veldra._dump_json()", {"indent"}, 1, 0};

}  // namespace

PyObject* m_from_stack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[2];
        parse_args(kFromStack, args, nargs, kwnames, a);
        Stack stack = stack_argument(a[0], "stack");
        PyRef weight = weight_argument(a[1]);
        return wrap_root(run_graph_op([&] { return single_stack(std::move(stack), std::move(weight)); }));
    });
}

PyObject* m_with_stack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[2];
        parse_args(kWithStack, args, nargs, kwnames, a);
        check_thread(self);
        Stack stack = stack_argument(a[0], "stack");
        PyRef weight = weight_argument(a[1]);
        return wrap_root(run_graph_op([&] {
            WRef single = single_stack(std::move(stack), std::move(weight));
            return merge_two(shared_root(self), std::move(single)).get();
        }));
    });
}

PyObject* m_from_stacks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kFromStacks, args, nargs, kwnames, a);
        PyRef iterator = iterator_of(a[0]);
        Vector<WeightedStack> entries;
        while (PyRef item = next_item(iterator)) {
            interruption_point();
            if (!PyTuple_Check(item.get())) raise_not_instance(item.get(), "tuple");
            Py_ssize_t size = PyTuple_Size(item.get());
            if (size != 2) {
                PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", size);
                throw PythonError{};
            }
            Stack stack = stack_item(PyTuple_GetItem(item.get(), 0));
            PyRef weight = check_weight(PyRef::borrow(PyTuple_GetItem(item.get(), 1)));
            entries.push_back(WeightedStack{std::move(stack), std::move(weight)});
        }
        return wrap_root(run_graph_op([&] { return from_weighted_stacks(std::move(entries)).get(); }));
    });
}

PyObject* m_from_unweighted(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kFromUnweighted, args, nargs, kwnames, a);
        PyRef iterator = iterator_of(a[0]);
        Vector<Stack> stacks;
        while (PyRef item = next_item(iterator)) {
            interruption_point();
            stacks.push_back(stack_item(item.get()));
        }
        return wrap_root(run_graph_op([&] { return from_unweighted_stacks(std::move(stacks)).get(); }));
    });
}

PyObject* m_merge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kMerge, args, nargs, kwnames, a);
        check_thread(self);
        if (!is_veldra(a[0])) {
            try {
                raise_not_instance(a[0], "Veldra");
            } catch (const PythonError&) {
                add_parameter_note("other");
                throw;
            }
        }
        check_thread(a[0]);
        return wrap_root(run_graph_op([&] { return merge_two(shared_root(self), shared_root(a[0])).get(); }));
    });
}

PyObject* m_merge_all(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kMergeAll, args, nargs, kwnames, a);
        PyRef iterator = iterator_of(a[0]);
        Vector<WRef> roots;
        while (PyRef item = next_item(iterator)) {
            interruption_point();
            if (!is_veldra(item.get())) raise_not_instance(item.get(), "Veldra");
            check_thread(item.get());
            roots.push_back(shared_root(item.get()));
        }
        return wrap_root(run_graph_op([&] { return merge_many(std::move(roots)).get(); }));
    });
}

PyObject* m_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kPush, args, nargs, kwnames, a);
        check_thread(self);
        StackValue value = value_argument(a[0]);
        return wrap_root(run_graph_op([&] { return push_node(shared_root(self), std::move(value)); }));
    });
}

PyObject* m_pop(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        return wrap_root(run_graph_op([&] { return popn_node(shared_root(self), 1).get(); }));
    });
}

PyObject* m_popn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kPopn, args, nargs, kwnames, a);
        check_thread(self);
        std::int64_t count = to_i64(a[0], "count");
        if (count < 0) {
            set_error(PyExc_ValueError, "count must be non-negative");
            throw PythonError{};
        }
        return wrap_root(run_graph_op([&] { return popn_node(shared_root(self), static_cast<std::uint64_t>(count)).get(); }));
    });
}

PyObject* m_top(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        check_thread(self);
        const StackValue* top = run_graph_op([&] { return top_of(root_of(self)); });
        if (!top) {
            set_error(PyExc_ValueError, "the GSS does not have one exclusive top value");
            throw PythonError{};
        }
        return top->object_ref().release();
    });
}

PyObject* m_tops(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        Vector<const StackValue*> tops = run_graph_op([&] { return collect_tops(root_of(self)); });
        PyRef set = PyRef::check(into_python(PySet_New, nullptr));
        for (const StackValue* v : tops) {
            interruption_point();
            check_status(into_python(PySet_Add, set.get(), v->object()));
        }
        return set.release();
    });
}

PyObject* m_has_empty_stack(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        return bool_result(has_empty_stack(root_of(self)));
    });
}

PyObject* m_retain_top(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kRetainTop, args, nargs, kwnames, a);
        check_thread(self);
        StackValue value = value_argument(a[0]);
        return wrap_root(run_graph_op([&] { return retain_top_node(shared_root(self), std::move(value)).get(); }));
    });
}

PyObject* m_retain_empty(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        return wrap_root(run_graph_op([&] { return retain_empty_node(shared_root(self)); }));
    });
}

PyObject* m_pop_top(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kPopTop, args, nargs, kwnames, a);
        check_thread(self);
        StackValue value = value_argument(a[0]);
        return wrap_root(run_graph_op([&] { return pop_top_node(shared_root(self), value).get(); }));
    });
}

PyObject* m_pop_branches(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        auto branches = run_graph_op([&] { return pop_branches_of(shared_root(self)).get(); });
        PyRef list = PyRef::check(into_python(PyList_New, 0));
        for (auto& [top, rest] : branches) {
            interruption_point();
            PyRef remainder = PyRef::check(wrap_root(std::move(rest)));
            PyRef pair = PyRef::check(into_python(PyTuple_Pack, 2, top->object(), remainder.get()));
            check_status(PyList_Append(list.get(), pair.get()));
        }
        return list.release();
    });
}

PyObject* m_joined_weight(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        PyRef weight = run_graph_op([&] { return joined_weight_of(root_of(self)); });
        if (!weight) {
            set_error(PyExc_ValueError, "the GSS is empty");
            throw PythonError{};
        }
        return weight.release();
    });
}

PyObject* m_empty_weight(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        PyRef weight = run_graph_op([&] { return empty_weight_of(root_of(self)); });
        if (!weight) {
            set_error(PyExc_ValueError, "the GSS has no empty-stack alternative");
            throw PythonError{};
        }
        return weight.release();
    });
}

PyObject* m_to_stacks(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kToStacks, args, nargs, kwnames, a);
        check_thread(self);
        std::uint64_t max_stacks = a[0] ? to_u64(a[0], "max_stacks") : 4096;
        Enumeration found = run_graph_op([&] { return enumerate_stacks(root_of(self), max_stacks); });
        if (found.overflow) {
            PyErr_Format(PyExc_OverflowError, "the GSS contains more than %llu distinct stacks; increase max_stacks",
                         static_cast<unsigned long long>(max_stacks));
            throw PythonError{};
        }
        GcPause pause;
        PyRef result = PyRef::check(PyList_New(0));
        for (const EnumeratedStack& s : found.stacks) {
            interruption_point(s.values.size() + 1);
            PyRef values = PyRef::check(PyList_New(static_cast<Py_ssize_t>(s.values.size())));
            for (std::size_t i = 0; i < s.values.size(); ++i) {
                PyList_SetItem(values.get(), static_cast<Py_ssize_t>(i), s.values[i]->object_ref().release());
            }
            PyRef pair = PyRef::check(PyTuple_Pack(2, values.get(), s.weight.get()));
            check_status(PyList_Append(result.get(), pair.get()));
        }
        return result.release();
    });
}

PyObject* m_is_empty(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        return bool_result(root_of(self)->paths == 0);
    });
}

PyObject* m_max_depth(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        return PyRef::check(PyLong_FromUnsignedLongLong(root_of(self)->max_depth)).release();
    });
}

PyObject* m_dump_structure(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        return dump_structure(root_of(self)).release();
    });
}

PyObject* m_dump_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kDumpJson, args, nargs, kwnames, a);
        check_thread(self);
        std::uint64_t indent = a[0] ? to_u64(a[0], "indent") : 2;
        return dump_json(root_of(self), indent).release();
    });
}

}  // namespace veldra
