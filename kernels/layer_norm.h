#pragma once

#include <cstddef>
#include <vector>

namespace kavri {

// Layer normalisation over the last dimension, forward and backward.
//
// Note [layer norm summation order]
// Per row, in double precision: the mean is the sum of x_j in increasing j, from 0,
// divided by n; the variance is the sum of (x_j - mean)^2 in increasing j divided by n;
// inv = 1 / sqrt(variance + eps). The weight and bias gradients sum over rows in
// increasing order. Rows are computed several at a time only to interleave their
// independent sums, never to reorder one.

// Note [fast layer norm]
// Under Precision::Fast (kernels/precision.h) both kernels compute in float instead:
// every row sum runs over 16 lanes (element j goes to lane j mod 16, in increasing j,
// each lane from +0) and the lanes are then added in a fixed tree (lane l += lane l + w
// for w = 8, 4, 2, 1). mean = sum(x) / n; var = sum((x - mean) * (x - mean)) / n;
// inv = 1 / sqrt(var + float(eps)); y_j = ((x_j - mean) * inv) * w_j + b_j. Backward, with
// xhat_j = (x_j - mean) * inv and h_j = g_j * w_j: s1 = sum(h), s2 = sum(h * xhat),
// dx_j = ((n * h_j - s1) - xhat_j * s2) * (inv / n); dweight_j += xhat_j * g_j and
// dbias_j += g_j over the rows in increasing order. Every step is one rounded float
// operation, none fused, so the order alone fixes the bits: the same for every thread count
// and on the AVX-512, AVX2 and generic paths (the same loop compiled for each set).

// out: [rows, n]; input: [rows, n]; weight, bias: [n].
// y_j = float((x_j - mean) * inv * w_j + b_j), left to right in double.
void layer_norm_forward_kernel(float* out, const float* input, const float* weight, const float* bias,
                               std::size_t rows, std::size_t n, double eps);

// dinput: [rows, n] or null; dweight, dbias: [n] or null (accumulated over rows in
// increasing order); input, grad: [rows, n]; weight: [n].
void layer_norm_backward_kernel(float* dinput, float* dweight, float* dbias, const float* input, const float* grad,
                                const float* weight, std::size_t rows, std::size_t n, double eps);

namespace detail {

// The fast forms' row loops for one instruction set (Note [fast layer norm]), exposed for
// tests; the kernels above run them under Precision::Fast, on the set of
// kernels::preferred_isa(). The backward writes dinput rows and accumulates nothing;
// rows: [rows, n] each.
struct FastLayerNormPath {
    const char* name;
    void (*forward)(float* out, const float* input, const float* weight, const float* bias, std::size_t rows,
                    std::size_t n, float eps);
    void (*backward_input)(float* dinput, const float* input, const float* grad, const float* weight,
                           std::size_t rows, std::size_t n, float eps);
};
// Every path this processor can run, generic first.
std::vector<FastLayerNormPath> layer_norm_fast_paths();

}  // namespace detail

}  // namespace kavri
