#pragma once

#include <memory>

#include "autograd/autograd.h"
#include "core/tensor.h"

namespace kavri {

// Whole-tensor reductions of a Float32 CPU tensor to a rank-0 Float32 tensor, with a
// backward node when the input requires gradients. Sums run in single precision in
// row-major element order.
Tensor sum(const Tensor& input);
Tensor mean(const Tensor& input);
Tensor max(const Tensor& input);
Tensor min(const Tensor& input);

// Node factories: null when the input does not require gradients.
std::shared_ptr<AutogradNode> make_sum_node(const Tensor& input);
std::shared_ptr<AutogradNode> make_mean_node(const Tensor& input);
std::shared_ptr<AutogradNode> make_max_node(const Tensor& input);
std::shared_ptr<AutogradNode> make_min_node(const Tensor& input);

}  // namespace kavri
