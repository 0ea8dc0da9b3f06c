// A persistent map from a 64-bit hash to the positions of the entries that
// have it, kept in the order they were added: a hash array mapped trie. Each
// level reads 5 bits of the hash; a node keeps its entries (hash, position)
// and its subtries in two packed arrays, marked by two bitmaps, and the
// positions of one whole hash wait in a collision node. Adding a position
// copies the nodes on its path that another version shares, a few for
// millions of entries, and changes in place those that this trie alone
// holds (which keep some room to grow into).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "common/alloc.h"
#include "common/ref.h"

namespace veldra {

// Bits set in a map of 32: inline, where std::popcount would call a library
// routine on processors the build may not assume to count bits.
inline int popcount(std::uint32_t x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0f0f0f0fu;
    return static_cast<int>((x * 0x01010101u) >> 24);
}

class HashTrie {
public:
    HashTrie() = default;
    HashTrie(const HashTrie& other) : root_(other.root_) {
        if (root_) root_->refs.increment();
    }
    HashTrie(HashTrie&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}
    HashTrie& operator=(HashTrie other) noexcept {
        std::swap(root_, other.root_);
        return *this;
    }
    ~HashTrie() { release(root_); }

    // Calls `match(position)` for each position added with `hash`, in the
    // order they were added, until it answers true; returns that position,
    // or -1.
    template <class Match>
    std::ptrdiff_t find(std::uint64_t hash, Match&& match) const {
        const Node* n = root_;
        for (unsigned shift = 0; n; shift += kBits) {
            if (n->collision) {
                const Collision* c = static_cast<const Collision*>(n);
                if (c->hash != hash) return -1;
                for (std::uint32_t k = 0; k < c->count; ++k) {
                    if (match(c->positions()[k])) return c->positions()[k];
                }
                return -1;
            }
            const Branch* b = static_cast<const Branch*>(n);
            std::uint32_t bit = bit_of(hash, shift);
            if (b->datamap & bit) {
                const Entry& e = b->entries()[rank(b->datamap, bit)];
                return e.hash == hash && match(e.position) ? static_cast<std::ptrdiff_t>(e.position) : -1;
            }
            if (!(b->nodemap & bit)) return -1;
            n = b->children()[rank(b->nodemap, bit)];
        }
        return -1;
    }

    // Adds a position under `hash`, after any it has already.
    void insert(std::uint64_t hash, std::uint32_t position) {
        root_ = root_ ? inserted(root_, hash, position, 0) : single(hash, position);
    }

private:
    static constexpr unsigned kBits = 5;

    struct Node {
        explicit Node(bool c) : collision(c) {}
        RefCount refs;
        bool collision;
    };
    struct Entry {
        std::uint64_t hash;
        std::uint32_t position;
    };
    static constexpr std::uint32_t kEntryWords = sizeof(Entry) / sizeof(void*);

    // Followed by room for `words` words: its entries, then its children, as
    // many as the maps mark.
    struct Branch : Node {
        Branch(std::uint32_t d, std::uint32_t n, std::uint8_t w) : Node(false), words(w), datamap(d), nodemap(n) {}
        std::uint8_t words;
        std::uint32_t datamap;
        std::uint32_t nodemap;

        Entry* entries() { return reinterpret_cast<Entry*>(this + 1); }
        const Entry* entries() const { return reinterpret_cast<const Entry*>(this + 1); }
        Node** children() { return reinterpret_cast<Node**>(entries() + popcount(datamap)); }
        Node* const* children() const { return reinterpret_cast<Node* const*>(entries() + popcount(datamap)); }
        static std::uint32_t words_for(std::uint32_t datamap, std::uint32_t nodemap) {
            return kEntryWords * popcount(datamap) + popcount(nodemap);
        }
        static std::size_t bytes(std::uint32_t words) { return sizeof(Branch) + sizeof(void*) * words; }
    };
    // Followed by its positions.
    struct Collision : Node {
        Collision(std::uint64_t h, std::uint32_t c) : Node(true), hash(h), count(c) {}
        std::uint64_t hash;
        std::uint32_t count;
        std::uint32_t* positions() { return reinterpret_cast<std::uint32_t*>(this + 1); }
        const std::uint32_t* positions() const { return reinterpret_cast<const std::uint32_t*>(this + 1); }
        static std::size_t bytes(std::uint32_t count) { return sizeof(Collision) + sizeof(std::uint32_t) * count; }
    };

