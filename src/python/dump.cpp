/*
 * Builds the structure dump of a graph as Python dicts and lists. A DumpOrder numbers every node
 * and weight once, and the constructor makes each id string in advance, so every dict and edge
 * naming an item reuses one str. run emits weighted nodes, then unweighted ones. Each node adds
 * its dict to the nodes list and its outgoing edges to the edges list. The weights are listed
 * last, and the five lists and words are joined under the format's interned keys. Failed list,
 * dict and append calls throw PythonError through check_status.
 */
#include "python/dump.h"

#include <type_traits>

#include "python/dump_order.h"

namespace veldra {

namespace {

using dump::DumpOrder;
using dump::IdText;
using dump::kEdgeUnits;
using dump::kNodeUnits;
using dump::Words;

// Lists start at length zero and grow only through append.
PyRef new_dict() { return PyRef::check(PyDict_New()); }
PyRef new_list() { return PyRef::check(PyList_New(0)); }
PyRef number(std::uint64_t n) { return PyRef::check(PyLong_FromUnsignedLongLong(n)); }
void append(const PyRef& list, PyObject* item) { check_status(PyList_Append(list.get(), item)); }

// The dump as dicts and lists.
class StructureDump {
public:
    // Ids are indexed by the DumpOrder number, so id(n) is a vector lookup; the third unweighted
    // node, numbered 2, gets "u2".
    explicit StructureDump(const WNode* root) : order_(root) {
        w_ids_.reserve(order_.wnodes().size());
        for (std::size_t i = 0; i < order_.wnodes().size(); ++i) w_ids_.push_back(id_string('w', i));
        u_ids_.reserve(order_.unodes().size());
        for (std::size_t i = 0; i < order_.unodes().size(); ++i) u_ids_.push_back(id_string('u', i));
        a_ids_.reserve(order_.weights().size());
        for (std::size_t i = 0; i < order_.weights().size(); ++i) a_ids_.push_back(id_string('a', i));
    }

    // Weighted nodes come before unweighted ones, the same order the numbering assigned, so the
    // nodes list reads w0, w1, ..., u0, u1, ....
    PyRef run() {
        PyRef nodes = new_list();
        PyRef edges = new_list();
        for (const WNode* n : order_.wnodes()) emit(n, nodes, edges);
        for (const UNode* n : order_.unodes()) emit(n, nodes, edges);
        PyRef weights = new_list();
        for (std::size_t i = 0; i < order_.weights().size(); ++i) {
            interruption_point();
            PyRef entry = new_dict();
            set(entry, W::id, a_ids_[i].get());
            set(entry, W::value, order_.weights()[i]->object());
            append(weights, entry.get());
        }
        // The root is written as "w0" because DumpOrder numbers the root first.
        PyRef result = new_dict();
        set(result, W::schema, w_.at[W::schema_name]);
        set(result, W::root, w_.at[W::w0]);
        set(result, W::nodes, nodes.get());
        set(result, W::edges, edges.get());
        set(result, W::weights, weights.get());
        return result;
    }

private:
    using W = Words;

    static PyRef id_string(char letter, std::size_t number) {
        interruption_point();
        IdText id(letter, number);
        return PyRef::check(PyUnicode_FromStringAndSize(id.text, id.size));
    }
    // DumpOrder::id checks that the item was numbered; everything reachable from the root was,
    // during the breadth-first pass.
    PyObject* id(const WNode* n) const { return w_ids_[order_.id(n)].get(); }
    PyObject* id(const UNode* n) const { return u_ids_[order_.id(n)].get(); }
    PyObject* id(const Weight* w) const { return a_ids_[order_.id(w)].get(); }

    // Keys are the interned strings of Words, picked by enum index, so no key string is built per
    // entry.
    void set(const PyRef& dict, int key, PyObject* value) { check_status(PyDict_SetItem(dict.get(), w_.at[key], value)); }

    // `variant` is a Words index such as W::Branch, written as its interned string.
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

    // Values are listed in the slice's iteration order, top first, with one interruption charge
    // for the whole run. One segment_next edge then links to the following node.
    template <class N>
    void segment(const PyRef& d, PyObject* nid, const SegmentSlice& run, const N* next, const PyRef& edges) {
        PyRef values = new_list();
        interruption_point(run.len());
        for (const StackValue& v : run) append(values, v.object());
        set(d, W::values_top_first, values.get());
        append(edges, edge(nid, id(next), W::segment_next).get());
    }

    // One edge per alternative, each carrying the entry's key as value and its position; a key
    // with three alternatives gives edges with alternative 0, 1 and 2.
    template <class Edges>
    void stack_edges(PyObject* nid, const Edges& entries, const PyRef& edges) {
        for (const auto& entry : entries) {
            for (std::uint32_t i = 0; i < entry.alternatives.size(); ++i) {
                interruption_point(kEdgeUnits);
                PyRef e = edge(nid, id(entry.alternatives[i].get()), W::stack);
                set(e, W::value, entry.key.object());
                set(e, W::alternative, number(i).get());
                append(edges, e.get());
            }
        }
    }

    // A node of either layer: its dict, and its edges.
    template <class N>
    void emit(const N* n, const PyRef& nodes, const PyRef& edges) {
        // `weighted` selects at compile time the kind and layer words and which branch field
        // exists: weighted branches list empty weight ids, unweighted ones carry an empty flag.
        constexpr bool weighted = std::is_same_v<N, WNode>;
        interruption_point(kNodeUnits);
        PyObject* nid = id(n);
        PyRef d;
        if (const auto* s = as_segment(n)) {
            d = node_dict(nid, n, weighted, W::Segment);
            segment(d, nid, s->segment, s->next.get(), edges);
        } else if (const auto* b = as_branch(n)) {
            d = node_dict(nid, n, weighted, W::Branch);
            if constexpr (weighted) {
                PyRef ids = new_list();
                for (const WeightRef& weight : b->empty_weights) append(ids, id(weight.get()));
                set(d, W::empty_weights, ids.get());
            } else {
                set(d, W::empty, b->empty ? Py_True : Py_False);
            }
            stack_edges(nid, b->edges, edges);
        } else if constexpr (weighted) {
            // A Shared node puts its weight's id in its dict and links to its unweighted stacks
            // node with a shared_stacks edge.
            const WShared* sh = as_wshared(n);
            d = node_dict(nid, n, true, W::Shared);
            set(d, W::weight, id(sh->weight.get()));
            append(edges, edge(nid, id(sh->stacks.get()), W::shared_stacks).get());
        }
        append(nodes, d.get());
    }

    // Words::get interns the format's words once per process; later dumps reuse them.
    const Words& w_ = Words::get();
    DumpOrder order_;
    Vector<PyRef> w_ids_;
    Vector<PyRef> u_ids_;
    Vector<PyRef> a_ids_;
};

}  // namespace

// The collector stays paused until `pause` leaves scope, after the whole result has been built.
PyRef dump_structure(const WNode* root) {
    GcPause pause;
    return StructureDump(root).run();
}

}  // namespace veldra
