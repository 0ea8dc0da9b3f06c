// Every allocation of the module's own data goes through the interpreter's
// small-block allocator: fast for small blocks, visible to tracemalloc, and a
// test can make any one of them fail. Callers hold the interpreter lock, so
// nothing allocated here may outlive it (no per-thread storage that is freed
// at thread exit).
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "common/thread_end.h"

namespace veldra {

// The smallest blocks (nodes, one-value vectors, result objects: what every
// push and pop makes, and what the value it replaces frees) are kept for
// reuse when freed, a few of each size, so that the next operation takes
// them back without the allocator's round trip. The cache only ever holds
// blocks the interpreter's allocator handed out, so they stay visible to
// tracemalloc; it holds at most kKeptPerSize blocks of each size, so it keeps
// under 22 KB alive. A block comes back from the cache only for a
// request of the very size it was freed with, and it is freed with no more
// than the size it was asked for with. Used with the interpreter lock held,
// like the allocator itself. Sanitizer builds do without it
// (VELDRA_NO_BLOCK_REUSE), so that a use after free still shows.
class SmallBlocks {
public:
    static constexpr std::size_t kGranule = 8;
    static constexpr std::size_t kLargest = 144;  // a weighted branch
    static constexpr std::uint32_t kKeptPerSize = 16;

    static constexpr bool kept_size(std::size_t size) {
#if defined(VELDRA_NO_BLOCK_REUSE)
        (void)size;
        return false;
#else
        return size != 0 && size <= kLargest && size % kGranule == 0;
#endif
    }

    void* take(std::size_t size) {
        Kept& kept = by_size_[size / kGranule - 1];
        return kept.count != 0 ? kept.blocks[--kept.count] : nullptr;
    }
    bool keep(void* p, std::size_t size) {
        Kept& kept = by_size_[size / kGranule - 1];
        if (kept.count == kKeptPerSize || !reuse_) return false;
        kept.blocks[kept.count++] = p;
        return true;
    }

    // Turns reuse on or off (off frees what is kept): a test that makes
    // allocations fail, or a measurement that traces them, wants every block
    // to come from the allocator. Returns the previous setting.
    bool set_reuse(bool reuse) {
        bool was = reuse_;
        reuse_ = reuse;
        if (!reuse) {
            for (Kept& kept : by_size_) {
                while (kept.count != 0) PyMem_Free(kept.blocks[--kept.count]);
            }
        }
        return was;
    }

private:
    struct Kept {
        std::uint32_t count = 0;
        void* blocks[kKeptPerSize] = {};
    };
    Kept by_size_[kLargest / kGranule];
    bool reuse_ = true;
};

inline constinit SmallBlocks small_blocks;

// Every node made or freed passes here: kept inline, whatever else the
// compiler weighs.
#if defined(__GNUC__)
#define VELDRA_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define VELDRA_ALWAYS_INLINE inline
#endif

VELDRA_ALWAYS_INLINE void* block_alloc(std::size_t size) {
    if (SmallBlocks::kept_size(size)) {
        if (void* p = small_blocks.take(size)) return p;
    }
    void* p = PyMem_Malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

// `size`: at most what the block was allocated with. A thread being ended
// does not hold the lock the allocator needs: it leaks.
VELDRA_ALWAYS_INLINE void block_free(void* p, std::size_t size) {
    if (thread_ending) return;
    if (SmallBlocks::kept_size(size) && small_blocks.keep(p, size)) return;
    PyMem_Free(p);
}

template <class T, class... Args>
T* create(Args&&... args) {
    void* p = block_alloc(sizeof(T));
    try {
        return new (p) T(std::forward<Args>(args)...);
    } catch (...) {
        block_free(p, sizeof(T));
        throw;
    }
}

template <class T>
void destroy(T* p) {
    p->~T();
    block_free(p, sizeof(T));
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
    void deallocate(T* p, std::size_t n) noexcept { block_free(p, n * sizeof(T)); }
    friend bool operator==(const PyAllocator&, const PyAllocator&) { return true; }
};

template <class T>
using Vector = std::vector<T, PyAllocator<T>>;

}  // namespace veldra
