/*
 * Implements the gated feed-forward block, forward and backward, on float buffers. The forward
 * joins W1 and W3, and b1 and b3 when given, into pooled scratch laid side by side. It runs one
 * double-summed projection into gate_up, forms h = silu(gate) * up row by row in parallel, and
 * projects h through W2. The backward takes gate_up and hidden as swiglu_hidden_kernel left them
 * and first forms the down-projection gradients. It then builds dcat, the joint gate and up
 * pre-activation gradient, from which the W1, W3 and input gradients follow. A null gradient
 * pointer skips that output's work.
 */
#include "kernels/swiglu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/block_pool.h"
#include "kernels/dense.h"
#include "core/parallel.h"

namespace kavri {

// See Note [swiglu summation order].

namespace {
// The parallel loops pass max(1, kElementGrain / H) rows as their grain. For example, H = 1024
// gives 8 rows, and any H above 8192 gives 1 row.
constexpr std::size_t kElementGrain = 8192;  // elements worth a thread
}  // namespace

// For a large negative a, exp(-x) overflows to infinity and the quotient becomes -0.0 rather than
// NaN. For a large positive a, the result tends to x.
double swiglu_silu(float a) {
    const double x = static_cast<double>(a);
    return x / (1.0 + std::exp(-x));
}

// At a = 0, sigma = 0.5, so the slope is 0.5. The backward loop repeats this exact expression, so
// the two agree bit for bit.
double swiglu_silu_derivative(float a) {
    const double x = static_cast<double>(a);
    const double sigma = 1.0 / (1.0 + std::exp(-x));
    return sigma * (1.0 + x * (1.0 - sigma));
}

// Row k of w13 holds 2H floats. For H = 3 and k = 1, w1[3..6) goes to w13[6..9) and w3[3..6) goes
// to w13[9..12). The buffers must not overlap, since memcpy is used.
void swiglu_join_weights(float* w13, const float* w1, const float* w3, std::size_t embed, std::size_t hidden_dim) {
    const std::size_t H = hidden_dim;
    for (std::size_t k = 0; k < embed; ++k) {
        std::memcpy(w13 + k * 2 * H, w1 + k * H, H * sizeof(float));
        std::memcpy(w13 + k * 2 * H + H, w3 + k * H, H * sizeof(float));
    }
}

// Both b1 and b3 must be non-null here; the forward only calls this when both are present.
void swiglu_join_biases(float* b13, const float* b1, const float* b3, std::size_t hidden_dim) {
    std::memcpy(b13, b1, hidden_dim * sizeof(float));
    std::memcpy(b13 + hidden_dim, b3, hidden_dim * sizeof(float));
}

void swiglu_hidden_kernel(float* gate_up, float* hidden, const float* input, const float* w13, const float* b13,
                          std::size_t rows, std::size_t embed, std::size_t hidden_dim) {
    const std::size_t H = hidden_dim;
    // Fills every row of gate_up before the parallel pass starts. That pass, and later the
    // backward, read both halves of each row.
    project_f64(gate_up, input, embed, 1, w13, b13, rows, embed, 2 * H);
    // Rows are independent outputs (Note [deterministic threads]).
    parallel::for_ranges(rows, std::max<std::size_t>(1, kElementGrain / std::max<std::size_t>(1, H)), 1,
                         [&](std::size_t begin, std::size_t end) {
                             // Each chunk writes only hidden rows [begin, end), so no two chunks
                             // touch the same output.
                             for (std::size_t r = begin; r < end; ++r) {
                                 const float* gate = gate_up + r * 2 * H;
                                 const float* up = gate + H;
                                 float* h = hidden + r * H;
                                 for (std::size_t j = 0; j < H; ++j) {
                                     // The product is taken in double and rounded to float once.
                                     h[j] = static_cast<float>(swiglu_silu(gate[j]) * static_cast<double>(up[j]));
                                 }
                             }
                         });
}

void swiglu_forward_kernel(float* out, const float* input, const float* w1, const float* b1, const float* w3,
                           const float* b3, const float* w2, const float* b2, std::size_t rows, std::size_t embed,
                           std::size_t hidden_dim) {
    // If only one bias were given, half of b13 would stay unjoined. The check therefore rejects
    // that case before any buffer is touched.
    if ((b1 == nullptr) != (b3 == nullptr)) throw std::logic_error("swiglu_forward_kernel: b1 and b3 go together");
    const std::size_t H = hidden_dim;
    // Every buffer is overwritten in full before it is read.
    detail::UninitializedPooledVector<float> w13(embed * 2 * H), b13(b1 != nullptr ? 2 * H : 0);
    // gate_up and hidden live only for this call and are released on return. A backward needs them
    // produced again by swiglu_hidden_kernel.
    detail::UninitializedPooledVector<float> gate_up(rows * 2 * H), hidden(rows * H);
    swiglu_join_weights(w13.data(), w1, w3, embed, H);
    if (b1 != nullptr) swiglu_join_biases(b13.data(), b1, b3, H);
    swiglu_hidden_kernel(gate_up.data(), hidden.data(), input, w13.data(), b1 != nullptr ? b13.data() : nullptr, rows,
                         embed, H);
    // Down projection: hidden [rows, H] through W2 [H, E] into out [rows, E], with b2 added when
    // non-null.
    project_f64(out, hidden.data(), H, 1, w2, b2, rows, H, embed);
}

void swiglu_backward_kernel(float* dinput, float* dw1, float* db1, float* dw3, float* db3, float* dw2, float* db2,
                            const float* input, const float* grad, const float* gate_up, const float* hidden,
                            const float* w2_t, const float* w13_t, std::size_t rows, std::size_t embed,
                            std::size_t hidden_dim) {
    const std::size_t H = hidden_dim;
    // Down projection: db2[o] = sum_r g[r][o]; dw2[j][o] = sum_r h[r][j] * g[r][o].
    if (db2 != nullptr) {
        // add_column_sums_f32 adds onto db2, so db2 is zeroed first; stale values would otherwise
        // leak into the bias gradient.
        std::memset(db2, 0, embed * sizeof(float));
        add_column_sums_f32(db2, grad, rows, embed);
    }
    // dw2 is the transposed hidden rows times grad, summed over rows.
    if (dw2 != nullptr) dense_f32(dw2, hidden, 1, H, grad, nullptr, H, rows, embed);
    // When only the down-projection gradients are wanted, this skips the dh, dcat and W1/W3 work
    // entirely.
    if (dinput == nullptr && dw1 == nullptr && db1 == nullptr && dw3 == nullptr && db3 == nullptr) return;

    // dcat: [rows, 2H], the gate gradient in columns [0, H) and the up gradient in [H, 2H);
    // dh and dcat are overwritten in full. One exp per element serves silu and its slope:
    // the same expressions as swiglu_silu and swiglu_silu_derivative, so the same bits.
    detail::UninitializedPooledVector<float> dh(rows * H);
    // dh = grad · W2ᵀ, giving [rows, H], from the pre-transposed w2_t.
    dense_f32(dh.data(), grad, embed, 1, w2_t, nullptr, rows, embed, H);
    detail::UninitializedPooledVector<float> dcat(rows * 2 * H);
    parallel::for_ranges(rows, std::max<std::size_t>(1, kElementGrain / std::max<std::size_t>(1, H)), 1,
                         [&](std::size_t begin, std::size_t end) {
                             for (std::size_t r = begin; r < end; ++r) {
                                 const float* gate = gate_up + r * 2 * H;
                                 const float* up = gate + H;
                                 const float* dh_row = dh.data() + r * H;
                                 float* da = dcat.data() + r * 2 * H;
                                 float* du = da + H;
                                 for (std::size_t j = 0; j < H; ++j) {
                                     const double d = static_cast<double>(dh_row[j]);
                                     const double x = static_cast<double>(gate[j]);
                                     // A single exp serves both sigma and the silu value du needs.
                                     const double e = std::exp(-x);
                                     const double sigma = 1.0 / (1.0 + e);
                                     const double slope = sigma * (1.0 + x * (1.0 - sigma));
                                     // This is the gate gradient, dh · up · silu'(gate), rounded
                                     // once.
                                     da[j] = static_cast<float>(d * static_cast<double>(up[j]) * slope);
                                     // x / (1 + e) is the same expression swiglu_silu evaluates,
                                     // so du matches the forward's silu bits.
                                     du[j] = static_cast<float>(d * (x / (1.0 + e)));
                                 }
                             }
                         });

    // Gate and up projections: db[j] = sum_r dcat[r][j]; dw[k][j] = sum_r x[r][k] * dcat[r][j];
    // dinput[r][k] = sum over the 2H columns of dcat[r][j] * [W1 | W3][k][j].
    if (db1 != nullptr || db3 != nullptr) {
        // This is a zero-filled PooledVector, unlike the other scratch, because the column sums
        // add into it.
        detail::PooledVector<float> db(2 * H, 0.0f);  // the column sums add to it
        add_column_sums_f32(db.data(), dcat.data(), rows, 2 * H);
        if (db1 != nullptr) std::memcpy(db1, db.data(), H * sizeof(float));
        if (db3 != nullptr) std::memcpy(db3, db.data() + H, H * sizeof(float));
    }
    if (dw1 != nullptr || dw3 != nullptr) {
        detail::UninitializedPooledVector<float> dw(embed * 2 * H);  // [E, 2H], overwritten in full
        // dw = inputᵀ · dcat, [E, 2H]. Row k holds dW1's row k and then dW3's row k.
        dense_f32(dw.data(), input, 1, embed, dcat.data(), nullptr, embed, rows, 2 * H);
        // Splits each dw row. For H = 4 and k = 2, dw1's row comes from dw[16..20) and dw3's from
        // dw[20..24).
        for (std::size_t k = 0; k < embed; ++k) {
            if (dw1 != nullptr) std::memcpy(dw1 + k * H, dw.data() + k * 2 * H, H * sizeof(float));
            if (dw3 != nullptr) std::memcpy(dw3 + k * H, dw.data() + k * 2 * H + H, H * sizeof(float));
        }
    }
    // Sums over all 2H columns of dcat, gate half then up half, against the stacked transposes in
    // w13_t.
    if (dinput != nullptr) dense_f32(dinput, dcat.data(), 2 * H, 1, w13_t, nullptr, rows, 2 * H, embed);
}

}  // namespace kavri
