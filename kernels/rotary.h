#pragma once

#include <cstddef>

namespace kavri {

// Rotary position embedding of query and key rows, forward and backward.
//
// Note [rotary angles]
// Every head of a row is rotated pair by pair: pair i (features 2i and 2i + 1 of the
// head, i < d / 2, d the head width) turns by the angle position * base^(-2i / d):
//   inv_freq_i = pow(double(base), -double(2 i) / double(d)),
//   angle = double(position) * inv_freq_i, c = cos(angle), s = sin(angle), in double;
//   y0 = float(x0 * c - x1 * s), y1 = float(x0 * s + x1 * c), each rounded once.
// The backward applies the transposed rotation to the gradient:
//   dx0 = float(g0 * c + g1 * s), dx1 = float(g1 * c - g0 * s).
// A row's result depends only on its own values and its position, so rotating the key of
// one new position for a key/value cache gives exactly the bits of that row in a full
// forward over the sequence; rows are independent outputs for threads.

// cos_table, sin_table: [seq_len, head_dim / 2], the angles of positions
// position_offset .. position_offset + seq_len - 1.
void rotary_tables(double* cos_table, double* sin_table, std::size_t position_offset, std::size_t seq_len,
                   std::size_t head_dim, double base);

// x: [batch, seq_len, num_heads * head_dim], rotated in place with the tables of
// rotary_tables (cos_table, sin_table: [seq_len, head_dim / 2]; row s of every batch item
// takes table row s); `transposed` applies the backward's rotation. Lets a caller that
// rotates several tensors at the same positions compute the tables once.
void rotary_rotate_rows(float* x, std::size_t batch, std::size_t seq_len, std::size_t num_heads,
                        std::size_t head_dim, const double* cos_table, const double* sin_table, bool transposed);

// out, input: [batch, seq_len, num_heads * head_dim]; out may be input (rotated in place).
// Row s of every batch item has position position_offset + s.
void rotary_forward_kernel(float* out, const float* input, std::size_t batch, std::size_t seq_len,
                           std::size_t num_heads, std::size_t head_dim, std::size_t position_offset, double base);

// dinput, grad: [batch, seq_len, num_heads * head_dim]; dinput may be grad.
void rotary_backward_kernel(float* dinput, const float* grad, std::size_t batch, std::size_t seq_len,
                            std::size_t num_heads, std::size_t head_dim, std::size_t position_offset, double base);

}  // namespace kavri
