// A vector that keeps its first N elements inside the owner, so the common
// case of one alternative or one weight needs no separate allocation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/alloc.h"

namespace veldra {

// A type whose objects may move to another address as a copy of their bytes,
// the old bytes then forgotten: they point to nothing inside themselves and
// no one holds their address. A class says so with a member
// `static constexpr bool kRelocatable = true;`. A SmallVec that grows, or is
// moved from while its elements are inline, then copies one block instead of
// moving and destroying element by element.
template <class T>
concept Relocatable = std::is_trivially_copyable_v<T> || requires { requires T::kRelocatable; };

template <class T, std::uint32_t N>
class SmallVec {
public:
    static constexpr bool kRelocatable = Relocatable<T>;

    SmallVec() = default;
    SmallVec(const SmallVec& other) {
        reserve(other.size_);
        for (const T& item : other) push_back(item);
    }
    SmallVec(SmallVec&& other) noexcept { take(std::move(other)); }
    SmallVec& operator=(SmallVec&& other) noexcept {
        if (this != &other) {
            destroy();
            take(std::move(other));
        }
        return *this;
    }
    SmallVec& operator=(const SmallVec&) = delete;
    ~SmallVec() { destroy(); }

    std::uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    T& back() { return data()[size_ - 1]; }

    void reserve(std::uint32_t wanted) {
        if (wanted <= capacity_) return;
        T* fresh = static_cast<T*>(block_alloc(sizeof(T) * wanted));
        relocate(fresh, data(), size_);
        if (on_heap()) block_free(heap_, sizeof(T) * capacity_);
        heap_ = fresh;
        capacity_ = wanted;
    }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (size_ == capacity_) reserve(capacity_ * 2);
        T* slot = new (data() + size_) T(std::forward<Args>(args)...);
        ++size_;
        return *slot;
    }
    void push_back(const T& item) { emplace_back(item); }
    void push_back(T&& item) { emplace_back(std::move(item)); }

    // Keeps the elements for which keep(element) is true, in order.
    template <class Pred>
    void retain(Pred keep) {
        T* items = data();
        std::uint32_t out = 0;
        for (std::uint32_t i = 0; i < size_; ++i) {
            if (keep(items[i])) {
                if (out != i) items[out] = std::move(items[i]);
                ++out;
            }
        }
        for (std::uint32_t i = out; i < size_; ++i) items[i].~T();
        size_ = out;
    }

    void pop_back() {
        data()[size_ - 1].~T();
        --size_;
    }

    void clear() {
        T* items = data();
        for (std::uint32_t i = 0; i < size_; ++i) items[i].~T();
        size_ = 0;
    }

private:
    // Moves `count` elements from `from` to uninitialised room at `to`; the
    // elements at `from` are gone afterwards (not to be destroyed again).
    static void relocate(T* to, T* from, std::uint32_t count) {
        if constexpr (Relocatable<T>) {
            std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), sizeof(T) * count);
        } else {
            for (std::uint32_t i = 0; i < count; ++i) {
                new (to + i) T(std::move(from[i]));
                from[i].~T();
            }
        }
    }

    bool on_heap() const { return capacity_ > N; }
    T* data() { return on_heap() ? heap_ : reinterpret_cast<T*>(inline_); }
    const T* data() const { return on_heap() ? heap_ : reinterpret_cast<const T*>(inline_); }

    void destroy() {
        clear();
        if (on_heap()) block_free(heap_, sizeof(T) * capacity_);
        capacity_ = N;
    }
    void take(SmallVec&& other) {
        if (other.on_heap()) {
            heap_ = other.heap_;
            capacity_ = other.capacity_;
            size_ = other.size_;
        } else {
            relocate(reinterpret_cast<T*>(inline_), other.data(), other.size_);
            size_ = other.size_;
            capacity_ = N;
        }
        other.size_ = 0;
        other.capacity_ = N;
    }

    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = N;
    union {
        T* heap_;
        alignas(T) unsigned char inline_[sizeof(T) * N];
    };
};

}  // namespace veldra
