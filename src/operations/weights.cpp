/*
 * Gathers the weights of a weight graph and joins them. joined_weight_of walks each node reachable
 * from the root once, depth first, and folds in the weight of every shared node and the empty
 * weights of every branch. empty_weight_of looks only at the root. Both feed a WeightFold, whose
 * take() is empty when nothing was added.
 */
#include "operations/weights.h"

#include <algorithm>

#include "common/identity_table.h"

namespace veldra {

namespace {

// Folds weights in order: the first one seen is taken as it is, each later
// one is joined onto the accumulated weight.
class WeightFold {
public:
    void add(PyObject* w) {
        if (!acc_) {
            acc_ = PyRef::borrow(w);
        } else {
            acc_.replace(join_weights(acc_.get(), w));
        }
    }
    PyRef take() { return std::move(acc_); }

private:
    PyRef acc_;
};

}  // namespace

PyRef joined_weight_of(const WNode* root) {
    WeightFold fold;
    IdentityTable<bool> visited;
    Vector<const WNode*> todo{root};
    // Depth first, children in order, each node once.
    while (!todo.empty()) {
        interruption_point();
        const WNode* n = todo.back();
        todo.pop_back();
        // A node reached along several paths is skipped after its first visit, so its weight is
        // joined only once.
        if (!visited.insert(n).second) continue;
        if (const WSegment* s = as_wsegment(n)) {
            todo.push_back(s->next.get());
        } else if (const WShared* sh = as_wshared(n)) {
            fold.add(sh->weight->object());
        } else {
            const WBranch* b = as_wbranch(n);
            for (const WeightRef& w : b->empty_weights) fold.add(w->object());
            std::size_t mark = todo.size();
            for (const auto& e : b->edges) {
                for (const WRef& child : e.alternatives) todo.push_back(child.get());
            }
            // Children are pushed in edge order and then reversed in place. The first alternative
            // of the first edge is therefore popped next, which keeps the walk in the edges' own
            // order.
            std::reverse(todo.begin() + mark, todo.end());
        }
    }
    return fold.take();
}

PyRef empty_weight_of(const WNode* root) {
    WeightFold fold;
    if (const WBranch* b = as_wbranch(root)) {
        for (const WeightRef& w : b->empty_weights) fold.add(w->object());
    } else if (const WShared* sh = as_wshared(root)) {
        if (sh->stacks->empty) fold.add(sh->weight->object());
    }
    return fold.take();
}

}  // namespace veldra
