#include "python/dump.h"

#include <deque>
#include <string>
#include <unordered_map>

namespace veldra {

namespace {

PyRef text(const std::string& s) { return PyRef::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }
PyRef text(const char* s) { return PyRef::check(PyUnicode_FromString(s)); }
PyRef number(std::uint64_t n) { return PyRef::check(PyLong_FromUnsignedLongLong(n)); }

void set(const PyRef& dict, const char* key, const PyRef& value) {
    check_status(PyDict_SetItemString(dict.get(), key, value.get()));
}
void set(const PyRef& dict, const char* key, PyObject* borrowed) {
    check_status(PyDict_SetItemString(dict.get(), key, borrowed));
}
void append(const PyRef& list, const PyRef& item) { check_status(PyList_Append(list.get(), item.get())); }

// Numbers things by identity, in order of first sight.
template <class T>
class Numbering {
public:
    // The number of `item`, and whether it is new.
    std::pair<std::uint64_t, bool> intern(const T* item) {
        auto [it, added] = numbers_.try_emplace(item, numbers_.size());
        return {it->second, added};
    }

private:
    std::unordered_map<const T*, std::uint64_t> numbers_;
};

class Dumper {
public:
    PyRef run(const WNode* root) {
        intern_w(root);
        while (!wqueue_.empty()) {
            const WNode* n = wqueue_.front();
            wqueue_.pop_front();
            emit_w(n);
        }
        while (!uqueue_.empty()) {
            const UNode* n = uqueue_.front();
            uqueue_.pop_front();
            emit_u(n);
        }
        PyRef result = PyRef::check(PyDict_New());
        set(result, "schema", text("veldra/internal-structure/v1"));
        set(result, "root", text("w0"));
        set(result, "nodes", nodes_);
        set(result, "edges", edges_);
        set(result, "weights", weights_);
        return result;
    }

private:
    static std::string id(char letter, std::uint64_t n) { return letter + std::to_string(n); }

    std::string intern_w(const WNode* n) {
        auto [number, added] = wnumbers_.intern(n);
        if (added) wqueue_.push_back(n);
        return id('w', number);
    }
    std::string intern_u(const UNode* n) {
        auto [number, added] = unumbers_.intern(n);
        if (added) uqueue_.push_back(n);
        return id('u', number);
    }
    std::string intern_weight(const Weight* w) {
        auto [number, added] = weight_numbers_.intern(w);
        std::string wid = id('a', number);
        if (added) {
            PyRef entry = PyRef::check(PyDict_New());
            set(entry, "id", text(wid));
            set(entry, "value", w->object);
            append(weights_, entry);
        }
        return wid;
    }

    PyRef node_dict(const std::string& nid, const Node* n, bool weighted, const char* variant) {
        PyRef d = PyRef::check(PyDict_New());
        set(d, "id", text(nid));
        set(d, "enum", text(weighted ? "WKind" : "UKind"));
        set(d, "layer", text(weighted ? "weighted" : "unweighted"));
        set(d, "paths", number(n->paths));
        set(d, "max_depth", number(n->max_depth));
        set(d, "variant", text(variant));
        return d;
    }

    static PyRef run_values(const SegmentSlice& run) {
        PyRef list = PyRef::check(PyList_New(0));
        for (const StackValue& v : run) check_status(PyList_Append(list.get(), v.object()));
        return list;
    }

    void edge(const std::string& from, const std::string& to, const char* kind) {
        PyRef e = PyRef::check(PyDict_New());
        set(e, "from", text(from));
        set(e, "to", text(to));
        set(e, "kind", text(kind));
        append(edges_, e);
    }

    template <class Entries, class Intern>
    void stack_edges(const std::string& from, const Entries& entries, Intern intern) {
        for (const auto& entry : entries) {
            for (std::uint32_t i = 0; i < entry.alternatives.size(); ++i) {
                std::string to = intern(entry.alternatives[i].get());
                PyRef e = PyRef::check(PyDict_New());
                set(e, "from", text(from));
                set(e, "to", text(to));
                set(e, "kind", text("stack"));
                set(e, "value", entry.key.object());
                set(e, "alternative", number(i));
                append(edges_, e);
            }
        }
    }

    std::string own_id(const WNode* n) { return intern_w(n); }
    std::string own_id(const UNode* n) { return intern_u(n); }

    void emit_w(const WNode* n) {
        std::string nid = own_id(n);
        PyRef d;
        if (const WSegment* s = as_wsegment(n)) {
            d = node_dict(nid, n, true, "Segment");
            set(d, "values_top_first", run_values(s->segment));
            edge(nid, intern_w(s->next.get()), "segment_next");
        } else if (const WBranch* b = as_wbranch(n)) {
            d = node_dict(nid, n, true, "Branch");
            PyRef ids = PyRef::check(PyList_New(0));
            for (const WeightRef& w : b->empty_weights) append(ids, text(intern_weight(w.get())));
            set(d, "empty_weights", ids);
            stack_edges(nid, b->edges, [this](const WNode* c) { return intern_w(c); });
        } else {
            const WShared* sh = as_wshared(n);
            d = node_dict(nid, n, true, "Shared");
            set(d, "weight", text(intern_weight(sh->weight.get())));
            edge(nid, intern_u(sh->stacks.get()), "shared_stacks");
        }
        append(nodes_, d);
    }

    void emit_u(const UNode* n) {
        std::string nid = own_id(n);
        PyRef d;
        if (const USegment* s = as_usegment(n)) {
            d = node_dict(nid, n, false, "Segment");
            set(d, "values_top_first", run_values(s->segment));
            edge(nid, intern_u(s->next.get()), "segment_next");
        } else {
            const UBranch* b = as_ubranch(n);
            d = node_dict(nid, n, false, "Branch");
            set(d, "empty", b->empty ? Py_True : Py_False);
            stack_edges(nid, b->edges, [this](const UNode* c) { return intern_u(c); });
        }
        append(nodes_, d);
    }

    PyRef nodes_ = PyRef::check(PyList_New(0));
    PyRef edges_ = PyRef::check(PyList_New(0));
    PyRef weights_ = PyRef::check(PyList_New(0));
    Numbering<WNode> wnumbers_;
    Numbering<UNode> unumbers_;
    Numbering<Weight> weight_numbers_;
    std::deque<const WNode*> wqueue_;
    std::deque<const UNode*> uqueue_;
};

}  // namespace

PyRef dump_structure(const WNode* root) { return Dumper().run(root); }

PyRef dump_json(const WNode* root, std::uint64_t indent) {
    PyRef dump = dump_structure(root);
    PyRef json = PyRef::check(PyImport_ImportModule("json"));
    PyRef builtins = PyRef::check(PyImport_ImportModule("builtins"));
    PyRef kwargs = PyRef::check(PyDict_New());
    set(kwargs, "indent", number(indent));
    set(kwargs, "default", PyRef::check(PyObject_GetAttrString(builtins.get(), "repr")));
    PyRef dumps = PyRef::check(PyObject_GetAttrString(json.get(), "dumps"));
    PyRef args = PyRef::check(PyTuple_Pack(1, dump.get()));
    PyRef result = PyRef::check(PyObject_Call(dumps.get(), args.get(), kwargs.get()));
    if (!PyUnicode_Check(result.get())) {
        PyErr_SetString(PyExc_TypeError, "json.dumps did not return a string");
        throw PythonError{};
    }
    return result;
}

}  // namespace veldra
