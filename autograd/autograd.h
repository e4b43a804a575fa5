#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/tensor.h"

namespace kavri {

// A backward node: copies of the operation's inputs (they keep the graph below alive)
// and the closure that turns the result's gradient into the inputs' gradients.
struct AutogradNode {
    std::vector<Tensor> inputs;
    std::function<void(const Tensor&)> backward;
};

// Delivers `gradient` to `tensor`: summed down to its shape when broadcasting widened
// it, accumulated, then propagated at once into the tensor's own node (depth first).
void backward_tensor(const Tensor& tensor, const Tensor& gradient);

// Sums a broadcast gradient back to `target` (the inverse of broadcasting).
Tensor reduce_to_shape(const Tensor& gradient, const Shape& target);

// Accumulates into `tensor` and runs its node with the same gradient, without any
// shape reduction: the delivery step of the fused layer nodes, which check shapes themselves.
void deliver_gradient(const Tensor& tensor, const Tensor& gradient);

}  // namespace kavri
