// Edge maps: stack value -> alternatives list. Entries are kept in insertion
// order (so every result order is repeatable). A table of up to 64 keys is
// flat, in the node itself when it has one or two, and adds an
// open-addressing index over the cached hashes past 8. A bigger table keeps
// its entries in shared chunks and its index in a hash trie, so that a
// version with k keys added or changed (the union of a big value with a few
// stacks) costs O(k log N) and shares the rest with the table it came from.
#pragma once
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/alloc.h"
#include "common/chunked_seq.h"
#include "common/flat_table.h"
#include "common/hash.h"
#include "common/hash_trie.h"
#include "common/no_index.h"
#include "common/ref.h"
#include "common/saturating.h"
#include "common/small_vec.h"
#include "runtime/pending.h"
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
    void add(const ChildTotals& more) { add(more.paths, more.max_depth); }
};

// What the children of entries add up to, kept by each chunk of a big
// table, with how many keys have more than one child.
template <class N>
struct EntryTotals : ChildTotals {
    std::uint64_t crowded = 0;

    using ChildTotals::add;
    void add(const EdgeEntry<N>& entry) {
        for (const Ref<N>& child : entry.alternatives) add(child->paths, child->max_depth);
        crowded += entry.alternatives.size() > 1;
    }
    void add(const EntryTotals& more) {
        ChildTotals::add(more);
        crowded += more.crowded;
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

    // Takes the children the list already holds (distinct, with paths) as
    // admitted, so that offers repeating them are refused.
    void admit_present() {
        for (const Ref<N>& child : list_) admitted(child.get());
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
    struct Big;

public:
    static constexpr std::size_t kLinearLimit = 8;
    static constexpr std::size_t kFlatLimit = 64;

    EdgeTable() = default;
    // A copy of a big table shares its chunks: O(1).
    EdgeTable(const EdgeTable& other)
        : entries_(other.entries_), index_(other.index_), big_(other.big_ ? create<Big>(*other.big_) : nullptr) {}
    EdgeTable(EdgeTable&& other) noexcept
        : entries_(std::move(other.entries_)), index_(std::move(other.index_)), big_(std::exchange(other.big_, nullptr)) {}
    EdgeTable& operator=(EdgeTable&& other) noexcept {
        if (this != &other) {
            entries_ = std::move(other.entries_);
            index_ = std::move(other.index_);
            if (big_) destroy(big_);
            big_ = std::exchange(other.big_, nullptr);
        }
        return *this;
    }
    EdgeTable& operator=(const EdgeTable&) = delete;
    ~EdgeTable() {
        if (big_) destroy(big_);
    }

    std::size_t size() const { return big_ ? big_->entries.size() : entries_.size(); }
    bool empty() const { return size() == 0; }
    // Whether the entries live in shared chunks: nothing may be taken from them.
    bool chunked() const { return big_ != nullptr; }

    // Entries in order, read only.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = EdgeEntry<N>;
        using difference_type = std::ptrdiff_t;
        using pointer = const EdgeEntry<N>*;
        using reference = const EdgeEntry<N>&;

        const_iterator() = default;
        const_iterator(const Big* big, std::uint32_t pos, const EdgeEntry<N>* at, const EdgeEntry<N>* run_end)
            : big_(big), pos_(pos), at_(at), run_end_(run_end) {
            if (big_) load();
        }
        reference operator*() const { return *at_; }
        pointer operator->() const { return at_; }
        const_iterator& operator++() {
            ++pos_;
            if (++at_ == run_end_ && big_) load();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++*this;
            return was;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.pos_ == b.pos_; }

    private:
        void load() {
            if (pos_ >= big_->entries.size()) return;
            std::uint32_t length = 0;
            at_ = big_->entries.run_at(pos_, length);
            run_end_ = at_ + length;
        }

        const Big* big_ = nullptr;
        std::uint32_t pos_ = 0;
        const EdgeEntry<N>* at_ = nullptr;
        const EdgeEntry<N>* run_end_ = nullptr;
    };
    const_iterator begin() const {
        if (big_) return const_iterator(big_, 0, nullptr, nullptr);
        return const_iterator(nullptr, 0, entries_.begin(), entries_.end());
    }
    const_iterator end() const {
        return const_iterator(nullptr, static_cast<std::uint32_t>(size()), nullptr, nullptr);
    }

    const EdgeEntry<N>& operator[](std::size_t i) const {
        if (!big_) [[likely]] return entries_[i];
        return big_->entries[static_cast<std::uint32_t>(i)];
    }

    // Entry i, to change. A big table copies the chunks on its path that it
    // shares, and remembers the entry as changed.
    EdgeEntry<N>& entry_for_update(std::size_t i) {
        if (!big_) [[likely]] return entries_[i];
        return big_->for_update(static_cast<std::uint32_t>(i));
    }

    // The entries of a flat table, which the caller may take children from.
    EdgeEntry<N>* flat_begin() { return big_ ? nullptr : entries_.begin(); }
    EdgeEntry<N>* flat_end() { return big_ ? nullptr : entries_.end(); }

    // Index of the entry whose key equals `probe`, or -1. Keys are found by
    // their cached hash; Python equality decides among keys of equal hash,
    // which are tried in the order they were added.
    std::ptrdiff_t find(const StackValue& probe, ProbeSide side) const {
        return find_unless(probe, side, [](std::uint32_t) { return false; });
    }

    // find, passing over the entries at the positions `passed` names: their
    // keys are not compared.
    template <class Passed>
    std::ptrdiff_t find_unless(const StackValue& probe, ProbeSide side, Passed&& passed) const {
        if (big_) [[unlikely]] {
            return big_->index.find(hash_word(probe.hash()), [&](std::uint32_t at) {
                return !passed(at) && matches(big_->entries[at].key, probe, side);
            });
        }
        auto found_at = [&](std::uint32_t at) { return !passed(at) && matches(entries_[at].key, probe, side); };
        if (index_.empty()) {
            for (std::uint32_t i = 0; i < entries_.size(); ++i) {
                if (found_at(i)) return static_cast<std::ptrdiff_t>(i);
            }
            return -1;
        }
        const std::uint32_t at = index_.find(hash_word(probe.hash()), found_at);
        return at == kNoIndex ? -1 : static_cast<std::ptrdiff_t>(at);
    }

    // Appends children under `key`, adding the key if it is new (the stored
    // key stays on the left of `==`, and a new key is `key` itself).
    void add_all(const StackValue& key, const Alternatives<N>& children) {
        std::ptrdiff_t at = find(key, ProbeSide::Right);
        Alternatives<N>& list =
            at < 0 ? append_key(key) : entry_for_update(static_cast<std::size_t>(at)).alternatives;
        for (const Ref<N>& child : children) list.push_back(child);
    }

    // Adds an entry known to be new.
    void append(StackValue key, Alternatives<N> alternatives) {
        append_key(std::move(key)) = std::move(alternatives);
    }
    // Adds an entry known to be new, with one child.
    void append(const StackValue& key, Ref<N> child) { append_key(key).push_back(std::move(child)); }

    // The positions of the entries that may have changed since the table
    // was last settled, in order: every entry of a flat table or of a big one
    // built afresh, else those changed or added since.
    Vector<std::uint32_t> changed_positions() const {
        if (!big_) return all_positions();
        Vector<std::uint32_t> positions = big_->changed_at;
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        for (std::uint32_t at = big_->settled; at < big_->entries.size(); ++at) positions.push_back(at);
        return positions;
    }

    // Whether some key has more than one child; free for a settled big table.
    bool has_crowded_keys() const {
        if (big_ && big_->unchanged()) return big_->entries.summary().crowded != 0;
        for (const EdgeEntry<N>& entry : *this) {
            if (entry.alternatives.size() > 1) return true;
        }
        return false;
    }

    // Drops children without paths and repeated children (by identity), then
    // keys left without children, from the entries that may have changed.
    // Returns what the kept children of the whole table add up to, which a
    // branch over the table needs.
    ChildTotals prune() {
        if (big_) return prune_changed();
        ChildTotals totals;
        bool emptied = false;
        for (EdgeEntry<N>& entry : entries_) emptied = !prune_list(entry.alternatives, totals) || emptied;
        if (emptied) drop_keys_without_children();
        return totals;
    }

    void drop_keys_without_children() {
        bool found = false;
        if (big_) {
            for (std::uint32_t at : changed_positions()) found = found || (*this)[at].alternatives.empty();
        } else {
            for (const EdgeEntry<N>& entry : entries_) found = found || entry.alternatives.empty();
        }
        if (!found) return;
        if (big_) {
            // Rare (a filter's own table is flat): the table is built anew.
            EdgeTable kept;
            for (const EdgeEntry<N>& entry : *this) {
                interruption_point();
                if (!entry.alternatives.empty()) kept.append(entry.key, Alternatives<N>(entry.alternatives));
            }
            *this = std::move(kept);
            return;
        }
        entries_.retain([](const EdgeEntry<N>& entry) { return !entry.alternatives.empty(); });
        index_.clear();
        if (entries_.size() > kLinearLimit) rebuild_index();
    }

    // Takes every entry as pruned, and returns what their children add up to.
    ChildTotals settle() {
        if (big_) {
            big_->settled = big_->entries.size();
            big_->changed_at.clear();
            return big_->entries.summary();
        }
        ChildTotals totals;
        for (const EdgeEntry<N>& entry : entries_) {
            for (const Ref<N>& child : entry.alternatives) totals.add(child->paths, child->max_depth);
        }
        return totals;
    }

private:
    // A new key's list, empty, to fill. It and the index update are inlined
    // where they are called: adding keys to the small tables of most unions
    // is the hot path.
    VELDRA_ALWAYS_INLINE Alternatives<N>& append_key(StackValue key) {
        if (!big_ && entries_.size() == kFlatLimit) to_chunks();
        if (big_) {
            big_->append(EdgeEntry<N>{std::move(key), {}});
            return big_->entries.mutable_at(big_->entries.size() - 1).alternatives;  // new: not recorded
        }
        EdgeEntry<N>& entry = entries_.emplace_back();
        entry.key = std::move(key);
        index_last();
        return entry.alternatives;
    }

    ChildTotals prune_changed() {
        bool emptied = false;
        for (std::uint32_t at : changed_positions()) {
            ChildTotals ignored;  // the chunks add up their children, below
            emptied = !prune_list(big_->entries.mutable_at(at).alternatives, ignored) || emptied;
        }
        if (emptied) drop_keys_without_children();
        return settle();
    }

    Vector<std::uint32_t> all_positions() const {
        Vector<std::uint32_t> positions(size());
        for (std::uint32_t i = 0; i < positions.size(); ++i) positions[i] = i;
        return positions;
    }

    // A table too big to copy: its entries in shared chunks, an index from
    // hash to position, and which entries changed since it was settled.
    struct Big {
        ChunkedSeq<EdgeEntry<N>, EntryTotals<N>> entries;
        HashTrie index;
        // The entries before `settled` were settled, but those in
        // `changed_at`; every entry from `settled` on is new.
        std::uint32_t settled = 0;
        Vector<std::uint32_t> changed_at;

        bool unchanged() const { return settled == entries.size() && changed_at.empty(); }
        EdgeEntry<N>& for_update(std::uint32_t at) {
            if (at < settled) changed_at.push_back(at);
            return entries.mutable_at(at);
        }
        // If this fails, the table is left unfit for use: only a table
        // under construction grows, and it goes with the failed operation.
        void append(EdgeEntry<N> entry) {
            std::uint32_t at = entries.size();
            std::uint64_t hash = hash_word(entry.key.hash());
            entries.push_back(std::move(entry));
            index.insert(hash, at);
        }
    };

    static bool matches(const StackValue& stored, const StackValue& probe, ProbeSide side) {
        if (stored.object() == probe.object()) return true;
        if (stored.hash() != probe.hash()) return false;
        return side == ProbeSide::Left ? values_equal(probe, stored) : values_equal(stored, probe);
    }

    // Whether the list keeps a child.
    static bool prune_list(Alternatives<N>& alternatives, ChildTotals& totals) {
        if (alternatives.size() == 1) {
            // A lone child is never a repeat: it stays if it has paths.
            const N* child = alternatives[0].get();
            if (child->paths == 0) {
                alternatives.clear();
                return false;
            }
            totals.add(child->paths, child->max_depth);
            return true;
        }
        PrunedList<N> pruned(alternatives, totals);
        alternatives.retain([&](const Ref<N>& child) { return pruned.keep_in_place(child.get()); });
        return !alternatives.empty();
    }

    // The flat entries go into chunks, in order.
    void to_chunks() {
        Big* big = create<Big>();
        try {
            for (const EdgeEntry<N>& entry : entries_) big->append(entry);
        } catch (...) {
            destroy(big);
            throw;
        }
        entries_.clear();
        index_.clear();
        big_ = big;
    }

    // Keeps the index (once there is one) up to date with the last entry.
    VELDRA_ALWAYS_INLINE void index_last() {
        if (index_.empty() && entries_.size() <= kLinearLimit) return;
        if (entries_.size() * 2 > index_.capacity()) {
            rebuild_index();
        } else {
            insert_index(entries_.size() - 1);
        }
    }

    void rebuild_index() {
        index_.reset(FlatIndex::capacity_for(entries_.size(), 16));
        for (std::size_t i = 0; i < entries_.size(); ++i) insert_index(i);
    }

    void insert_index(std::size_t at) {
        index_.insert(hash_word(entries_[at].key.hash()), static_cast<std::uint32_t>(at));
    }

    // Most branches have one or two keys: those need no allocation of their own.
    SmallVec<EdgeEntry<N>, 2> entries_;
    FlatIndex index_;  // past kLinearLimit keys
    Big* big_ = nullptr;
};

}  // namespace veldra
