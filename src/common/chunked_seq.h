// A persistent sequence in chunks of 16 entries, for tables too big to copy
// whole on every change. The chunks form a radix tree by position, and each
// chunk knows a summary of what it holds. A version made by changing or
// appending k entries copies only the chunks on their paths, O(k log N), and
// shares every other chunk with the version it came from; a chunk that this
// sequence alone holds is changed in place. Entries are only ever appended
// or changed, never removed.
//
// `Summary` adds up entries: `add(const T&)` and `add(const Summary&)`. A
// chunk changed in place has its summary recomputed when next asked for
// (summary()), from the entries of its own chunks only.
#pragma once
#include <cstdint>
#include <new>
#include <utility>

#include "common/alloc.h"
#include "common/ref.h"

namespace veldra {

template <class T, class Summary>
class ChunkedSeq {
public:
    static constexpr unsigned kBits = 4;
    static constexpr std::uint32_t kWidth = 1u << kBits;

    ChunkedSeq() = default;
    ChunkedSeq(const ChunkedSeq& other) : root_(other.root_), size_(other.size_), height_(other.height_) {
        if (root_) root_->refs.increment();
    }
    ChunkedSeq(ChunkedSeq&& other) noexcept
        : root_(std::exchange(other.root_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          height_(std::exchange(other.height_, 0)) {}
    ChunkedSeq& operator=(ChunkedSeq other) noexcept {
        std::swap(root_, other.root_);
        std::swap(size_, other.size_);
        std::swap(height_, other.height_);
        return *this;
    }
    ~ChunkedSeq() { release(root_); }

    std::uint32_t size() const { return size_; }

    const T& operator[](std::uint32_t i) const {
        const Chunk* c = root_;
        for (unsigned h = height_; h > 0; --h) c = static_cast<const Inner*>(c)->children[slot(i, h)];
        return static_cast<const Leaf*>(c)->items()[i & (kWidth - 1)];
    }

    // The entries from position i to the end of its chunk: where a walk in
    // order reads next.
    const T* run_at(std::uint32_t i, std::uint32_t& length) const {
        const Chunk* c = root_;
        for (unsigned h = height_; h > 0; --h) c = static_cast<const Inner*>(c)->children[slot(i, h)];
        std::uint32_t at = i & (kWidth - 1);
        length = c->count - at;
        return static_cast<const Leaf*>(c)->items() + at;
    }

    // Entry i, to change: the chunks on its path become this sequence's own.
    T& mutable_at(std::uint32_t i) {
        Chunk** at = &root_;
        for (unsigned h = height_; h > 0; --h) {
            make_own(*at);
            at = &static_cast<Inner*>(*at)->children[slot(i, h)];
        }
        make_own(*at);
        return static_cast<Leaf*>(*at)->items()[i & (kWidth - 1)];
    }

    void push_back(T item) {
        if (!root_) {
            root_ = create<Leaf>();
        } else if (size_ == capacity(height_)) {
            // A full tree grows a level: the old root becomes the first child.
            Inner* top = create<Inner>(static_cast<std::uint8_t>(height_ + 1));
            top->children[0] = root_;
            top->count = 1;
            root_ = top;
            ++height_;
        }
        Chunk** at = &root_;
        for (unsigned h = height_; h > 0; --h) {
            make_own(*at);
            Inner* inner = static_cast<Inner*>(*at);
            std::uint32_t s = slot(size_, h);
            if (s == inner->count) {
                inner->children[s] = h == 1 ? static_cast<Chunk*>(create<Leaf>())
                                            : static_cast<Chunk*>(create<Inner>(static_cast<std::uint8_t>(h - 1)));
                ++inner->count;
            }
            at = &inner->children[s];
        }
        make_own(*at);
        Leaf* leaf = static_cast<Leaf*>(*at);
        new (leaf->items() + leaf->count) T(std::move(item));
        ++leaf->count;
        ++size_;
    }

    // What all entries add up to; recomputes the chunks changed in place.
    const Summary& summary() const {
        static const Summary none{};
        if (!root_) return none;
        refresh(root_);
        return root_->summary;
    }

private:
    struct Chunk {
        explicit Chunk(std::uint8_t h) : height(h) {}
        RefCount refs;
        std::uint8_t height;     // 0 for a chunk of entries
        mutable bool stale = true;  // its summary waits to be recomputed
        std::uint8_t count = 0;  // entries, or children
        mutable Summary summary{};
    };
    struct Leaf : Chunk {
        Leaf() : Chunk(0) {}
        Leaf(const Leaf& other) : Chunk(0) {
            try {
                for (const T* item = other.items(); item != other.items() + other.count; ++item) {
                    new (items() + this->count) T(*item);
                    ++this->count;
                }
            } catch (...) {
                clear();  // a constructor that throws runs no destructor of its own
                throw;
            }
        }
        ~Leaf() { clear(); }
        void clear() {
            for (std::uint8_t k = 0; k < this->count; ++k) items()[k].~T();
            this->count = 0;
        }
        T* items() { return reinterpret_cast<T*>(storage); }
        const T* items() const { return reinterpret_cast<const T*>(storage); }
        alignas(T) unsigned char storage[sizeof(T) * kWidth];
    };
    struct Inner : Chunk {
        explicit Inner(std::uint8_t h) : Chunk(h) {}
        Inner(const Inner& other) : Chunk(other.height) {
            for (std::uint8_t k = 0; k < other.count; ++k) {
                children[k] = other.children[k];
                children[k]->refs.increment();
            }
            this->count = other.count;
        }
        ~Inner() {
            for (std::uint8_t k = 0; k < this->count; ++k) {
                if (children[k]->refs.decrement()) free_chunk(children[k]);
            }
        }
        Chunk* children[kWidth];
    };

    static std::uint32_t slot(std::uint32_t i, unsigned height) { return (i >> (kBits * height)) & (kWidth - 1); }
    static std::uint64_t capacity(unsigned height) { return std::uint64_t{1} << (kBits * (height + 1)); }

    // Frees a chunk whose last holder let go; what it holds goes with it (the
    // tree is a few levels deep, so this recursion is short).
    static void release(Chunk* c) {
        if (c && c->refs.decrement()) free_chunk(c);
    }
    static void free_chunk(Chunk* c) {
        if (c->height == 0) {
            destroy(static_cast<Leaf*>(c));
        } else {
            destroy(static_cast<Inner*>(c));
        }
    }

    // Makes `c` a chunk this sequence alone holds, copying a shared one;
    // either way its summary is to be recomputed.
    static void make_own(Chunk*& c) {
        if (!c->refs.unique()) {
            Chunk* copy = c->height == 0 ? static_cast<Chunk*>(create<Leaf>(*static_cast<const Leaf*>(c)))
                                         : static_cast<Chunk*>(create<Inner>(*static_cast<const Inner*>(c)));
            c->refs.decrement();  // another holder keeps it
            c = copy;
        }
        c->stale = true;
    }

    static void refresh(const Chunk* c) {
        if (!c->stale) return;
        Summary s{};
        if (c->height == 0) {
            const Leaf* leaf = static_cast<const Leaf*>(c);
            for (std::uint8_t k = 0; k < leaf->count; ++k) s.add(leaf->items()[k]);
        } else {
            const Inner* inner = static_cast<const Inner*>(c);
            for (std::uint8_t k = 0; k < inner->count; ++k) {
                refresh(inner->children[k]);
                s.add(inner->children[k]->summary);
            }
        }
        c->summary = s;
        c->stale = false;
    }

    Chunk* root_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace veldra
