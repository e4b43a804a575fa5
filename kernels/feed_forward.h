#pragma once

#include <cstddef>

namespace kavri {

// The feed-forward block out = GELU(x W1 + b1) W2 + b2, forward and backward.
//
// Note [feed-forward summation order]
// Both projections are double-summed (Note [dense summation order]): each output element
// is float(double(b) + the sum over k, in increasing k, of exact double products). GELU
// and its slope are evaluated in double and rounded once. In the backward every gradient
// is summed in float in increasing index order: the bias gradients over rows, the weight
// gradients over rows, the input gradients over the hidden (resp. output) columns.

// gelu(v) = float((v * 0.5) * (erf(v / sqrt 2) + 1)), in double.
float gelu(float value);
// gelu'(v) = float(0.5 * (erf(v / sqrt 2) + 1) + (exp(-0.5 v^2) / sqrt(2 pi)) * v), in double.
float gelu_derivative(float value);

// out: [rows, E]; input: [rows, E]; w1: [E, H]; b1: [H] or null; w2: [H, E]; b2: [E] or null.
void feed_forward_forward_kernel(float* out, const float* input, const float* w1, const float* b1, const float* w2,
                                 const float* b2, std::size_t rows, std::size_t embed, std::size_t hidden);

// The same forward for training: it also keeps GELU's values and slopes for the backward
// pass, which otherwise projects the input again and evaluates GELU a second time (the
// slope shares the value's erf). act, slope: [rows, H]; the rest as above; out has the
// same bits.
void feed_forward_forward_keeping_slope_kernel(float* out, float* act, float* slope, const float* input,
                                               const float* w1, const float* b1, const float* w2, const float* b2,
                                               std::size_t rows, std::size_t embed, std::size_t hidden);

// pre: [rows, H] = x W1 + b1, bit-identical to the forward's values before GELU.
void feed_forward_pre_activation(float* pre, const float* input, const float* w1, const float* b1, std::size_t rows,
                                 std::size_t embed, std::size_t hidden);

// act[i] = gelu(pre[i]), slope[i] = gelu_derivative(pre[i]); act, slope, pre: [n].
void gelu_with_slope(float* act, float* slope, const float* pre, std::size_t n);

// Gradients of one backward call; every gradient pointer may be null when not wanted.
// dinput: [rows, E]; dw1: [E, H]; db1: [H]; dw2: [H, E]; db2: [E];
// input: [rows, E]; grad: [rows, E]; act, slope: [rows, H]; w2_t: [E, H]; w1_t: [H, E].
void feed_forward_backward_kernel(float* dinput, float* dw1, float* db1, float* dw2, float* db2, const float* input,
                                  const float* grad, const float* act, const float* slope, const float* w2_t,
                                  const float* w1_t, std::size_t rows, std::size_t embed, std::size_t hidden);

}  // namespace kavri
