#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "autograd/autograd.h"
#include "core/tensor.h"

namespace kavri {

// Elementwise arithmetic on Float32 CPU tensors with broadcasting (shapes aligned at
// their last dimension, extent 1 stretches). Each returns a new tensor and attaches a
// backward node when an input requires gradients.
Tensor add(const Tensor& a, const Tensor& b);
Tensor sub(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor div(const Tensor& a, const Tensor& b);
Tensor neg(const Tensor& input);

// Node factories: null when no input requires gradients.
std::shared_ptr<AutogradNode> make_add_node(const Tensor& a, const Tensor& b);
std::shared_ptr<AutogradNode> make_sub_node(const Tensor& a, const Tensor& b);
std::shared_ptr<AutogradNode> make_mul_node(const Tensor& a, const Tensor& b);
std::shared_ptr<AutogradNode> make_div_node(const Tensor& a, const Tensor& b);
std::shared_ptr<AutogradNode> make_neg_node(const Tensor& input);

// Internal broadcast helpers.
// The broadcast shape of two shapes; "Broadcast shape mismatch: ..." when they clash.
Shape broadcast_shape(const Shape& a, const Shape& b);
// Linear number, inside an input of shape `input_shape`, of the element feeding the
// output element at `coords` (rank of coords >= rank of input_shape).
std::size_t broadcast_index(const std::vector<std::size_t>& coords, const Shape& input_shape);
// Element strides of an input of shape `shape` seen from an output of rank R >= its
// rank: aligned at the last dimension, 0 where the input has extent 1 or lacks the
// dimension (broadcast). The walking counterpart of broadcast_index.
std::vector<std::size_t> broadcast_strides(const Shape& shape, std::size_t R);

}  // namespace kavri
