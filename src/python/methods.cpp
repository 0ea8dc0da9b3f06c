// The methods of Veldra. Each one parses and converts its arguments, then
// runs one graph operation under the pending-error protocol. A method's
// name, parameters and docstring stand just above its function.
#include "python/methods.h"

#include "common/into_python.h"
#include "operations/construct.h"
#include "operations/enumerate.h"
#include "operations/pop.h"
#include "operations/tops.h"
#include "operations/union.h"
#include "operations/weights.h"
#include "python/binding.h"
#include "python/dump.h"

namespace veldra {

namespace {

// Weight argument: omitted or None mean None.
PyRef weight_argument(PyObject* obj) { return check_weight(PyRef::borrow(obj ? obj : Py_None)); }

// The argument is borrowed into an owned PyRef before conversion, so to_stack_value can keep it
// without the caller's reference.
StackValue value_argument(PyObject* obj) { return to_stack_value(PyRef::borrow(obj)); }

// A method result must be a new reference, even to the True and False singletons.
PyObject* bool_result(bool b) {
    PyObject* r = b ? Py_True : Py_False;
    Py_INCREF(r);
    return r;
}

// An object that is not iterable yields null from PyObject_GetIter, which check turns into a throw
// with the TypeError pending.
PyRef iterator_of(PyObject* iterable) { return PyRef::check(into_python(PyObject_GetIter, iterable)); }

// The next item, or an empty reference at the end; iteration errors raise.
PyRef next_item(const PyRef& iterator) {
    // PyIter_Next returns null both at exhaustion and on failure; only PyErr_Occurred tells the
    // two apart.
    PyObject* item = into_python(PyIter_Next, iterator.get());
    if (!item && PyErr_Occurred()) throw PythonError{};
    // At exhaustion the returned PyRef is empty, which ends the callers' while loops.
    return PyRef::steal(item);
}


// A class method with one required parameter; ``weight`` may be omitted and then means None.
const Method kFromStack{"from_stack", Receiver::Class, {{"stack", "weight"}, 2, 1},
    "from_stack($cls, stack, weight=None)\n--\n\nConstruct one bottom-to-top stack."};
PyObject* m_from_stack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[2];
        parse_args(kFromStack, args, nargs, kwnames, a);
        // The name "stack" is given for error messages; the iterating constructors pass nullptr
        // because their items have no parameter name.
        Stack stack = stack_values(a[0], "stack");
        PyRef weight = weight_argument(a[1]);
        // The converted stack and weight are moved into the graph operation, so nothing from the
        // arguments is copied twice.
        return wrap_root(run_graph_op([&] { return single_stack(std::move(stack), std::move(weight)); }));
    });
}

const Method kWithStack{"with_stack", Receiver::Instance, {{"stack", "weight"}, 2, 1},
    "with_stack($self, stack, weight=None)\n--\n\n"
    "Return a new value containing the existing alternatives plus ``stack``."};
PyObject* m_with_stack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[2];
        parse_args(kWithStack, args, nargs, kwnames, a);
        // Instance methods run check_thread on self after parsing and before touching the graph.
        check_thread(self);
        Stack stack = stack_values(a[0], "stack");
        PyRef weight = weight_argument(a[1]);
        // The receiver's graph is shared into the merge rather than changed, so self keeps its
        // alternatives and the caller receives a new value.
        return wrap_root(run_graph_op([&] {
            WRef single = single_stack(std::move(stack), std::move(weight));
            return merge_two(shared_root(self), std::move(single)).get();
        }));
    });
}

const Method kFromStacks{"from_stacks", Receiver::Class, {{"entries"}, 1, 1},
    "from_stacks($cls, entries)\n--\n\nConstruct from ``(stack, weight)`` pairs."};
