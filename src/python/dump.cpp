#include "python/dump.h"

#include <cstdio>

namespace veldra {

namespace {

// The strings of the format, made once per process and reused: a dump of a
// large graph builds millions of dict entries.
struct Words {
    enum : int {
        schema, root, nodes, edges, weights, id, enum_, layer, paths, max_depth, variant, empty_weights,
        values_top_first, weight, empty, from, to, kind, value, alternative, schema_name, w0, WKind, UKind,
        weighted, unweighted, Branch, Segment, Shared, stack, segment_next, shared_stacks, count
    };
    PyObject* at[count] = {};

    static const Words& get() {
        static Words words;
        static bool ready = false;
        if (!ready) {
            static const char* const texts[count] = {
                "schema", "root", "nodes", "edges", "weights", "id", "enum", "layer", "paths", "max_depth",
                "variant", "empty_weights", "values_top_first", "weight", "empty", "from", "to", "kind", "value",
                "alternative", "veldra/internal-structure/v1", "w0", "WKind", "UKind", "weighted", "unweighted",
                "Branch", "Segment", "Shared", "stack", "segment_next", "shared_stacks"};
            for (int i = 0; i < count; ++i) {
                if (!words.at[i]) words.at[i] = PyUnicode_InternFromString(texts[i]);
                if (!words.at[i]) throw PythonError{};
            }
            ready = true;
        }
        return words;
    }
};

PyRef new_dict() { return PyRef::check(PyDict_New()); }
PyRef new_list() { return PyRef::check(PyList_New(0)); }
PyRef number(std::uint64_t n) { return PyRef::check(PyLong_FromUnsignedLongLong(n)); }
void append(const PyRef& list, PyObject* item) { check_status(PyList_Append(list.get(), item)); }

// Numbers things of one kind by identity, in order of first sight, and keeps
// the id string of each ("w0", "u3", "a1", ...).
template <class T>
class Numbering {
public:
    explicit Numbering(char letter) : letter_(letter) {}
    // The id of `item`, and whether it was seen for the first time.
    std::pair<PyObject*, bool> intern(const T* item) {
        auto [it, added] = numbers_.try_emplace(item, ids_.size());
        if (added) {
            char text[24];
            int size = std::snprintf(text, sizeof text, "%c%zu", letter_, it->second);
            ids_.push_back(PyRef::check(PyUnicode_FromStringAndSize(text, size)));
        }
        return {ids_[it->second].get(), added};
    }

private:
    char letter_;
    HashMap<const T*, std::size_t> numbers_;
    Vector<PyRef> ids_;
};

class Dumper {
public:
    PyRef run(const WNode* root) {
        intern(root);
        // Breadth first: the queues only grow, and the nodes are emitted in
        // the order they were first seen.
        for (std::size_t i = 0; i < wqueue_.size(); ++i) emit(wqueue_[i]);
        for (std::size_t i = 0; i < uqueue_.size(); ++i) emit(uqueue_[i]);
        PyRef result = new_dict();
        set(result, W::schema, w_.at[W::schema_name]);
        set(result, W::root, w_.at[W::w0]);
        set(result, W::nodes, nodes_.get());
        set(result, W::edges, edges_.get());
        set(result, W::weights, weights_.get());
        return result;
    }

private:
    using W = Words;

    void set(const PyRef& dict, int key, PyObject* value) { check_status(PyDict_SetItem(dict.get(), w_.at[key], value)); }

    PyObject* intern(const WNode* n) {
        auto [nid, added] = wnodes_.intern(n);
        if (added) wqueue_.push_back(n);
        return nid;
    }
    PyObject* intern(const UNode* n) {
        auto [nid, added] = unodes_.intern(n);
        if (added) uqueue_.push_back(n);
        return nid;
    }
    PyObject* intern(const Weight* weight) {
        auto [wid, added] = weight_ids_.intern(weight);
        if (added) {
            PyRef entry = new_dict();
            set(entry, W::id, wid);
            set(entry, W::value, weight->object());
            append(weights_, entry.get());
        }
        return wid;
    }

    PyRef node_dict(PyObject* nid, const Node* n, bool weighted, int variant) {
        PyRef d = new_dict();
        set(d, W::id, nid);
        set(d, W::enum_, w_.at[weighted ? W::WKind : W::UKind]);
        set(d, W::layer, w_.at[weighted ? W::weighted : W::unweighted]);
        set(d, W::paths, number(n->paths).get());
        set(d, W::max_depth, number(n->max_depth).get());
        set(d, W::variant, w_.at[variant]);
        return d;
    }

