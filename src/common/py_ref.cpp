#include "common/py_ref.h"

#include <cstdlib>

namespace veldra {

namespace {

constexpr std::uint32_t kKeptCapacity = 256;  // a larger list is given back once empty

// Gives the thread's list back when the thread ends.
struct DropListOwner {
    ~DropListOwner() {
        std::free(drop_list.at);  // what is still listed (a thread being ended) is leaked
        drop_list = DropList{};
    }
};

}  // namespace

void drop_last(PyObject* o) noexcept {
    // Exact ints and strings are freed without running any Python code.
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyLong_Type || type == &PyUnicode_Type) {
        Py_DECREF(o);
        return;
    }
    DropList& list = drop_list;
    if (list.size == list.capacity) {
        thread_local DropListOwner owner;  // from the first growth on
        (void)owner;
        std::uint32_t capacity = list.capacity ? list.capacity * 2 : 64;
        void* grown = capacity > list.capacity ? std::realloc(list.at, capacity * sizeof(PyObject*)) : nullptr;
        if (!grown) {
            Py_DECREF(o);  // no room to wait: dropped at once
            return;
        }
        list.at = static_cast<PyObject**>(grown);
        list.capacity = capacity;
    }
    list.at[list.size++] = o;
}

void run_deferred_drops() {
    // A finaliser run here may call back in, and defer and drop more: the
    // list is read from its end until it is empty. Only the outermost drain
    // runs: a drop below it (a value whose stack values hold values, and so
    // on, a million levels down) only lists what it frees, so the native
    // stack stays one level deep however long the chain.
    thread_local constinit bool draining = false;
    if (draining) return;
    struct Draining {
        Draining() { draining = true; }
        ~Draining() { draining = false; }
    } scope;
    DropList& list = drop_list;
    while (list.size != 0) {
        PyObject* o = list.at[--list.size];
        into_python([o] { Py_DECREF(o); });
    }
    if (list.capacity > kKeptCapacity) {
        std::free(list.at);
        list = DropList{};
    }
}

}  // namespace veldra