PyObject* m_from_stacks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kFromStacks, args, nargs, kwnames, a);
        PyRef iterator = iterator_of(a[0]);
        Vector<WeightedStack> entries;
        // Each item must be a tuple of exactly two items: for example ``([1, 2], None)`` is
        // accepted, while ``([1, 2],)`` raises ValueError reporting length 1.
        while (PyRef item = next_item(iterator)) {
            // There is one interruption point per item consumed from the iterable.
            interruption_point();
            if (!PyTuple_Check(item.get())) raise_not_instance(item.get(), "tuple");
            Py_ssize_t size = PyTuple_Size(item.get());
            if (size != 2) {
                PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", size);
                throw PythonError{};
            }
            // PyTuple_GetItem returns borrowed references; the tuple, held by item, keeps both
            // items alive while they are converted.
            Stack stack = stack_values(PyTuple_GetItem(item.get(), 0), nullptr);
            PyRef weight = check_weight(PyRef::borrow(PyTuple_GetItem(item.get(), 1)));
            entries.push_back(WeightedStack{std::move(stack), std::move(weight)});
        }
        // The whole iterable is consumed and every item converted before the graph operation
        // starts, so any Python-side error is raised before graph work begins.
        return wrap_root(run_graph_op([&] { return from_weighted_stacks(std::move(entries)).get(); }));
    });
}

const Method kFromUnweighted{"from_unweighted", Receiver::Class, {{"stacks"}, 1, 1},
    "from_unweighted($cls, stacks)\n--\n\n"
    "Construct unweighted stacks, represented by the shared weight ``None``."};
PyObject* m_from_unweighted(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kFromUnweighted, args, nargs, kwnames, a);
        PyRef iterator = iterator_of(a[0]);
        Vector<Stack> stacks;
        while (PyRef item = next_item(iterator)) {
            interruption_point();
            // Each item is converted exactly as in from_stack, with no weight read.
            stacks.push_back(stack_values(item.get(), nullptr));
        }
        return wrap_root(run_graph_op([&] { return from_unweighted_stacks(std::move(stacks)).get(); }));
    });
}

const Method kMerge{"merge", Receiver::Instance, {{"other"}, 1, 1},
    "merge($self, other)\n--\n\nMerge another Veldra into this one."};
PyObject* m_merge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kMerge, args, nargs, kwnames, a);
        check_thread(self);
        // ``other`` is checked to be a Veldra before shared_root reads it as one.
        check_veldra_argument(a[0], "other");
        // Both roots are shared into the merge, so neither operand is changed.
        return wrap_root(run_graph_op([&] { return merge_two(shared_root(self), shared_root(a[0])).get(); }));
    });
}

const Method kMergeAll{"merge_all", Receiver::Class, {{"values"}, 1, 1},
    "merge_all($cls, values)\n--\n\nMerge an iterable of Veldra values."};
// Only Veldra instances are accepted, each checked as it is drawn from the iterable; an empty
// iterable gives merge_many an empty vector.
PyObject* m_merge_all(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kMergeAll, args, nargs, kwnames, a);
        PyRef iterator = iterator_of(a[0]);
        Vector<WRef> roots;
        while (PyRef item = next_item(iterator)) {
            interruption_point();
            if (!is_veldra(item.get())) raise_not_instance(item.get(), "Veldra");
            // Each item is checked against the current thread on its own, since the items are
            // separate values.
            check_thread(item.get());
            roots.push_back(shared_root(item.get()));
        }
        return wrap_root(run_graph_op([&] { return merge_many(std::move(roots)).get(); }));
    });
}

const Method kPush{"push", Receiver::Instance, {{"value"}, 1, 1},
    "push($self, value)\n--\n\nPush ``value`` onto every represented stack."};
PyObject* m_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kPush, args, nargs, kwnames, a);
        check_thread(self);
        StackValue value = value_argument(a[0]);
        // Like the other methods that build a value, push reads self through shared_root, while
        // the read-only queries below use root_of.
        return wrap_root(run_graph_op([&] { return push_node(shared_root(self), std::move(value)); }));
    });
}

const Method kPop{"pop", Receiver::Instance, {},
    "pop($self)\n--\n\nPop one value, discarding empty alternatives."};
// A no-argument method gets only self and an unused second argument, so there is nothing to parse;
// pop behaves as popn with a count of 1.
PyObject* m_pop(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        return wrap_root(run_graph_op([&] { return popn_node(shared_root(self), 1).get(); }));
    });
}