    // A node made here, released unless it is handed on.
    class Made {
    public:
        explicit Made(Node* n) : n_(n) {}
        Made(const Made&) = delete;
        Made& operator=(const Made&) = delete;
        ~Made() { release(n_); }
        Node* get() const { return n_; }
        Node* take() { return std::exchange(n_, nullptr); }

    private:
        Node* n_;
    };

    static std::uint32_t bit_of(std::uint64_t hash, unsigned shift) {
        return std::uint32_t{1} << ((hash >> shift) & 31);
    }
    static unsigned rank(std::uint32_t map, std::uint32_t bit) { return popcount(map & (bit - 1)); }

    // A branch of the two maps with room for `words` words (at least what
    // they mark); its entries and children are still to be written, and
    // nothing may fail before the last of them is.
    static Branch* new_branch(std::uint32_t datamap, std::uint32_t nodemap, std::uint32_t words = 0) {
        std::uint32_t needed = Branch::words_for(datamap, nodemap);
        if (words < needed) words = needed;
        return new (block_alloc(Branch::bytes(words))) Branch(datamap, nodemap, static_cast<std::uint8_t>(words));
    }
    static Collision* new_collision(std::uint64_t hash, std::uint32_t count) {
        return new (block_alloc(Collision::bytes(count))) Collision(hash, count);
    }
    static void free_branch(Branch* b) { block_free(b, Branch::bytes(b->words)); }

    static void release(Node* n) {
        if (n && n->refs.decrement()) free_node(n);
    }
    // Frees a node whose last holder let go, and the children only it held
    // (a few levels deep at most).
    static void free_node(Node* n) {
        if (n->collision) {
            Collision* c = static_cast<Collision*>(n);
            block_free(c, Collision::bytes(c->count));
            return;
        }
        Branch* b = static_cast<Branch*>(n);
        Node** children = b->children();
        for (int k = popcount(b->nodemap); k > 0; --k, ++children) {
            if ((*children)->refs.decrement()) free_node(*children);
        }
        free_branch(b);
    }

    static Node* single(std::uint64_t hash, std::uint32_t position) {
        Branch* b = new_branch(bit_of(hash, 0), 0);
        b->entries()[0] = Entry{hash, position};
        return b;
    }

    static Node* collision_of(std::uint64_t hash, std::uint32_t first, std::uint32_t second) {
        Collision* c = new_collision(hash, 2);
        c->positions()[0] = first;
        c->positions()[1] = second;
        return c;
    }

    // A subtrie at `shift` holding the entry `e` and `other`, an entry or a
    // collision node (shared, not taken), whose hash agrees with e's below
    // `shift`.
    static Node* pair(unsigned shift, const Entry& e, Node* other_node, const Entry* other_entry,
                      std::uint64_t other_hash) {
        std::uint32_t bit = bit_of(e.hash, shift);
        std::uint32_t other_bit = bit_of(other_hash, shift);
        if (bit == other_bit) {
            Made below(pair(shift + kBits, e, other_node, other_entry, other_hash));
            Branch* b = new_branch(0, bit);
            b->children()[0] = below.take();
            return b;
        }
        if (other_entry) {
            Branch* b = new_branch(bit | other_bit, 0);
            b->entries()[bit < other_bit ? 0 : 1] = e;
            b->entries()[bit < other_bit ? 1 : 0] = *other_entry;
            return b;
        }
        Branch* b = new_branch(bit, other_bit);
        b->entries()[0] = e;
        b->children()[0] = other_node;
        other_node->refs.increment();
        return b;
    }

    // `b` reshaped to the maps `datamap` and `nodemap`, which add an entry or
    // move one down into a new child: in place when this trie alone holds
    // `b` and it has room, else in a new node (with room to grow, when `b`
    // was this trie's own) that takes its references over, or shares them.
    // `place(entries, children)` writes the new layout from the old one,
    // which it is given in a buffer that does not overlap the new one.
    template <class Place>
    static Branch* reshaped(Branch* b, bool alone, std::uint32_t datamap, std::uint32_t nodemap, Place place) {
        std::uint32_t needed = Branch::words_for(datamap, nodemap);
        if (alone && needed <= b->words) {
            // Room enough: the old layout moves to a buffer on the stack first.
            void* old[2 * 32];
            std::uint32_t used = Branch::words_for(b->datamap, b->nodemap);
            std::memcpy(old, b->entries(), sizeof(void*) * used);
            const Entry* old_entries = reinterpret_cast<const Entry*>(old);
            Node* const* old_children = reinterpret_cast<Node* const*>(old_entries + popcount(b->datamap));
            b->datamap = datamap;
            b->nodemap = nodemap;
            place(b, old_entries, old_children);
            return b;
        }
        Branch* to = new_branch(datamap, nodemap, alone ? std::min<std::uint32_t>(2 * needed, 2 * 32) : needed);
        place(to, b->entries(), b->children());
        int children = popcount(b->nodemap);
        if (alone) {
            free_branch(b);  // its references moved to `to`
        } else {
            for (int k = 0; k < children; ++k) b->children()[k]->refs.increment();
            b->refs.decrement();  // another holder keeps it
        }
        return to;
    }

