/*
 * Applies rotary position embedding. rotary_tables builds per-position cosine and sine tables in
 * double, and rotate_rows turns each adjacent feature pair of every head by those angles, forwards
 * or transposed for gradients. The forward and backward kernels build tables for their positions
 * and then rotate. rotary_rotate_rows instead takes tables a caller built once and rotates in
 * place. Threads split rows, and each row reads table row r mod seq_len.
 */
#include "kernels/rotary.h"

#include <algorithm>
#include <cmath>

#include "core/block_pool.h"
#include "core/parallel.h"

namespace kavri {

// See Note [rotary angles].

void rotary_tables(double* cos_table, double* sin_table, std::size_t position_offset, std::size_t seq_len,
                   std::size_t head_dim, double base) {
    // One frequency per feature pair; for example, head_dim 64 gives 32.
    const std::size_t pairs = head_dim / 2;
    detail::PooledVector<double> inv_freq(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        // Example: base 10000 with head_dim 4 gives inv_freq 1 for i = 0 and 10000^(-0.5) = 0.01
        // for i = 1.
        inv_freq[i] = std::pow(base, -static_cast<double>(2 * i) / static_cast<double>(head_dim));
    }
    for (std::size_t s = 0; s < seq_len; ++s) {
        // Includes the offset, so table row s holds the angles of absolute position
        // position_offset + s. A single-row call with offset p therefore gets the same angles as
        // row p of a full pass.
        const double position = static_cast<double>(position_offset + s);
        for (std::size_t i = 0; i < pairs; ++i) {
            const double angle = position * inv_freq[i];
            cos_table[s * pairs + i] = std::cos(angle);
            sin_table[s * pairs + i] = std::sin(angle);
        }
    }
}

namespace {

// Sign +1: the forward rotation; -1: its transpose (the backward). out may be input.
// cos_table, sin_table: [seq_len, head_dim / 2].
template <int Sign>
void rotate_rows(float* out, const float* input, std::size_t batch, std::size_t seq_len, std::size_t num_heads,
                 std::size_t head_dim, const double* cos_table, const double* sin_table) {
    const std::size_t pairs = head_dim / 2;
    const std::size_t width = num_heads * head_dim;
    const std::size_t rows = batch * seq_len;
    // Rows per task is about 16384 elements but at least one; for example, width 512 gives 32
    // rows, and any width over 16384 gives 1.
    const std::size_t grain = std::max<std::size_t>(1, 16384 / std::max<std::size_t>(1, width));
    // Rows are independent outputs (Note [deterministic threads]).
    parallel::for_ranges(rows, grain, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            // Rows are batch-major, so row r sits at position r mod seq_len of its item. For
            // example, with seq_len 8, row 11 is item 1 at position 3.
            const double* c = cos_table + (r % seq_len) * pairs;
            const double* s = sin_table + (r % seq_len) * pairs;
            const float* x = input + r * width;
            float* y = out + r * width;
            for (std::size_t h = 0; h < num_heads; ++h) {
                for (std::size_t i = 0; i < pairs; ++i) {
                    const std::size_t at = h * head_dim + 2 * i;
                    // Both read before either is written: out may be input.
                    const double x0 = static_cast<double>(x[at]);
                    const double x1 = static_cast<double>(x[at + 1]);
                    // Sign is a template constant, so each instantiation keeps only one branch.
                    if (Sign > 0) {
                        y[at] = static_cast<float>(x0 * c[i] - x1 * s[i]);
                        y[at + 1] = static_cast<float>(x0 * s[i] + x1 * c[i]);
                    } else {
                        // This is the rotation by the negative angle. Applied after the forward,
                        // it returns the pair up to float rounding.
                        y[at] = static_cast<float>(x0 * c[i] + x1 * s[i]);
                        y[at + 1] = static_cast<float>(x1 * c[i] - x0 * s[i]);
                    }
                }
            }
        }
    });
}

// Builds tables for seq_len positions only, not batch * seq_len, because every batch item shares
// the same positions.
template <int Sign>
void rotate_rows(float* out, const float* input, std::size_t batch, std::size_t seq_len, std::size_t num_heads,
                 std::size_t head_dim, std::size_t position_offset, double base) {
    const std::size_t pairs = head_dim / 2;
    detail::PooledVector<double> cos_table(seq_len * pairs), sin_table(seq_len * pairs);
    rotary_tables(cos_table.data(), sin_table.data(), position_offset, seq_len, head_dim, base);
    rotate_rows<Sign>(out, input, batch, seq_len, num_heads, head_dim, cos_table.data(), sin_table.data());
}

}  // namespace

void rotary_rotate_rows(float* x, std::size_t batch, std::size_t seq_len, std::size_t num_heads,
                        std::size_t head_dim, const double* cos_table, const double* sin_table, bool transposed) {
    if (transposed) {
        // Passes x as both out and input; rotate_rows reads both features of a pair before writing
        // either.
        rotate_rows<-1>(x, x, batch, seq_len, num_heads, head_dim, cos_table, sin_table);
    } else {
        rotate_rows<1>(x, x, batch, seq_len, num_heads, head_dim, cos_table, sin_table);
    }
}

void rotary_forward_kernel(float* out, const float* input, std::size_t batch, std::size_t seq_len,
                           std::size_t num_heads, std::size_t head_dim, std::size_t position_offset, double base) {
    rotate_rows<1>(out, input, batch, seq_len, num_heads, head_dim, position_offset, base);
}

void rotary_backward_kernel(float* dinput, const float* grad, std::size_t batch, std::size_t seq_len,
                            std::size_t num_heads, std::size_t head_dim, std::size_t position_offset, double base) {
    rotate_rows<-1>(dinput, grad, batch, seq_len, num_heads, head_dim, position_offset, base);
}

}  // namespace kavri