const Method kPopn{"popn", Receiver::Instance, {{"count"}, 1, 1},
    "popn($self, count)\n--\n\nPop ``count`` values, discarding alternatives that underflow."};
PyObject* m_popn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kPopn, args, nargs, kwnames, a);
        check_thread(self);
        // The count is converted before the graph operation, so a bad count raises before any
        // graph work.
        std::uint64_t count = to_count(a[0]);
        return wrap_root(run_graph_op([&] { return popn_node(shared_root(self), count).get(); }));
    });
}

const Method kTop{"top", Receiver::Instance, {},
    "top($self)\n--\n\nReturn the unique non-empty top value.\n\n"
    "Raises ``ValueError`` when the GSS is empty, has multiple possible tops,\n"
    "or also contains an empty-stack alternative."};
PyObject* m_top(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        check_thread(self);
        // A null result covers every case the docstring lists: no alternatives, several distinct
        // tops, or a top beside an empty-stack alternative.
        const StackValue* top = run_graph_op([&] { return top_of(root_of(self)); });
        if (!top) {
            set_error(PyExc_ValueError, "the GSS does not have one exclusive top value");
            throw PythonError{};
        }
        // object_ref gives an owned reference, which is released to the caller.
        return top->object_ref().release();
    });
}

const Method kTops{"tops", Receiver::Instance, {},
    "tops($self)\n--\n\nReturn the distinct non-empty top values."};
PyObject* m_tops(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        // The tops are gathered in the graph operation first and turned into Python objects only
        // afterwards.
        Vector<const StackValue*> tops = run_graph_op([&] { return collect_tops(root_of(self)); });
        PyRef set = PyRef::check(into_python(PySet_New, nullptr));
        for (const StackValue* v : tops) {
            interruption_point();
            // PySet_Add does not steal, so the borrowed object() is enough, and the set holds its
            // own reference.
            check_status(into_python(PySet_Add, set.get(), v->object()));
        }
        return set.release();
    });
}

const Method kHasEmptyStack{"has_empty_stack", Receiver::Instance, {},
    "has_empty_stack($self)\n--\n\nReturn whether an empty-stack alternative is present."};
PyObject* m_has_empty_stack(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        // The query reads the root through root_of and builds no new value.
        return bool_result(has_empty_stack(root_of(self)));
    });
}

const Method kRetainTop{"retain_top", Receiver::Instance, {{"value"}, 1, 1},
    "retain_top($self, value)\n--\n\n"
    "Retain alternatives whose top equals ``value`` without popping it."};
PyObject* m_retain_top(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kRetainTop, args, nargs, kwnames, a);
        check_thread(self);
        StackValue value = value_argument(a[0]);
        return wrap_root(run_graph_op([&] { return retain_top_node(shared_root(self), std::move(value)).get(); }));
    });
}

const Method kRetainEmpty{"retain_empty", Receiver::Instance, {},
    "retain_empty($self)\n--\n\nRetain only empty-stack alternatives."};
PyObject* m_retain_empty(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        // Only the receiver's root is needed, shared into a new value that keeps only the
        // empty-stack alternatives.
        return wrap_root(run_graph_op([&] { return retain_empty_node(shared_root(self)); }));
    });
}

const Method kPopTop{"pop_top", Receiver::Instance, {{"value"}, 1, 1},
    "pop_top($self, value)\n--\n\nRetain alternatives with matching top ``value`` and pop that top."};
PyObject* m_pop_top(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kPopTop, args, nargs, kwnames, a);
        check_thread(self);
        StackValue value = value_argument(a[0]);
        // The value is passed by name rather than moved, unlike push and retain_top.
        return wrap_root(run_graph_op([&] { return pop_top_node(shared_root(self), value).get(); }));
    });
}

const Method kPopBranches{"pop_branches", Receiver::Instance, {},
    "pop_branches($self)\n--\n\nReturn ``(top, remainder)`` pairs for every non-empty top branch."};
