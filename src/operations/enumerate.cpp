#include "operations/enumerate.h"

#include <algorithm>
#include <new>

#include "common/flat_table.h"
#include "common/hash.h"
#include "common/no_index.h"

namespace veldra {

namespace {

using PathBuffer = Vector<const StackValue*>;  // top first

class ResultTable {
public:
    ResultTable(Enumeration& out, std::uint64_t max_stacks) : out_(out), max_stacks_(max_stacks) {}

    // Adds the stack read so far with weight `w`; false on overflow.
    bool record(const PathBuffer& path, PyObject* w) {
        interruption_point(path.size());
        PathBuffer stack(path.rbegin(), path.rend());
        HashMixer mixer;
        mixer.write(stack.size());
        for (const StackValue* v : stack) mixer.write(static_cast<std::uint64_t>(v->hash()));
        std::uint64_t hash = mixer.finish();

        Vector<EnumeratedStack>& entries = out_.stacks;
        if (!index_.empty()) {
            const std::uint32_t at = index_.find(hash, [&](std::uint32_t at) {
                return entries[at].hash == hash && same_stack(entries[at].values, stack);
            });
            if (at != kNoIndex) {
                repeated_ = true;
                EnumeratedStack& candidate = entries[at];
                candidate.weight.replace(join_weights(candidate.weight.get(), w));
                return true;
            }
        }
        if (entries.size() >= max_stacks_) return false;
        entries.push_back(EnumeratedStack{std::move(stack), hash, PyRef::borrow(w)});
        if (entries.size() * 2 > index_.capacity()) {
            rebuild();
        } else {
            place(entries.size() - 1);
        }
        return true;
    }

    // Whether some stack has been recorded twice.
    bool repeated() const { return repeated_; }

private:
    static bool same_stack(const PathBuffer& stored, const PathBuffer& probe) {
        if (stored.size() != probe.size()) return false;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            if (!values_equal(*stored[i], *probe[i])) return false;
        }
        return true;
    }

    void rebuild() {
        index_.reset(FlatIndex::capacity_for(out_.stacks.size(), 16));
        for (std::size_t i = 0; i < out_.stacks.size(); ++i) place(i);
    }

    void place(std::size_t at) { index_.insert(out_.stacks[at].hash, static_cast<std::uint32_t>(at)); }

    Enumeration& out_;
    std::uint64_t max_stacks_;
    FlatIndex index_;
    bool repeated_ = false;
};

// Adds a run's values to `path` (a segment of either layer); the node below it.
template <class Segment>
const Node* read_run(const Segment* s, PathBuffer& path) {
    for (const StackValue& v : s->segment) path.push_back(&v);
    return s->next.get();
}

// Follows the one chain of a graph with one path. False when the chain does
// not have the expected shape (the general walk then runs instead).
bool follow_single_path(const WNode* root, PathBuffer& path, PyObject*& weight) {
    const Node* n = root;
    for (;;) {
        interruption_point();
        switch (n->kind) {
            case Kind::WBranch: {
                const WBranch* b = static_cast<const WBranch*>(n);
                if (b->empty_weights.size() == 1 && b->edges.empty()) {
                    weight = b->empty_weights[0]->object();
                    return true;
                }
                if (!b->empty_weights.empty() || b->edges.size() != 1 || b->edges[0].alternatives.size() != 1) {
                    return false;
                }
                path.push_back(&b->edges[0].key);
                n = b->edges[0].alternatives[0].get();
                break;
            }
            case Kind::WSegment:
                n = read_run(static_cast<const WSegment*>(n), path);
                break;
            case Kind::WShared: {
                const WShared* sh = static_cast<const WShared*>(n);
                weight = sh->weight->object();
                n = sh->stacks.get();
                break;
            }
            case Kind::UBranch: {
                const UBranch* b = static_cast<const UBranch*>(n);
                if (b->empty && b->edges.empty()) return true;
                if (b->empty || b->edges.size() != 1 || b->edges[0].alternatives.size() != 1) return false;
                path.push_back(&b->edges[0].key);
                n = b->edges[0].alternatives[0].get();
                break;
            }
            case Kind::USegment:
                n = read_run(static_cast<const USegment*>(n), path);
                break;
        }
    }
}

// The prefixes the walk has read, top first, each numbered once up to
// equality of its values: a prefix is its parent prefix and one more value.
// Values compare by identity, then, among those of equal hash, with
// values_equal (the stored one on the left).
class PrefixNumbering {
public:
    static constexpr std::uint32_t kEmpty = 0;

