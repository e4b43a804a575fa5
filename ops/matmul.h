#pragma once

#include <cstddef>
#include <memory>

#include "autograd/autograd.h"
#include "core/tensor.h"

namespace kavri {

// Matrix product of Float32 CPU tensors: vectors, matrices and stacks of matrices
// whose batch dimensions broadcast. Each output element is the in-order
// single-precision sum of the rounded products over the inner dimension.
Tensor matmul(const Tensor& a, const Tensor& b);
// Inner product of two vectors of equal length; rank-0 result.
Tensor dot(const Tensor& a, const Tensor& b);
// Swaps two dimensions into a new tensor; swapping a dimension with itself returns
// the input tensor itself (same buffer, same gradient state).
Tensor transpose(const Tensor& input, std::size_t dim0, std::size_t dim1);
// Swaps the last two dimensions; ranks 0 and 1 return the input tensor itself.
Tensor transpose(const Tensor& input);

// Node factories: null when no input requires gradients. dot uses the matmul node.
std::shared_ptr<AutogradNode> make_matmul_node(const Tensor& a, const Tensor& b);
std::shared_ptr<AutogradNode> make_transpose_node(const Tensor& input, std::size_t dim0, std::size_t dim1);

// Internal: [len(u), len(v)] matrix with element (i, j) = u[i] * v[j]; no node.
Tensor matmul_outer_product(const Tensor& u, const Tensor& v);

}  // namespace kavri