PyObject* m_pop_branches(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        // Each branch pairs a top value with the remaining graph under it, as a structured binding
        // unpacks below.
        auto branches = run_graph_op([&] { return pop_branches_of(shared_root(self)).get(); });
        PyRef list = PyRef::check(into_python(PyList_New, 0));
        for (auto& [top, rest] : branches) {
            interruption_point();
            // Each branch's remainder is moved into its own new Veldra.
            PyRef remainder = PyRef::check(wrap_root(std::move(rest)));
            // top->object() is borrowed; PyTuple_Pack adds the tuple's own reference.
            PyRef pair = PyRef::check(into_python(PyTuple_Pack, 2, top->object(), remainder.get()));
            // PyList_Append does not steal, so pair drops its own reference at the end of the
            // iteration.
            check_status(PyList_Append(list.get(), pair.get()));
        }
        return list.release();
    });
}

const Method kJoinedWeight{"joined_weight", Receiver::Instance, {},
    "joined_weight($self)\n--\n\nJoin every represented path weight.\n\n"
    "Raises ``ValueError`` when the GSS is empty. The returned weight may\n"
    "itself be ``None`` for an unweighted Veldra."};
PyObject* m_joined_weight(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        // An empty PyRef means the GSS is empty, while an unweighted value yields a PyRef holding
        // Py_None, which passes the check and is returned as None.
        PyRef weight = run_graph_op([&] { return joined_weight_of(root_of(self)); });
        if (!weight) {
            set_error(PyExc_ValueError, "the GSS is empty");
            throw PythonError{};
        }
        return weight.release();
    });
}

const Method kEmptyWeight{"empty_weight", Receiver::Instance, {},
    "empty_weight($self)\n--\n\nReturn the joined weight of the empty stack.\n\n"
    "Raises ``ValueError`` when no empty-stack alternative exists. The\n"
    "returned weight may itself be ``None`` for an unweighted Veldra."};
PyObject* m_empty_weight(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        // The same split holds here: an empty PyRef means there is no empty-stack alternative, and
        // Py_None is a real weight.
        PyRef weight = run_graph_op([&] { return empty_weight_of(root_of(self)); });
        if (!weight) {
            set_error(PyExc_ValueError, "the GSS has no empty-stack alternative");
            throw PythonError{};
        }
        return weight.release();
    });
}

const Method kToStacks{"to_stacks", Receiver::Instance, {{"max_stacks"}, 1, 0},
    "to_stacks($self, max_stacks=4096)\n--\n\nMaterialize extensional ``(stack, weight)`` pairs.\n\n"
    "Raises ``OverflowError`` instead of silently truncating when more than\n"
    "``max_stacks`` distinct stacks would be materialized."};
PyObject* m_to_stacks(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kToStacks, args, nargs, kwnames, a);
        check_thread(self);
        // An omitted ``max_stacks`` means 4096; a value that to_u64 rejects raises before the
        // graph is read.
        std::uint64_t max_stacks = a[0] ? to_u64(a[0], "max_stacks") : 4096;
        // Overflow is reported before any list is made, so the limit means no partial result is
        // returned.
        Enumeration found = run_graph_op([&] { return enumerate_stacks(root_of(self), max_stacks); });
        if (found.overflow) {
            PyErr_Format(PyExc_OverflowError, "the GSS contains more than %llu distinct stacks; increase max_stacks",
                         static_cast<unsigned long long>(max_stacks));
            throw PythonError{};
        }
        // The collector stays paused while every stack list and pair is allocated, and is restored
        // when the lambda returns.
        GcPause pause;
        // The outer list grows by PyList_Append, while each inner list is made at its final length
        // and filled by index.
        PyRef result = PyRef::check(PyList_New(0));
        for (const EnumeratedStack& s : found.stacks) {
            interruption_point(s.values.size() + 1);
            PyRef values = PyRef::check(PyList_New(static_cast<Py_ssize_t>(s.values.size())));
            for (std::size_t i = 0; i < s.values.size(); ++i) {
                // PyList_SetItem steals, so each value contributes an owned reference from
                // object_ref.
                PyList_SetItem(values.get(), static_cast<Py_ssize_t>(i), s.values[i]->object_ref().release());
            }
            // The weight stays owned by the enumeration; PyTuple_Pack adds the pair's own
            // reference to it.
            PyRef pair = PyRef::check(PyTuple_Pack(2, values.get(), s.weight.get()));
            check_status(PyList_Append(result.get(), pair.get()));
        }
        return result.release();
    });
}

