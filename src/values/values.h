// Python objects as the graph sees them: stack values with their cached
// hashes, compared by `values_equal`, and shared weight holders, combined by
// `join_weights`. Both callbacks into Python record their failures in the
// pending-error slot (runtime/pending.h) instead of raising.
#pragma once
#include <Python.h>

#include <cstdint>
#include <utility>

#include "common/py_ref.h"
#include "common/ref.h"

namespace veldra {

// A Python object and its hash, computed once when the object enters.
class StackValue {
public:
    static constexpr bool kRelocatable = true;

    StackValue() = default;
    StackValue(PyRef object, std::int64_t hash) : object_(std::move(object)), hash_(hash) {}

    PyObject* object() const { return object_.get(); }
    std::int64_t hash() const { return hash_; }
    // A new reference to the object.
    PyRef object_ref() const { return PyRef::borrow(object_.get()); }
    // Gives up the object, leaving the value empty.
    PyRef take_object() { return std::move(object_); }

private:
    PyRef object_;
    std::int64_t hash_ = 0;
};

// Identity, else `a == b` followed by a truth test; a failure is recorded
// in the pending-error slot and counts as unequal.
bool values_equal(PyObject* a, PyObject* b);

// Whether `o` is an int, bool, float or str: values of these types that hash
// apart are unequal, and their == runs no Python code that could tell
// whether it was called.
inline bool builtin_scalar(PyObject* o) {
    return PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || PyBool_Check(o) || PyFloat_CheckExact(o);
}

// values_equal, which leaves out == where its answer is known: built-in
// scalars that hash apart.
inline bool values_equal(const StackValue& a, const StackValue& b) {
    if (a.hash() != b.hash() && builtin_scalar(a.object()) && builtin_scalar(b.object())) return false;
    return values_equal(a.object(), b.object());
}

// A shared holder of one weight object (None allowed). Holder identity
// matters to the graph; the object inside is compared by identity only.
class Weight {
public:
    explicit Weight(PyRef object) : object_(std::move(object)) {}
    PyObject* object() const { return object_.get(); }

    RefCount refs;

private:
    PyRef object_;
};
void free_weight(Weight* w);
inline void retain(Weight* w) { w->refs.increment(); }
inline void release(Weight* w) {
    if (w->refs.decrement()) free_weight(w);
}
using WeightRef = Ref<Weight>;

// A new holder of `object`.
WeightRef make_weight(PyRef object);

// weight.join as a new reference; nullptr, with the exception raised, when
// the lookup fails.
PyObject* join_attribute(PyObject* weight);

// left.join(right). The same object (None with None included) yields itself
// without a call; once an error is pending, or when the call fails, yields
// `left`.
PyRef join_weights(PyObject* left, PyObject* right);

// Combines two holders: the left holder itself when both hold the same
// object, else a new holder of the joined object.
WeightRef join_holders(const WeightRef& left, const WeightRef& right);

}  // namespace veldra
