// The one open-addressing table of the module: linear probing over a
// power-of-two array of slots, kept at most half full. Two shapes:
// - FlatTable<Traits>: slots hold a key (and whatever goes with it); a free
//   slot is one Traits says is free. Keys by identity, pairs of nodes, walk
//   states, positions.
// - FlatIndex: slots hold 32-bit positions into a list the caller keeps, by
//   the hash of what is at each position (kNoIndex marks a free slot); the
//   caller says which position holds what it probes for, so a key that may
//   run Python code to compare is compared where its list lives.
// No seed: layouts, and so every order that follows them, repeat from run
// to run. Tables that are never iterated are the only ones kept here, so a
// layout shows nowhere but in the time a probe takes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/alloc.h"
#include "common/hash.h"
#include "common/no_index.h"

namespace veldra {

// Traits:
//   using Slot = ...;   // a default-made Slot is free
//   using Key = ...;
//   static constexpr std::size_t kFirstCapacity;
//   static std::uint64_t hash(const Key&);
//   static bool is_free(const Slot&);
//   static bool holds(const Slot&, const Key&);
//   static Key key_of(const Slot&);
template <class Traits>
class FlatTable {
public:
    using Slot = typename Traits::Slot;
    using Key = typename Traits::Key;

    // The slot of `key`, or nullptr.
    const Slot* find(const Key& key) const {
        if (used_ == 0) return nullptr;
        const Slot* slot = const_cast<FlatTable*>(this)->probe(key);
        return Traits::is_free(*slot) ? nullptr : slot;
    }
    Slot* find(const Key& key) { return const_cast<Slot*>(std::as_const(*this).find(key)); }

    // The slot of `key`, and whether it was free: then the caller fills it
    // with the key at once (nothing may fail in between).
    std::pair<Slot*, bool> insert(const Key& key) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        Slot* slot = probe(key);
        const bool fresh = Traits::is_free(*slot);
        used_ += fresh;
        return {slot, fresh};
    }

    std::size_t size() const { return used_; }

private:
    Slot* probe(const Key& key) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = Traits::hash(key) & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (Traits::is_free(slot) || Traits::holds(slot, key)) return &slot;
        }
    }

    void grow() {
        Vector<Slot> old(slots_.empty() ? Traits::kFirstCapacity : slots_.size() * 2);
        old.swap(slots_);
        for (Slot& slot : old) {
            if (!Traits::is_free(slot)) *probe(Traits::key_of(slot)) = std::move(slot);
        }
    }

    Vector<Slot> slots_;
    std::size_t used_ = 0;
};

// Positions in a list the caller keeps, each with a number of the caller's:
// which entries of a table an operation has come to, and where it keeps
// what it found there.
struct PositionSlot {
    std::uint32_t position = kNoIndex;
    std::uint32_t slot = 0;
};
struct PositionTraits {
    using Slot = PositionSlot;
    using Key = std::uint32_t;
    static constexpr std::size_t kFirstCapacity = 16;
    static std::uint64_t hash(std::uint32_t position) { return hash_word(position); }
    static bool is_free(const PositionSlot& s) { return s.position == kNoIndex; }
    static bool holds(const PositionSlot& s, std::uint32_t position) { return s.position == position; }
    static std::uint32_t key_of(const PositionSlot& s) { return s.position; }
};
using PositionTable = FlatTable<PositionTraits>;

class FlatIndex {
public:
    bool empty() const { return slots_.empty(); }
    // How many slots there are: the caller rebuilds before the index is
    // more than half full.
    std::size_t capacity() const { return slots_.size(); }
    void clear() { slots_.clear(); }

    // Where a probe for `hash` ended: the position `matches` accepted, or
    // kNoIndex and the free slot where a new position would go.
    struct Probe {
        std::uint32_t position;
        std::size_t slot;
    };
    template <class Matches>
    Probe probe(std::uint64_t hash, Matches matches) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const std::uint32_t at = slots_[slot];
            if (at == kNoIndex || matches(at)) return Probe{at, slot};
        }
    }
    template <class Matches>
    std::uint32_t find(std::uint64_t hash, Matches matches) const {
        return probe(hash, matches).position;
    }
    // Puts `position` in the free slot a probe ended at.
    void fill(std::size_t slot, std::uint32_t position) { slots_[slot] = position; }

    // Adds a position whose key is not in the index.
    void insert(std::uint64_t hash, std::uint32_t position) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = hash & mask;
        while (slots_[slot] != kNoIndex) slot = (slot + 1) & mask;
        slots_[slot] = position;
    }

    // Starts over with `capacity` free slots (a power of two).
    void reset(std::size_t capacity) { slots_.assign(capacity, kNoIndex); }
    // The smallest power of two from `least` on that keeps `count`
    // positions at most half full.
    static std::size_t capacity_for(std::size_t count, std::size_t least) {
        std::size_t capacity = least;
        while (capacity < count * 2) capacity *= 2;
        return capacity;
    }

private:
    Vector<std::uint32_t> slots_;
};

}  // namespace veldra
