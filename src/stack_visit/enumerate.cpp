/*
 * Lists every complete stack of a weighted graph together with its weight, and stops once a cap on
 * distinct stacks is reached. When the root counts exactly one path, enumerate_stacks first tries
 * follow_single_path; otherwise it runs general_walk, a depth-first walk on an explicit work stack
 * that hands each finished path to ResultTable. ResultTable appends stacks to the Enumeration and
 * keeps an open-addressing index over them, so a stack reached a second time joins its weight into
 * the stored entry instead of adding a new one. U nodes record the weight handed down by the step
 * that reached them, and only a WShared sets that weight.
 */
#include "stack_visit/enumerate.h"

#include <algorithm>

#include "common/hash.h"

namespace veldra {

namespace {

using PathBuffer = Vector<const StackValue*>;  // top first

class ResultTable {
public:
    ResultTable(Enumeration& out, std::uint64_t max_stacks) : out_(out), max_stacks_(max_stacks) {}

    // Adds the stack read so far with weight `w`; false on overflow.
    bool record(const PathBuffer& path, PyObject* w) {
        // The stored stack is the path reversed, and its hash mixes the length and each value's
        // cached hash in stored order.
        interruption_point(path.size());
        PathBuffer stack(path.rbegin(), path.rend());
        HashMixer mixer;
        mixer.write(stack.size());
        for (const StackValue* v : stack) mixer.write(static_cast<std::uint64_t>(v->hash()));
        std::uint64_t hash = mixer.finish();

        Vector<EnumeratedStack>& entries = out_.stacks;
        if (!index_.empty()) {
            std::size_t mask = index_.size() - 1;
            // This is linear probing over a power-of-two index: the mask wraps the probe, and the
            // index is never more than half full, so an empty slot always ends the search.
            for (std::size_t slot = hash & mask; index_[slot] != kEmptySlot; slot = (slot + 1) & mask) {
                EnumeratedStack& candidate = entries[index_[slot]];
                if (candidate.hash == hash && same_stack(candidate.values, stack)) {
                    PyObject* joined = join_weights(candidate.weight, w);
                    into_python([&] { Py_DECREF(candidate.weight); });
                    candidate.weight = joined;
                    return true;
                }
            }
        }
        // The cap applies only to new stacks. A repeat found by the probe above still merges even
        // when the table is full.
        if (entries.size() >= max_stacks_) return false;
        Py_INCREF(w);
        entries.push_back(EnumeratedStack{std::move(stack), hash, w});
        // The index grows before the load passes one half. The first entry builds a 16-slot index;
        // the ninth entry (18 > 16) rebuilds it at 32 slots and places every entry again.
        if (entries.size() * 2 > index_.size()) {
            rebuild();
        } else {
            place(entries.size() - 1);
        }
        return true;
    }

private:
    static constexpr std::uint32_t kEmptySlot = UINT32_MAX;

    static bool same_stack(const PathBuffer& stored, const PathBuffer& probe) {
        if (stored.size() != probe.size()) return false;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            if (!values_equal(*stored[i], *probe[i])) return false;
        }
        return true;
    }

    void rebuild() {
        // The result is the smallest power of two that is at least 16 and at least twice the entry
        // count, which keeps the mask valid.
        std::size_t capacity = 16;
        while (capacity < out_.stacks.size() * 2) capacity *= 2;
        index_.assign(capacity, kEmptySlot);
        for (std::size_t i = 0; i < out_.stacks.size(); ++i) place(i);
    }

    void place(std::size_t at) {
        std::size_t mask = index_.size() - 1;
        std::size_t slot = out_.stacks[at].hash & mask;
        while (index_[slot] != kEmptySlot) slot = (slot + 1) & mask;
        index_[slot] = static_cast<std::uint32_t>(at);
    }

