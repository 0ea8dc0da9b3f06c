// The module-level functions. Each one parses its arguments like a method
// (binding.h) and runs one graph operation under the pending-error protocol.
#include "python/functions.h"

#include "operations/pop_paths.h"
#include "python/binding.h"

namespace veldra {

namespace {

// The spec names three parameters of which the first two are required, so ``max_paths`` alone may
// be omitted. The docstring opens with a signature line and a ``--`` line, the form CPython reads
// as the text signature.
const Method kPopPaths{"pop_paths", Receiver::Module, {{"value", "count", "max_paths"}, 3, 2},
    "pop_paths(value, count, max_paths=4096)\n--\n\n"
    "Return ``(popped, remainder)`` for every distinct sequence of ``count`` top values.\n\n"
    "``popped`` is the sequence as a tuple, bottom first; ``remainder`` holds the\n"
    "stacks that have it on top, with it popped. Stacks shorter than ``count``\n"
    "are left out. Raises ``OverflowError`` when there are more than\n"
    "``max_paths`` sequences."};
// Every failure below first leaves a Python exception pending and then throws PythonError, so
// guarded only has to unwind the C++ frames.
PyObject* f_pop_paths(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[3];
        parse_args(kPopPaths, args, nargs, kwnames, a);
        PyObject* value = a[0];
        check_veldra_argument(value, "value");
        std::uint64_t count = to_count(a[1]);
        // An omitted optional argument leaves its slot null, which selects the default of 4096
        // that the docstring shows.
        std::uint64_t max_paths = a[2] ? to_u64(a[2], "max_paths") : 4096;
        // The overflow flag is tested before any Python object is made, so a rejected walk
        // allocates nothing on the Python side.
        PoppedPaths found = run_graph_op([&] { return pop_paths_of(shared_root(value), count, max_paths); });
        if (found.overflow) {
            PyErr_Format(PyExc_OverflowError,
                         "the GSS has more than %llu distinct sequences of %llu top values; increase max_paths",
                         static_cast<unsigned long long>(max_paths), static_cast<unsigned long long>(count));
            throw PythonError{};
        }
        // The collector stays paused until the lambda returns, for the whole result including
        // every popped tuple.
        GcPause pause;
        // The list is created at its final length and filled by index; PyList_SetItem steals the
        // reference it is given, hence the release of each pair.
        PyRef result = PyRef::check(PyList_New(static_cast<Py_ssize_t>(found.paths.size())));
        for (std::size_t i = 0; i < found.paths.size(); ++i) {
            PoppedPath& path = found.paths[i];
            // The interruption point is charged the tuple's length plus one, for the tuple's items
            // and the pair.
            interruption_point(path.values.size() + 1);
            PyRef popped = PyRef::check(PyTuple_New(static_cast<Py_ssize_t>(path.values.size())));
            for (std::size_t k = 0; k < path.values.size(); ++k) {
                // PyTuple_SetItem steals a reference, so each value hands over an owned one from
                // object_ref rather than a borrowed pointer.
                PyTuple_SetItem(popped.get(), static_cast<Py_ssize_t>(k), path.values[k]->object_ref().release());
            }
            // The remainder graph is moved out of the path into its wrapper, leaving
            // found.paths[i].rest empty.
            PyRef remainder = PyRef::check(wrap_root(std::move(path.rest)));
            // PyTuple_Pack takes its own references, so popped and remainder still drop theirs
            // when the iteration ends.
            PyRef pair = PyRef::check(PyTuple_Pack(2, popped.get(), remainder.get()));
            PyList_SetItem(result.get(), static_cast<Py_ssize_t>(i), pair.release());
        }
        return result.release();
    });
}

}  // namespace

// CPython stops reading the table at the all-null entry.
PyMethodDef veldra_functions[] = {
    method_entry(kPopPaths, f_pop_paths),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace veldra