    // The version of `n`, the node at `shift`, with the position added. It
    // takes over the caller's reference to `n`: a node that only the caller
    // holds is changed or replaced, a shared one is copied and left as it
    // was. If this fails, `n` and the caller's reference are as they were.
    static Node* inserted(Node* n, std::uint64_t hash, std::uint32_t position, unsigned shift) {
        const bool alone = n->refs.unique();
        const Entry added{hash, position};
        if (n->collision) {
            Collision* c = static_cast<Collision*>(n);
            if (c->hash != hash) {
                Node* parted = pair(shift, added, c, nullptr, c->hash);  // holds c itself
                c->refs.decrement();
                return parted;
            }
            Collision* grown = new_collision(hash, c->count + 1);
            std::memcpy(grown->positions(), c->positions(), sizeof(std::uint32_t) * c->count);
            grown->positions()[c->count] = position;
            release(c);
            return grown;
        }
        Branch* b = static_cast<Branch*>(n);
        std::uint32_t bit = bit_of(hash, shift);
        const int entries = popcount(b->datamap);
        const int children = popcount(b->nodemap);
        if (b->nodemap & bit) {
            // Down a level, in this node or in a copy of it.
            unsigned at = rank(b->nodemap, bit);
            if (alone) {
                Node*& slot = b->children()[at];
                slot = inserted(slot, hash, position, shift + kBits);
                return b;
            }
            Made copy(new_branch(b->datamap, b->nodemap));
            Branch* to = static_cast<Branch*>(copy.get());
            std::memcpy(to->entries(), b->entries(), sizeof(Entry) * entries);
            for (int k = 0; k < children; ++k) {
                to->children()[k] = b->children()[k];
                to->children()[k]->refs.increment();
            }
            Node*& slot = to->children()[at];
            slot = inserted(slot, hash, position, shift + kBits);
            b->refs.decrement();
            return copy.take();
        }
        if (b->datamap & bit) {
            // The entry in the way moves down with the new one: into a
            // collision node when the two share the whole hash.
            unsigned at = rank(b->datamap, bit);
            const Entry present = b->entries()[at];
            Made below(present.hash == hash ? collision_of(hash, present.position, position)
                                            : pair(shift + kBits, added, nullptr, &present, present.hash));
            const std::uint32_t nodemap = b->nodemap | bit;
            const unsigned child_at = rank(nodemap, bit);
            Node* moved = below.get();
            Branch* result = reshaped(b, alone, b->datamap & ~bit, nodemap,
                                      [&](Branch* to, const Entry* from, Node* const* from_children) {
                                          std::memcpy(to->entries(), from, sizeof(Entry) * at);
                                          std::memcpy(to->entries() + at, from + at + 1,
                                                      sizeof(Entry) * (entries - at - 1));
                                          Node** out = to->children();
                                          std::memcpy(out, from_children, sizeof(Node*) * child_at);
                                          out[child_at] = moved;
                                          std::memcpy(out + child_at + 1, from_children + child_at,
                                                      sizeof(Node*) * (children - child_at));
                                      });
            below.take();
            return result;
        }
        unsigned at = rank(b->datamap, bit);
        return reshaped(b, alone, b->datamap | bit, b->nodemap,
                        [&](Branch* to, const Entry* from, Node* const* from_children) {
                            std::memcpy(to->entries(), from, sizeof(Entry) * at);
                            to->entries()[at] = added;
                            std::memcpy(to->entries() + at + 1, from + at, sizeof(Entry) * (entries - at));
                            std::memcpy(to->children(), from_children, sizeof(Node*) * children);
                        });
    }

    Node* root_ = nullptr;
};

}  // namespace veldra
