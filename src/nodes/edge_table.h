// Edge maps: stack value -> alternatives list. Entries are kept in insertion
// order (so every result order is repeatable); tables with more than a few
// keys add an open-addressing index over the cached hashes.
#pragma once
#include <algorithm>
#include <cstdint>

#include "common/alloc.h"
#include "common/hash.h"
#include "common/ref.h"
#include "common/small_vec.h"
#include "values/pending.h"
#include "values/values.h"

namespace veldra {

template <class N>
using Alternatives = SmallVec<Ref<N>, 1>;

template <class N>
struct EdgeEntry {
    static constexpr bool kRelocatable = Relocatable<StackValue> && Relocatable<Alternatives<N>>;

    StackValue key;
    Alternatives<N> alternatives;
};

// What the children kept in a table add up to.
struct ChildTotals {
    std::uint64_t paths = 0;      // saturating
    std::uint64_t max_depth = 0;  // of the deepest child

    void add(std::uint64_t child_paths, std::uint64_t child_depth) {
        paths = saturating_add(paths, child_paths);
        max_depth = std::max(max_depth, child_depth);
    }
};

// Builds or prunes one list of children: a child is admitted when it has
// paths and is not in the list yet. Admitted children are marked while the
// list is built, so the cost stays linear; every mark is cleared when the
// builder ends, however it ends (a child whose append fails is unmarked at
// once). No Python code may run while a builder lives.
template <class N>
class PrunedList {
public:
    PrunedList(Alternatives<N>& list, ChildTotals& totals) : list_(list), totals_(totals) {}
    PrunedList(const PrunedList&) = delete;
    PrunedList& operator=(const PrunedList&) = delete;
    ~PrunedList() {
        for (const Ref<N>& child : list_) child->marked = false;
    }

    // Whether `child` would be admitted. Most children offered are repeats,
    // already marked: that is tested first.
    static bool admissible(const N* child) { return !child->marked && child->paths != 0; }

    // Appends each of `count` children that is admissible, in order (moved
    // from when `take`).
    void offer(Ref<N>* children, std::uint32_t count, bool take) {
        Alternatives<N>& list = list_;
        ChildTotals totals = totals_;
        for (std::uint32_t k = 0; k < count; ++k) {
            const N* node = children[k].get();
            if (!admissible(node)) continue;
            node->marked = true;
            totals.add(node->paths, node->max_depth);
            try {
                if (take) {
                    list.push_back(std::move(children[k]));
                } else {
                    list.push_back(children[k]);
                }
            } catch (...) {
                node->marked = false;  // not in the list: the destructor would not see it
                throw;
            }
        }
        totals_ = totals;
    }

    // For a list pruned where it stands: whether its element `child` stays.
    bool keep_in_place(const N* child) {
        if (!admissible(child)) return false;
        admitted(child);
        return true;
    }

private:
    void admitted(const N* child) {
        child->marked = true;
        totals_.add(child->paths, child->max_depth);
    }

    Alternatives<N>& list_;
    ChildTotals& totals_;
};

// Which operand stands on the left of `==` when a probe meets a stored key.
enum class ProbeSide { Left, Right };

template <class N>
class EdgeTable {
public:
    static constexpr std::size_t kLinearLimit = 8;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    EdgeEntry<N>& operator[](std::size_t i) { return entries_[i]; }
    const EdgeEntry<N>& operator[](std::size_t i) const { return entries_[i]; }
    void reserve(std::size_t n) { entries_.reserve(static_cast<std::uint32_t>(n)); }

    // Index of the entry whose key equals `probe`, or -1. Keys are found by
    // their cached hash; Python equality decides among keys of equal hash.
    std::ptrdiff_t find(const StackValue& probe, ProbeSide side) const {
        if (index_.empty()) {
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                if (matches(entries_[i].key, probe, side)) return static_cast<std::ptrdiff_t>(i);
            }
            return -1;
        }
        std::size_t mask = index_.size() - 1;
        for (std::size_t slot = hash_word(probe.hash()) & mask;; slot = (slot + 1) & mask) {
            std::uint32_t at = index_[slot];
            if (at == kEmptySlot) return -1;
            if (matches(entries_[at].key, probe, side)) return at;
        }
    }