    PyRef edge(PyObject* from, PyObject* to, int kind) {
        PyRef e = new_dict();
        set(e, W::from, from);
        set(e, W::to, to);
        set(e, W::kind, w_.at[kind]);
        return e;
    }

    template <class N>
    void segment(const PyRef& d, PyObject* nid, const SegmentSlice& run, const N* next) {
        PyRef values = new_list();
        interruption_point(run.len());
        for (const StackValue& v : run) append(values, v.object());
        set(d, W::values_top_first, values.get());
        append(edges_, edge(nid, intern(next), W::segment_next).get());
    }

    template <class Edges>
    void stack_edges(PyObject* nid, const Edges& entries) {
        for (const auto& entry : entries) {
            for (std::uint32_t i = 0; i < entry.alternatives.size(); ++i) {
                interruption_point(kEdgeUnits);
                PyRef e = edge(nid, intern(entry.alternatives[i].get()), W::stack);
                set(e, W::value, entry.key.object());
                set(e, W::alternative, number(i).get());
                append(edges_, e.get());
            }
        }
    }

    // A node's dict costs about as much as a few dozen values touched
    // elsewhere; each value and edge adds its own share.
    static constexpr std::uint64_t kNodeUnits = 32;
    static constexpr std::uint64_t kEdgeUnits = 16;

    void emit(const WNode* n) {
        interruption_point(kNodeUnits);
        PyObject* nid = intern(n);
        PyRef d;
        if (const WSegment* s = as_wsegment(n)) {
            d = node_dict(nid, n, true, W::Segment);
            segment(d, nid, s->segment, s->next.get());
        } else if (const WBranch* b = as_wbranch(n)) {
            d = node_dict(nid, n, true, W::Branch);
            PyRef ids = new_list();
            for (const WeightRef& weight : b->empty_weights) append(ids, intern(weight.get()));
            set(d, W::empty_weights, ids.get());
            stack_edges(nid, b->edges);
        } else {
            const WShared* sh = as_wshared(n);
            d = node_dict(nid, n, true, W::Shared);
            set(d, W::weight, intern(sh->weight.get()));
            append(edges_, edge(nid, intern(sh->stacks.get()), W::shared_stacks).get());
        }
        append(nodes_, d.get());
    }

    void emit(const UNode* n) {
        interruption_point(kNodeUnits);
        PyObject* nid = intern(n);
        PyRef d;
        if (const USegment* s = as_usegment(n)) {
            d = node_dict(nid, n, false, W::Segment);
            segment(d, nid, s->segment, s->next.get());
        } else {
            const UBranch* b = as_ubranch(n);
            d = node_dict(nid, n, false, W::Branch);
            set(d, W::empty, b->empty ? Py_True : Py_False);
            stack_edges(nid, b->edges);
        }
        append(nodes_, d.get());
    }

    const Words& w_ = Words::get();
    PyRef nodes_ = new_list();
    PyRef edges_ = new_list();
    PyRef weights_ = new_list();
    Numbering<WNode> wnodes_{'w'};
    Numbering<UNode> unodes_{'u'};
    Numbering<Weight> weight_ids_{'a'};
    Vector<const WNode*> wqueue_;
    Vector<const UNode*> uqueue_;
};

}  // namespace

PyRef dump_structure(const WNode* root) {
    GcPause pause;
    return Dumper().run(root);
}

PyRef dump_json(const WNode* root, std::uint64_t indent) {
    PyRef dump = dump_structure(root);
    PyRef json = PyRef::check(into_python(PyImport_ImportModule, "json"));
    PyRef builtins = PyRef::check(into_python(PyImport_ImportModule, "builtins"));
    PyRef kwargs = PyRef::check(into_python(PyDict_New));
    check_status(PyDict_SetItemString(kwargs.get(), "indent", number(indent).get()));
    PyRef repr = PyRef::check(into_python(PyObject_GetAttrString, builtins.get(), "repr"));
    check_status(PyDict_SetItemString(kwargs.get(), "default", repr.get()));
    PyRef dumps = PyRef::check(into_python(PyObject_GetAttrString, json.get(), "dumps"));
    PyRef args = PyRef::check(into_python(PyTuple_Pack, 1, dump.get()));
    PyRef result = PyRef::check(into_python(PyObject_Call, dumps.get(), args.get(), kwargs.get()));
    if (!PyUnicode_Check(result.get())) {
        set_error(PyExc_TypeError, "json.dumps did not return a string");
        throw PythonError{};
    }
    return result;
}

}  // namespace veldra
