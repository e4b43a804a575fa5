#pragma once

#include "core/tensor.h"

namespace kavri {

// The output projection of a model whose head shares the token embedding table:
// logits = x . T^T + b, T the [V, E] embedding table (one tensor, two uses). The sums
// follow Note [dense summation order] (single precision, inner index ascending), like
// Linear with the transposed table as its weight. The backward node delivers the input's
// gradient, then the table's, then the bias's; the table's gradient from this node and
// from the embedding lookup arrive separately and are added in the order the backward
// pass delivers them.
// input: [.., E]; table: [V, E]; bias: [V] when has_bias (otherwise never read).
// Returns [.., V].
Tensor tied_output_head_forward(const Tensor& input, const Tensor& table, const Tensor& bias, bool has_bias);

}  // namespace kavri