    // Appends children under `key`, adding the key if it is new (the stored
    // key stays on the left of `==`, and a new key is `key` itself).
    void add_all(const StackValue& key, const Alternatives<N>& children) {
        Alternatives<N>& list = alternatives_of(key);
        for (const Ref<N>& child : children) list.push_back(child);
    }

    // Adds an entry known to be new.
    void append(StackValue key, Alternatives<N> alternatives) {
        entries_.emplace_back(EdgeEntry<N>{std::move(key), std::move(alternatives)});
        index_last();
    }
    // Adds an entry known to be new, with one child.
    void append(const StackValue& key, Ref<N> child) {
        EdgeEntry<N>& entry = entries_.emplace_back();
        entry.key = key;
        entry.alternatives.push_back(std::move(child));
        index_last();
    }

    // Drops children without paths and repeated children (by identity), then
    // keys left without children. Returns what the kept children add up to,
    // which a branch over the table needs.
    ChildTotals prune() {
        ChildTotals totals;
        for (EdgeEntry<N>& entry : entries_) {
            if (entry.alternatives.size() == 1) {
                // A lone child is never a repeat: it stays if it has paths.
                const N* child = entry.alternatives[0].get();
                if (child->paths == 0) {
                    entry.alternatives.clear();
                } else {
                    totals.add(child->paths, child->max_depth);
                }
                continue;
            }
            PrunedList<N> pruned(entry.alternatives, totals);
            entry.alternatives.retain([&](const Ref<N>& child) { return pruned.keep_in_place(child.get()); });
        }
        drop_keys_without_children();
        return totals;
    }

    void drop_keys_without_children() {
        bool found = false;
        for (const EdgeEntry<N>& entry : entries_) found = found || entry.alternatives.empty();
        if (!found) return;
        entries_.retain([](const EdgeEntry<N>& entry) { return !entry.alternatives.empty(); });
        index_.clear();
        if (entries_.size() > kLinearLimit) rebuild_index();
    }

private:
    static constexpr std::uint32_t kEmptySlot = UINT32_MAX;

    static bool matches(const StackValue& stored, const StackValue& probe, ProbeSide side) {
        if (stored.object() == probe.object()) return true;
        if (stored.hash() != probe.hash()) return false;
        return side == ProbeSide::Left ? values_equal(probe, stored) : values_equal(stored, probe);
    }

    // The list under `key`, added empty if the key is new.
    Alternatives<N>& alternatives_of(const StackValue& key) {
        std::ptrdiff_t at = find(key, ProbeSide::Right);
        if (at < 0) at = append_key(key);
        return entries_[at].alternatives;
    }

    std::ptrdiff_t append_key(const StackValue& key) {
        entries_.emplace_back(EdgeEntry<N>{key, {}});
        index_last();
        return static_cast<std::ptrdiff_t>(entries_.size() - 1);
    }

    // Keeps the index (once there is one) up to date with the last entry.
    void index_last() {
        if (index_.empty() && entries_.size() <= kLinearLimit) return;
        if (entries_.size() * 2 > index_.size()) {
            rebuild_index();
        } else {
            insert_index(entries_.size() - 1);
        }
    }

    void rebuild_index() {
        std::size_t capacity = 16;
        while (capacity < entries_.size() * 2) capacity *= 2;
        index_.assign(capacity, kEmptySlot);
        for (std::size_t i = 0; i < entries_.size(); ++i) insert_index(i);
    }

    void insert_index(std::size_t at) {
        std::size_t mask = index_.size() - 1;
        std::size_t slot = hash_word(entries_[at].key.hash()) & mask;
        while (index_[slot] != kEmptySlot) slot = (slot + 1) & mask;
        index_[slot] = static_cast<std::uint32_t>(at);
    }

    // Most branches have one or two keys: those need no allocation of their own.
    SmallVec<EdgeEntry<N>, 2> entries_;
    Vector<std::uint32_t> index_;
};

}  // namespace veldra
