// Intrusive shared references. A type opts in by providing
// `retain(T*)` and `release(T*)` found by argument-dependent lookup.
#pragma once
#include <cstdint>
#include <type_traits>
#include <utility>

namespace veldra {

// The count of holders of a shared object of the core (node, weight holder,
// value vector). It is a plain integer: a graph is only ever reached from
// the values of the one thread that made them (every method checks the
// thread of its receiver and of every value it is given, and a value let go
// of on another thread leaves its graph alone), and that thread changes
// counts only while it holds the interpreter lock, or while it is being
// ended, when no other thread can reach its graph either. Atomic counts
// would cost a locked instruction on every retain and release.
class RefCount {
public:
    void increment() { ++count_; }
    // True when the last holder let go.
    bool decrement() { return --count_ == 0; }
    // Whether one holder alone has it, so that it may take it apart.
    bool unique() const { return count_ == 1; }

private:
    std::uint32_t count_ = 1;
};

template <class T>
class Ref {
public:
    static constexpr bool kRelocatable = true;

    Ref() = default;
    Ref(std::nullptr_t) {}
    // Takes over a reference the caller already owns.
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Takes a new reference.
    static Ref share(T* p) {
        if (p) retain(p);
        return adopt(p);
    }
    Ref(const Ref& o) : p_(o.p_) {
        if (p_) retain(p_);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
        requires std::is_convertible_v<U*, T*>
    Ref(Ref<U>&& o) noexcept : p_(o.detach()) {}
    template <class U>
        requires std::is_convertible_v<U*, T*>
    Ref(const Ref<U>& o) : p_(o.get()) {
        if (p_) retain(p_);
    }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_) release(p_);
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* detach() { return std::exchange(p_, nullptr); }
    friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }

private:
    T* p_ = nullptr;
};

}  // namespace veldra
