// A table keyed by the identity (address) of objects: open addressing with
// linear probing over the one hash mixing, for walks that meet every node
// of a graph and need something per node (seen, a number, a count).
#pragma once
#include <cstdint>
#include <utility>

#include "common/alloc.h"
#include "common/hash.h"

namespace veldra {

template <class V>
class IdentityTable {
public:
    // The value kept for `key`, made as V{} when the key is new; the bool
    // says whether it was.
    std::pair<V*, bool> insert(const void* key) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        Slot* slot = probe(key);
        if (slot->key) return {&slot->value, false};
        slot->key = key;
        ++used_;
        return {&slot->value, true};
    }
    // The value kept for `key`, or nullptr.
    const V* find(const void* key) const {
        if (slots_.empty()) return nullptr;
        const Slot* slot = const_cast<IdentityTable*>(this)->probe(key);
        return slot->key ? &slot->value : nullptr;
    }
    std::size_t size() const { return used_; }

private:
    struct Slot {
        const void* key = nullptr;
        V value{};
    };

    Slot* probe(const void* key) {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash_word(reinterpret_cast<std::uintptr_t>(key)) & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (!slot.key || slot.key == key) return &slot;
        }
    }

    void grow() {
        Vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
        old.swap(slots_);
        for (Slot& s : old) {
            if (s.key) *probe(s.key) = std::move(s);
        }
    }

    Vector<Slot> slots_;
    std::size_t used_ = 0;
};

}  // namespace veldra
