// A table keyed by the identity (address) of objects, for walks that meet
// every node of a graph and need something per node (seen, a number, a
// count): a FlatTable of address and value.
#pragma once
#include <cstdint>
#include <utility>

#include "common/flat_table.h"
#include "common/hash.h"

namespace veldra {

template <class V>
class IdentityTable {
public:
    // The value kept for `key`, made as V{} when the key is new; the bool
    // says whether it was.
    std::pair<V*, bool> insert(const void* key) {
        auto [slot, fresh] = table_.insert(key);
        if (fresh) slot->key = key;
        return {&slot->value, fresh};
    }
    // The value kept for `key`, or nullptr.
    const V* find(const void* key) const {
        const Slot* slot = table_.find(key);
        return slot ? &slot->value : nullptr;
    }
    std::size_t size() const { return table_.size(); }

private:
    struct Slot {
        const void* key = nullptr;
        V value{};
    };
    struct Traits {
        using Slot = IdentityTable::Slot;
        using Key = const void*;
        static constexpr std::size_t kFirstCapacity = 64;
        static std::uint64_t hash(const void* key) { return hash_word(reinterpret_cast<std::uintptr_t>(key)); }
        static bool is_free(const Slot& slot) { return !slot.key; }
        static bool holds(const Slot& slot, const void* key) { return slot.key == key; }
        static const void* key_of(const Slot& slot) { return slot.key; }
    };

    FlatTable<Traits> table_;
};

}  // namespace veldra