    Enumeration& out_;
    std::uint64_t max_stacks_;
    Vector<std::uint32_t> index_;
};

// Follows the one chain of a graph with one path. False when the chain does
// not have the expected shape (the general walk then runs instead).
bool follow_single_path(const WNode* root, PathBuffer& path, PyObject*& weight) {
    // Values are pushed in walk order, and the caller reverses them. A WShared only sets the
    // weight and moves on; the chain ends at a branch with no edges.
    const Node* n = root;
    for (;;) {
        interruption_point();
        switch (n->kind) {
            case Kind::WBranch: {
                const WBranch* b = static_cast<const WBranch*>(n);
                if (b->empty_weights.size() == 1 && b->edges.empty()) {
                    weight = b->empty_weights[0]->object;
                    return true;
                }
                // An empty stack next to edges, or more than one edge or alternative, means more
                // than one path.
                if (!b->empty_weights.empty() || b->edges.size() != 1 || b->edges[0].alternatives.size() != 1) {
                    return false;
                }
                path.push_back(&b->edges[0].key);
                n = b->edges[0].alternatives[0].get();
                break;
            }
            case Kind::WSegment: {
                const WSegment* s = static_cast<const WSegment*>(n);
                for (const StackValue& v : s->segment) path.push_back(&v);
                n = s->next.get();
                break;
            }
            case Kind::WShared: {
                const WShared* sh = static_cast<const WShared*>(n);
                weight = sh->weight->object;
                n = sh->stacks.get();
                break;
            }
            case Kind::UBranch: {
                const UBranch* b = static_cast<const UBranch*>(n);
                // An empty U leaf ends the chain with the weight a WShared set earlier, or with
                // the caller's null if none was met.
                if (b->empty && b->edges.empty()) return true;
                if (b->empty || b->edges.size() != 1 || b->edges[0].alternatives.size() != 1) return false;
                path.push_back(&b->edges[0].key);
                n = b->edges[0].alternatives[0].get();
                break;
            }
            case Kind::USegment: {
                const USegment* s = static_cast<const USegment*>(n);
                for (const StackValue& v : s->segment) path.push_back(&v);
                n = s->next.get();
                break;
            }
        }
    }
}

// Depth-first over every path, without native recursion: the work stack holds
// visits, keys to put on the path and marks to cut the path back to.
struct WalkStep {
    // A Visit uses node and weight, a PushKey uses key, and a Truncate uses length.
    enum Op : std::uint8_t { Visit, PushKey, Truncate } op;
    const Node* node;
    const StackValue* key;
    PyObject* weight;
    std::size_t length;
};

bool general_walk(const WNode* root, ResultTable& table) {
    PathBuffer path;
    Vector<WalkStep> work{{WalkStep::Visit, root, nullptr, nullptr, 0}};
    // For edges e1 and e2, the pushes are e2's Truncate, e2's alternatives and e2's key, then the
    // same three for e1. The pops therefore run e1's key, e1's alternatives in order and e1's
    // Truncate before anything of e2.
    auto push_edges = [&](const auto& edges, PyObject* w) {
        // Pushed in reverse so that they run in table order.
        for (auto e = edges.end(); e != edges.begin();) {
            --e;
            work.push_back({WalkStep::Truncate, nullptr, nullptr, nullptr, path.size()});
            for (auto c = e->alternatives.end(); c != e->alternatives.begin();) {
                --c;
                work.push_back({WalkStep::Visit, c->get(), nullptr, w, 0});
            }
            work.push_back({WalkStep::PushKey, nullptr, &e->key, nullptr, 0});
        }
    };
    // The run's values go on the path at once. The Truncate back to the current length is pushed
    // first, so it runs only after the whole subtree under next is done.
    auto push_run = [&](const SegmentSlice& run, const Node* next, PyObject* w) {
        work.push_back({WalkStep::Truncate, nullptr, nullptr, nullptr, path.size()});
        work.push_back({WalkStep::Visit, next, nullptr, w, 0});
        for (const StackValue& v : run) path.push_back(&v);
    };
    while (!work.empty()) {
        interruption_point();
        WalkStep step = work.back();
        work.pop_back();
        if (step.op == WalkStep::PushKey) {
            path.push_back(step.key);
            continue;
        }
        if (step.op == WalkStep::Truncate) {
            // Each Truncate returns the path to the length it had when its edge or run was pushed,
            // so every sibling sees the same prefix.
            path.resize(step.length);
            continue;
        }
        const Node* n = step.node;
        switch (n->kind) {
            case Kind::WBranch: {
                const WBranch* b = static_cast<const WBranch*>(n);
                // Each empty weight of a W branch is a separate stack ending here, recorded with
                // that weight's object.
                for (const WeightRef& w : b->empty_weights) {
                    if (!table.record(path, w->object)) return false;
                }
                push_edges(b->edges, nullptr);
                break;
            }
            case Kind::WSegment: {
                const WSegment* s = static_cast<const WSegment*>(n);
                push_run(s->segment, s->next.get(), nullptr);
                break;
            }
            case Kind::WShared: {
                const WShared* sh = static_cast<const WShared*>(n);
                // The shared weight travels with the visit and is handed on by every U node below
                // it.
                work.push_back({WalkStep::Visit, sh->stacks.get(), nullptr, sh->weight->object, 0});
                break;
            }
            case Kind::UBranch: {
                const UBranch* b = static_cast<const UBranch*>(n);
                if (b->empty && !table.record(path, step.weight)) return false;
                push_edges(b->edges, step.weight);
                break;
            }
            case Kind::USegment: {
                const USegment* s = static_cast<const USegment*>(n);
                push_run(s->segment, s->next.get(), step.weight);
                break;
            }
        }
    }
    return true;
}

}  // namespace

Enumeration enumerate_stacks(const WNode* root, std::uint64_t max_stacks) {
    Enumeration out;
    // With no paths there is nothing to list. With one path the direct chain is tried first; if
    // the chain has another shape, its partial path is thrown away and the general walk runs.
    if (root->paths == 0) return out;
    if (root->paths == 1) {
        PathBuffer path;
        path.reserve(16);
        PyObject* weight = nullptr;
        if (follow_single_path(root, path, weight)) {
            // A cap of zero leaves no room even for the one stack.
            if (max_stacks == 0) {
                out.overflow = true;
                return out;
            }
            std::reverse(path.begin(), path.end());
            Py_INCREF(weight);
            // This entry bypasses ResultTable, so no hash is computed. The reference taken just
            // above is the one the entry holds.
            out.stacks.push_back(EnumeratedStack{std::move(path), 0, weight});
            return out;
        }
    }
    ResultTable table(out, max_stacks);
    // Overflow is set exactly when record refused a new stack.
    out.overflow = !general_walk(root, table);
    return out;
}

}  // namespace veldra