    PrefixNumbering() { entries_.push_back(Entry{kEmpty, nullptr, 0}); }

    // The number of `parent` followed by `value`.
    std::uint32_t extend(std::uint32_t parent, const StackValue* value) {
        HashMixer mixer;
        mixer.write(parent);
        mixer.write(static_cast<std::uint64_t>(value->hash()));
        std::uint64_t hash = mixer.finish();
        if ((entries_.size() + 1) * 2 > index_.capacity()) rebuild();
        const FlatIndex::Probe found = index_.probe(hash, [&](std::uint32_t at) {
            const Entry& e = entries_[at];
            return e.hash == hash && e.parent == parent && values_equal(*e.value, *value);
        });
        if (found.position != kNoIndex) return found.position;
        if (entries_.size() >= kNoIndex) throw std::bad_alloc();
        std::uint32_t id = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back(Entry{parent, value, hash});
        index_.fill(found.slot, id);
        return id;
    }

private:
    struct Entry {
        std::uint32_t parent;
        const StackValue* value;
        std::uint64_t hash;
    };

    void rebuild() {
        FlatIndex index;
        index.reset(index_.empty() ? 64 : index_.capacity() * 2);
        for (std::size_t id = 1; id < entries_.size(); ++id) index.insert(entries_[id].hash, static_cast<std::uint32_t>(id));
        index_ = std::move(index);
    }

    Vector<Entry> entries_;
    FlatIndex index_;
};

// The states the walk has entered: a node, the prefix read above it and the
// weight carried into it. What a state reads below itself depends on nothing
// else, so a state entered again adds only stacks already recorded, with
// weights already joined into theirs: the walk skips it.
class VisitedStates {
public:
    // True the first time the state is seen.
    bool enter(const Node* node, std::uint32_t prefix, PyObject* weight) {
        const State state{node, weight, prefix};
        auto [slot, fresh] = states_.insert(state);
        if (fresh) *slot = state;
        return fresh;
    }

private:
    struct State {
        const Node* node = nullptr;
        PyObject* weight = nullptr;
        std::uint32_t prefix = 0;
    };
    struct Traits {
        using Slot = State;
        using Key = State;
        static constexpr std::size_t kFirstCapacity = 64;
        static std::uint64_t hash(const State& s) {
            HashMixer mixer;
            mixer.write(reinterpret_cast<std::uintptr_t>(s.node));
            mixer.write(s.prefix);
            mixer.write(reinterpret_cast<std::uintptr_t>(s.weight));
            return mixer.finish();
        }
        static bool is_free(const State& s) { return !s.node; }
        static bool holds(const State& s, const State& key) {
            return s.node == key.node && s.prefix == key.prefix && s.weight == key.weight;
        }
        static State key_of(const State& s) { return s; }
    };

    FlatTable<Traits> states_;
};

// Depth-first over the paths, without native recursion: the work stack holds
// visits, keys to put on the path and marks to cut the path back to.
//
// A state entered twice reads the same stacks twice, so until some stack has
// been recorded twice no state has been, and the walk keeps no states: it
// costs what the stacks it lists cost. From the first repeat on, it looks up
// every node that more than one holder reaches (only those can be entered
// twice in the same state) among the states entered since; a state entered
// before and again after that moment is walked twice at most. The prefix
// numbers the lookups need are computed as far as the path goes, and kept for
// the part of the path a cut leaves.
struct WalkStep {
    enum Op : std::uint8_t { Visit, PushKey, Truncate } op;
    const Node* node;
    const StackValue* key;
    PyObject* weight;
    std::size_t length;
};

class GeneralWalk {
public:
    explicit GeneralWalk(ResultTable& table) : table_(table) {}

