#pragma once
#include "python/binding.h"

namespace veldra {

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* m_from_stack(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* m_from_stacks(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* m_from_unweighted(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* m_with_stack(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* m_merge(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* m_merge_all(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* m_push(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* m_pop(PyObject*, PyObject*);
PyObject* m_popn(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* m_top(PyObject*, PyObject*);
PyObject* m_tops(PyObject*, PyObject*);
PyObject* m_has_empty_stack(PyObject*, PyObject*);
PyObject* m_retain_top(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* m_retain_empty(PyObject*, PyObject*);
PyObject* m_pop_top(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* m_pop_branches(PyObject*, PyObject*);
PyObject* m_joined_weight(PyObject*, PyObject*);
PyObject* m_empty_weight(PyObject*, PyObject*);
PyObject* m_to_stacks(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* m_is_empty(PyObject*, PyObject*);
PyObject* m_max_depth(PyObject*, PyObject*);
PyObject* m_dump_structure(PyObject*, PyObject*);
PyObject* m_dump_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace veldra
