// Every allocation of the module's own data goes through the interpreter's
// small-block allocator: fast for small blocks, visible to tracemalloc, and a
// test can make any one of them fail. Callers hold the interpreter lock, so
// nothing allocated here may outlive it (no per-thread storage that is freed
// at thread exit).
#pragma once
#include <Python.h>

#include <cstddef>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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

// A standard allocator over the small-block allocator.
template <class T>
struct PyAllocator {
    using value_type = T;

    PyAllocator() = default;
    template <class U>
    PyAllocator(const PyAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(block_alloc(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { block_free(p); }
    friend bool operator==(const PyAllocator&, const PyAllocator&) { return true; }
};

template <class T>
using Vector = std::vector<T, PyAllocator<T>>;
template <class K, class V>
using HashMap = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>, PyAllocator<std::pair<const K, V>>>;
template <class K>
using HashSet = std::unordered_set<K, std::hash<K>, std::equal_to<K>, PyAllocator<K>>;

}  // namespace veldra
