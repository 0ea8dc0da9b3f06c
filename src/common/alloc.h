// Small-block allocation for nodes, value vectors and weight holders.
// Uses the interpreter's small-object allocator (fast, and visible to
// tracemalloc); callers hold the interpreter lock.
#pragma once
#include <Python.h>
#include <new>
#include <utility>

#include "common/thread_end.h"

namespace veldra {

inline void* block_alloc(std::size_t size) {
    void* p = PyMem_Malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

// A thread being ended does not hold the lock the allocator needs: it leaks.
inline void block_free(void* p) {
    if (!thread_ending) PyMem_Free(p);
}

template <class T, class... Args>
T* create(Args&&... args) {
    void* p = block_alloc(sizeof(T));
    try {
        return new (p) T(std::forward<Args>(args)...);
    } catch (...) {
        block_free(p);
        throw;
    }
}

template <class T>
void destroy(T* p) {
    p->~T();
    block_free(p);
}

}  // namespace veldra