    // False on overflow.
    bool run(const WNode* root) {
        work_.push_back({WalkStep::Visit, root, nullptr, nullptr, 0});
        while (!work_.empty()) {
            interruption_point();
            WalkStep step = work_.back();
            work_.pop_back();
            switch (step.op) {
                case WalkStep::PushKey: path_.push_back(step.key); break;
                case WalkStep::Truncate: cut(step.length); break;
                case WalkStep::Visit:
                    if (!first_entry(step.node, step.weight)) break;
                    if (!visit(step.node, step.weight)) return false;
                    break;
            }
        }
        return true;
    }

private:
    bool first_entry(const Node* n, PyObject* w) {
        if (!table_.repeated() || n->refs.unique()) return true;
        return visited_.enter(n, prefix_number(), w);
    }

    std::uint32_t prefix_number() {
        numbers_.resize(path_.size() + 1);
        for (; numbered_ < path_.size(); ++numbered_) {
            interruption_point();
            numbers_[numbered_ + 1] = prefixes_.extend(numbers_[numbered_], path_[numbered_]);
        }
        return numbers_[path_.size()];
    }

    void cut(std::size_t length) {
        path_.resize(length);
        numbered_ = std::min(numbered_, length);
    }

    bool visit(const Node* n, PyObject* w) {
        switch (n->kind) {
            case Kind::WBranch: {
                const WBranch* b = static_cast<const WBranch*>(n);
                for (const WeightRef& weight : b->empty_weights) {
                    if (!table_.record(path_, weight->object())) return false;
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
                work_.push_back({WalkStep::Visit, sh->stacks.get(), nullptr, sh->weight->object(), 0});
                break;
            }
            case Kind::UBranch: {
                const UBranch* b = static_cast<const UBranch*>(n);
                if (b->empty && !table_.record(path_, w)) return false;
                push_edges(b->edges, w);
                break;
            }
            case Kind::USegment: {
                const USegment* s = static_cast<const USegment*>(n);
                push_run(s->segment, s->next.get(), w);
                break;
            }
        }
        return true;
    }

    template <class Edges>
    void push_edges(const Edges& edges, PyObject* w) {
        // Pushed in reverse so that they run in table order.
        for (std::size_t i = edges.size(); i > 0;) {
            const auto* e = &edges[--i];
            work_.push_back({WalkStep::Truncate, nullptr, nullptr, nullptr, path_.size()});
            for (auto c = e->alternatives.end(); c != e->alternatives.begin();) {
                --c;
                work_.push_back({WalkStep::Visit, c->get(), nullptr, w, 0});
            }
            work_.push_back({WalkStep::PushKey, nullptr, &e->key, nullptr, 0});
        }
    }

    void push_run(const SegmentSlice& run, const Node* next, PyObject* w) {
        work_.push_back({WalkStep::Truncate, nullptr, nullptr, nullptr, path_.size()});
        work_.push_back({WalkStep::Visit, next, nullptr, w, 0});
        for (const StackValue& v : run) path_.push_back(&v);
    }

    ResultTable& table_;
    PathBuffer path_;
    Vector<WalkStep> work_;
    VisitedStates visited_;
    PrefixNumbering prefixes_;
    Vector<std::uint32_t> numbers_{PrefixNumbering::kEmpty};  // of the path's first `numbered_` + 1 prefixes
    std::size_t numbered_ = 0;
};

}  // namespace

Enumeration enumerate_stacks(const WNode* root, std::uint64_t max_stacks) {
    Enumeration out;
    if (root->paths == 0) return out;
    if (root->paths == 1) {
        PathBuffer path;
        path.reserve(16);
        PyObject* weight = nullptr;
        if (follow_single_path(root, path, weight)) {
            if (max_stacks == 0) {
                out.overflow = true;
                return out;
            }
            std::reverse(path.begin(), path.end());
            out.stacks.push_back(EnumeratedStack{std::move(path), 0, PyRef::borrow(weight)});
            return out;
        }
    }
    ResultTable table(out, max_stacks);
    out.overflow = !GeneralWalk(table).run(root);
    return out;
}

}  // namespace veldra
