#pragma once

#include <cstddef>

namespace kavri {

// Root-mean-square normalisation over the last dimension, forward and backward.
//
// Note [rms norm summation order]
// Per row, in double precision from the widened floats: ms = (sum of x_j * x_j in
// increasing j, from 0) / n; inv = 1 / sqrt(ms + eps). No mean is subtracted and there is
// no shift. The backward recomputes inv from the captured input; with x̂_j = x_j * inv
// and h_j = g_j * w_j (double), S = sum of h_j * x̂_j in increasing j, and
//   dx_j = float((n * h_j - x̂_j * S) * (inv / n)),
// the form LayerNorm's gradient takes once its mean terms vanish. The weight gradient adds
// float(x̂_j * g_j) over the rows in increasing order, in float.
// Threads split rows (forward, input gradient) or weight columns (weight gradient), never
// one sum (Note [deterministic threads]).

// out: [rows, n]; input: [rows, n]; weight: [n].
// y_j = float(x_j * inv * w_j), left to right in double.
void rms_norm_forward_kernel(float* out, const float* input, const float* weight, std::size_t rows, std::size_t n,
                             double eps);

// dinput: [rows, n] or null; dweight: [n] or null (accumulated into, over rows in
// increasing order); input, grad: [rows, n]; weight: [n].
void rms_norm_backward_kernel(float* dinput, float* dweight, const float* input, const float* grad,
                              const float* weight, std::size_t rows, std::size_t n, double eps);

}  // namespace kavri
