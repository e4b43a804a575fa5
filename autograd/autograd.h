#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/checks.h"
#include "core/tensor.h"

namespace kavri {

// A backward node: copies of the operation's inputs (they keep the graph below alive)
// and the closure that turns the result's gradient into the inputs' gradients.
// Releasing a graph never recurses: the destructor hands what the node holds to a
// per-thread worklist, so a chain of any length is released in a loop.
struct AutogradNode {
    std::vector<Tensor> inputs;
    std::function<void(const Tensor&)> backward;

    ~AutogradNode();
};

// Note [two backward passes]
// Both passes run on an explicit stack: a backward function's deliveries
// (backward_tensor, deliver_gradient) are queued while it runs and handled by the pass
// after it returns, so no graph depth can exhaust the call stack.
// - Depth first (the default): each delivery is accumulated into its tensor and then,
//   before the next delivery of the same node, propagated through the tensor's node and
//   everything below it. Every contribution travels separately; a node reached along k
//   paths runs k times. The order of additions into every gradient is that of a plain
//   recursion (a node's first input's whole subtree before its second input), which
//   fixes the bits.
// - Accumulated: the nodes reachable from the root (through their `inputs` lists) are put
//   in reverse topological order by a depth-first walk that takes inputs in argument
//   order. Each node runs once, after every node above it, with the sum of the
//   contributions its result received, added in the order they arrived (c1 + c2 + c3 ...).
//   Deliveries are still accumulated into their tensors one by one as they arrive. The
//   schedule is a function of the graph alone, so the bits are the same on every run and
//   vector backend; they differ from the depth-first pass only in rounding, and not at
//   all where no tensor is reached twice. A pending sum lives until its node has run.

// Delivers `gradient` to `tensor`: summed down to its shape when broadcasting widened
// it, accumulated, then propagated into the tensor's own node by the running pass
// (Note [two backward passes]).
void backward_tensor(const Tensor& tensor, const Tensor& gradient);

// Sums a broadcast gradient back to `target` (the inverse of broadcasting).
Tensor reduce_to_shape(const Tensor& gradient, const Shape& target);

// Accumulates into `tensor` and runs its node with the same gradient, without any
// shape reduction: the delivery step of the fused layer nodes, which check shapes themselves.
void deliver_gradient(const Tensor& tensor, const Tensor& gradient);

// Note [backward pass cache]
// The depth-first pass propagates every gradient contribution separately, so a fused
// layer's node runs once per path from the root (2 * 4^(l-1) times for the attention of layer l of the
// decoder, counted from the top), and every run first recomputes the same forward values
// (projections, probabilities, activations, transposed weights) from its captured input
// and parameters before the work that depends on the incoming gradient. A node may keep
// those values in a PassCache for the rest of the pass. Reusing them cannot change a bit:
// - A reused value is the very computation a later run would repeat, on the very same
//   data: while a pass runs, backward functions write only into gradient tensors, which
//   have buffers of their own, never into a node's captured inputs or parameters.
// - A pass is one outermost depth-first Tensor::backward call on this thread. Each pass
//   gets a fresh id and a cache is valid only for the id it was filled in, so the next pass (after an
//   optimiser step, or a parameter changed by hand) recomputes from the values then.
// - Outside a pass (a node's backward function called directly) nothing is cached.
// - Caches are emptied when the outermost call returns or throws, so their memory is held
//   only while the pass runs.
// - The accumulated pass runs every node once, so it keeps nothing: during it the pass id
//   is 0 and every backward function computes into a local Values.
// A backward function that wrote into a node's input or parameter data during a pass
// would break the first point; none of the engine's does.
namespace backward_pass {

// The id of the pass running on this thread, 0 when none runs.
std::uint64_t current_id() noexcept;

// Runs `release` when the pass running on this thread ends, normally or by an exception.
// Called only inside a pass; `release` must not throw.
void release_at_end(std::function<void()> release);

}  // namespace backward_pass

// Brackets one Tensor::backward call: the outermost scope on a thread opens a pass with a
// new id; its end runs the registered releases and closes the pass.
class BackwardPassScope {
public:
    BackwardPassScope();
    ~BackwardPassScope();
    BackwardPassScope(const BackwardPassScope&) = delete;
    BackwardPassScope& operator=(const BackwardPassScope&) = delete;
};

// Per-node store of the forward values a backward function recomputes, kept for the rest
// of one pass (Note [backward pass cache]). Create it with std::make_shared and capture the
// shared pointer in the node's closure.
template <class Values>
class PassCache : public std::enable_shared_from_this<PassCache<Values>> {
public:
    // Inside a pass: the values kept for it, default-constructed at the node's first run in
    // the pass, then holding whatever earlier runs filled in. Outside a pass: null, and the
    // caller computes into a local Values instead.
    Values* values() {
        const std::uint64_t pass = backward_pass::current_id();
        if (pass == 0) return nullptr;
        if (pass != pass_) {
            values_ = Values();
            std::weak_ptr<PassCache> self = this->weak_from_this();
            KAVRI_INVARIANT(!self.expired());
            backward_pass::release_at_end([self]() noexcept {
                if (std::shared_ptr<PassCache> cache = self.lock()) cache->release();
            });
            pass_ = pass;
        }
        return &values_;
    }

private:
    void release() noexcept {
        values_ = Values();
        pass_ = 0;
    }

    std::uint64_t pass_ = 0;  // the pass values_ belongs to; 0 when empty
    Values values_;
};

}  // namespace kavri
