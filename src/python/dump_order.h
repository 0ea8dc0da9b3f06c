// What the structure dump and its JSON text share: the order in which they
// list the graph, and the words and ids of the format.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/identity_table.h"
#include "nodes/node.h"

namespace veldra::dump {

// The order of a dump: nodes numbered from the root, breadth first, each at
// the edge that first reaches it (weighted nodes "w0", "w1", ..., then
// unweighted ones "u0", ...), and weight holders "a0", ... as the weighted
// nodes holding them come in order. A node's edges come in the order its
// dump lists them: a Branch's empty weights, then its stack edges; a
// Segment's next node; a Shared node's weight, then its stacks.
class DumpOrder {
public:
    explicit DumpOrder(const WNode* root) {
        number(root, wnodes_, wnumbers_);
        number_reached(wnodes_, wnumbers_);
        number_reached(unodes_, unumbers_);
    }

    const Vector<const WNode*>& wnodes() const { return wnodes_; }
    const Vector<const UNode*>& unodes() const { return unodes_; }
    const Vector<const Weight*>& weights() const { return weights_; }
    std::size_t id(const WNode* n) const { return number_of(wnumbers_, n); }
    std::size_t id(const UNode* n) const { return number_of(unumbers_, n); }
    std::size_t id(const Weight* w) const { return number_of(weight_numbers_, w); }

private:
    using Numbers = IdentityTable<std::size_t>;

    template <class T>
    static void number(const T* item, Vector<const T*>& order, Numbers& numbers) {
        auto [at, added] = numbers.insert(item);
        if (!added) return;
        *at = order.size();
        order.push_back(item);
    }
    static std::size_t number_of(const Numbers& numbers, const void* item) {
        const std::size_t* at = numbers.find(item);
        check(at != nullptr, "every dumped item is numbered first");
        return *at;
    }
    // Numbers what the nodes of `order` reach, in order, while `order` grows
    // with them: breadth first through one layer (the weighted layer adds
    // the unweighted nodes below its Shared nodes to theirs).
    template <class N>
    void number_reached(Vector<const N*>& order, Numbers& numbers) {
        constexpr bool weighted = std::is_same_v<N, WNode>;
        for (std::size_t i = 0; i < order.size(); ++i) {
            interruption_point();
            const N* n = order[i];
            if (const auto* s = as_segment(n)) {
                number(s->next.get(), order, numbers);
            } else if (const auto* b = as_branch(n)) {
                if constexpr (weighted) {
                    for (const WeightRef& w : b->empty_weights) number(w.get(), weights_, weight_numbers_);
                }
                number_children(b->edges, order, numbers);
            } else if constexpr (weighted) {
                const WShared* sh = as_wshared(n);
                number(sh->weight.get(), weights_, weight_numbers_);
                number(sh->stacks.get(), unodes_, unumbers_);
            }
        }
    }
    template <class Edges, class T>
    static void number_children(const Edges& edges, Vector<const T*>& order, Numbers& numbers) {
        for (const auto& entry : edges) {
            interruption_point(entry.alternatives.size());
            for (const auto& child : entry.alternatives) number(static_cast<const T*>(child.get()), order, numbers);
        }
    }

    Vector<const WNode*> wnodes_;
    Vector<const UNode*> unodes_;
    Vector<const Weight*> weights_;
    Numbers wnumbers_;
    Numbers unumbers_;
    Numbers weight_numbers_;
};

// Units of interruption_point: a node's entry costs about as much as a few
// dozen values touched elsewhere; each value and edge adds its own share.
inline constexpr std::uint64_t kNodeUnits = 32;
inline constexpr std::uint64_t kEdgeUnits = 16;

// Decimal digits of a number, written without the C library's formatting.
struct Digits {
    explicit Digits(std::uint64_t n) {
        char* at = buffer + sizeof buffer;
        do {
            *--at = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        start = at;
    }
    const char* begin() const { return start; }
    std::size_t size() const { return static_cast<std::size_t>(buffer + sizeof buffer - start); }

    char buffer[20];
    const char* start;
};

// The id text of item `number` of the kind `letter`: "w0", "u3", "a1", ...
struct IdText {
    IdText(char letter, std::size_t number) {
        Digits digits(number);
        text[0] = letter;
        std::memcpy(text + 1, digits.begin(), digits.size());
        size = static_cast<int>(digits.size()) + 1;
    }
    char text[24];
    int size;
};

// The words of the format, spelled once for both dumps.
struct Words {
    enum : int {
        schema, root, nodes, edges, weights, id, enum_, layer, paths, max_depth, variant, empty_weights,
        values_top_first, weight, empty, from, to, kind, value, alternative, schema_name, w0, WKind, UKind,
        weighted, unweighted, Branch, Segment, Shared, stack, segment_next, shared_stacks, count
    };
    static constexpr const char* text[count] = {
        "schema", "root", "nodes", "edges", "weights", "id", "enum", "layer", "paths", "max_depth",
        "variant", "empty_weights", "values_top_first", "weight", "empty", "from", "to", "kind", "value",
        "alternative", "veldra/internal-structure/v1", "w0", "WKind", "UKind", "weighted", "unweighted",
        "Branch", "Segment", "Shared", "stack", "segment_next", "shared_stacks"};

    // The words as strings, made once per process and reused: a dump of a
    // large graph builds millions of dict entries.
    PyObject* at[count] = {};

    static const Words& get();
};

}  // namespace veldra::dump
