#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "core/tensor.h"

namespace kavri {

// Shape and indexing operations. They move whole elements as bytes (any dtype),
// always return a tensor with a buffer of its own, and stand outside autograd:
// results never require gradients.

Tensor slice(const Tensor& input, std::size_t dim, std::size_t start, std::size_t stop, std::size_t step = 1);
Tensor concatenate(const std::vector<Tensor>& tensors, std::size_t dim);
Tensor reshape(const Tensor& input, const Shape& shape);
Tensor reshape(const Tensor& input, std::initializer_list<std::size_t> extents);
Tensor flatten(const Tensor& input);
Tensor flatten(const Tensor& input, std::size_t start_dim, std::size_t end_dim);
Tensor index(const Tensor& input, const std::vector<std::size_t>& indices);
Tensor index(const Tensor& input, std::size_t position);
Tensor squeeze(const Tensor& input);
Tensor squeeze(const Tensor& input, std::size_t dim);
Tensor stack(const std::vector<Tensor>& tensors, std::size_t dim);
Tensor unsqueeze(const Tensor& input, std::size_t dim);

}  // namespace kavri
