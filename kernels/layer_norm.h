#pragma once

#include <cstddef>

namespace kavri {

// Layer normalisation over the last dimension, forward and backward.
//
// Note [layer norm summation order]
// Per row, in double precision: the mean is the sum of x_j in increasing j, from 0,
// divided by n; the variance is the sum of (x_j - mean)^2 in increasing j divided by n;
// inv = 1 / sqrt(variance + eps). The weight and bias gradients sum over rows in
// increasing order. Rows are computed several at a time only to interleave their
// independent sums, never to reorder one.

// out: [rows, n]; input: [rows, n]; weight, bias: [n].
// y_j = float((x_j - mean) * inv * w_j + b_j), left to right in double.
void layer_norm_forward_kernel(float* out, const float* input, const float* weight, const float* bias,
                               std::size_t rows, std::size_t n, double eps);

// dinput: [rows, n] or null; dweight, dbias: [n] or null (accumulated over rows in
// increasing order); input, grad: [rows, n]; weight: [n].
void layer_norm_backward_kernel(float* dinput, float* dweight, float* dbias, const float* input, const float* grad,
                                const float* weight, std::size_t rows, std::size_t n, double eps);

}  // namespace kavri