const Method kIsEmpty{"is_empty", Receiver::Instance, {},
    "is_empty($self)\n--\n\nReturn whether no alternatives are represented."};
PyObject* m_is_empty(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        // The root's ``paths`` count is zero exactly when no alternative is represented.
        return bool_result(root_of(self)->paths == 0);
    });
}

const Method kMaxDepth{"max_depth", Receiver::Instance, {},
    "max_depth($self)\n--\n\nReturn the maximum represented stack depth."};
PyObject* m_max_depth(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        // max_depth is read from the root and returned as a Python int; a null from the conversion
        // throws through check.
        return PyRef::check(PyLong_FromUnsignedLongLong(root_of(self)->max_depth)).release();
    });
}

const Method kDumpStructure{"_dump_structure", Receiver::Instance, {},
    "_dump_structure($self)\n--\n\n"
    "Return the internal shared graph as Python dictionaries and lists.\n\n"
    "This private diagnostic method exposes implementation details and may\nchange without notice."};
PyObject* m_dump_structure(PyObject* self, PyObject*) {
    return guarded([&] {
        check_thread(self);
        // dump_structure gives an owned PyRef, released as the result.
        return dump_structure(root_of(self)).release();
    });
}

const Method kDumpJson{"_dump_json", Receiver::Instance, {{"indent"}, 1, 0},
    "_dump_json($self, indent=2)\n--\n\nReturn the internal shared graph as JSON.\n\n"
    "Values that are not directly JSON serializable are represented with\n"
    "``repr``. This private diagnostic format may change without notice."};
PyObject* m_dump_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(kDumpJson, args, nargs, kwnames, a);
        check_thread(self);
        // ``indent`` defaults to 2 when omitted.
        std::uint64_t indent = a[0] ? to_u64(a[0], "indent") : 2;
        return dump_json(root_of(self), indent).release();
    });
}

}  // namespace

// method_entry builds each PyMethodDef from a Method spec and its function; the table is read up
// to the all-null entry at its end.
PyMethodDef veldra_methods[] = {
    method_entry(kFromStack, m_from_stack),
    method_entry(kFromStacks, m_from_stacks),
    method_entry(kFromUnweighted, m_from_unweighted),
    method_entry(kWithStack, m_with_stack),
    method_entry(kMerge, m_merge),
    method_entry(kMergeAll, m_merge_all),
    method_entry(kPush, m_push),
    method_entry(kPop, m_pop),
    method_entry(kPopn, m_popn),
    method_entry(kTop, m_top),
    method_entry(kTops, m_tops),
    method_entry(kHasEmptyStack, m_has_empty_stack),
    method_entry(kRetainTop, m_retain_top),
    method_entry(kRetainEmpty, m_retain_empty),
    method_entry(kPopTop, m_pop_top),
    method_entry(kPopBranches, m_pop_branches),
    method_entry(kJoinedWeight, m_joined_weight),
    method_entry(kEmptyWeight, m_empty_weight),
    method_entry(kToStacks, m_to_stacks),
    method_entry(kIsEmpty, m_is_empty),
    method_entry(kMaxDepth, m_max_depth),
    method_entry(kDumpStructure, m_dump_structure),
    method_entry(kDumpJson, m_dump_json),
    // Veldra[int, Cost] outside string annotations (aliases, casts, hints
    // that typing evaluates): a types.GenericAlias, whose call makes a plain
    // Veldra. The class only, since values have no __getitem__.
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS,
     "__class_getitem__($cls, item, /)\n--\n\n"
     "Return ``Veldra[item]`` as a ``types.GenericAlias``, for annotations evaluated at run time."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace veldra
