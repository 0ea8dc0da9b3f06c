/*
 * Runs the Python calls the graph needs: equality of stack values, joining of weights, and
 * creation and freeing of weight holders. Each call into Python runs inside into_python. A failure
 * is stored with record_pending_error, and the caller gets a fallback answer instead of an
 * exception: unequal, or the left weight.
 */
#include "values/values.h"

#include <utility>

#include "common/alloc.h"
#include "common/fault.h"
#include "common/into_python.h"
#include "runtime/pending.h"

namespace veldra {

bool values_equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
    int truth = into_python([&] {
        PyRef result = PyRef::steal(PyObject_RichCompare(a, b, Py_EQ));
        return result ? PyObject_IsTrue(result.get()) : -1;
    });
    if (truth < 0) {
        record_pending_error();
        return false;
    }
    return truth == 1;
}

void free_weight(Weight* w) {
    // A holder released while thread_ending is set is not destroyed.
    if (!thread_ending) destroy(w);
}

WeightRef make_weight(PyRef object) { return WeightRef::adopt(create<Weight>(std::move(object))); }

PyObject* join_attribute(PyObject* weight) {
    // The name is made once: a name made anew for every lookup would also
    // fill the interpreter's attribute cache with copies of it.
    static PyObject* name = nullptr;
    // A failed intern leaves name null. That call returns nullptr, and the next call tries again.
    if (!name) name = PyUnicode_InternFromString("join");
    return name ? PyObject_GetAttr(weight, name) : nullptr;
}

PyRef join_weights(PyObject* left, PyObject* right) {
    // Once an error is pending, no more Python code runs here, and left comes back as a new
    // reference.
    if (left == right || pending_error_set()) return PyRef::borrow(left);
    PyRef joined = into_python([&] {
        PyRef join = PyRef::steal(join_attribute(left));
        return PyRef::steal(join ? PyObject_CallFunctionObjArgs(join.get(), right, nullptr) : nullptr);
    });
    if (!joined) {
        record_pending_error();
        return PyRef::borrow(left);
    }
    return joined;
}

WeightRef join_holders(const WeightRef& left, const WeightRef& right) {
    // A shared holder, or two holders of one object, need no join and no new holder.
    if (left == right || left->object() == right->object()) return left;
    return make_weight(join_weights(left->object(), right->object()));
}

}  // namespace veldra
