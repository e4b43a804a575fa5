#include "kernels/feed_forward.h"

#include <cmath>
#include <vector>

#include "core/block_pool.h"
#include "kernels/dense.h"
#include "kernels/gelu.h"
#include "core/parallel.h"
#include "kernels/precision.h"

namespace kavri {

// See Note [feed-forward summation order].

float gelu(float value) {
    const double v = static_cast<double>(value);
    return static_cast<float>((v * 0.5) * (std::erf(v / 1.4142135623730951) + 1.0));
}

float gelu_derivative(float value) {
    const double v = static_cast<double>(value);
    const double cdf = 0.5 * (std::erf(v / 1.4142135623730951) + 1.0);
    const double pdf = std::exp((-0.5 * v) * v) / 2.5066282746310002;
    return static_cast<float>(cdf + pdf * v);
}

namespace {

constexpr std::size_t kGeluGrain = 8192;  // elements worth a thread
constexpr std::size_t kGeluAlign = 16;    // whole vectors per thread where possible

// Either projection (Note [feed-forward summation order]):
// out[r][c] = float(double(b[c]) + sum over k of double(x[r][k]) * double(W[k][c])).
// out: [rows, n_out]; x: [rows, n_in]; weight: [n_in, n_out]; bias: [n_out] or null.
void feed_forward_project(float* out, const float* x, const float* weight, const float* bias, std::size_t rows,
                          std::size_t n_in, std::size_t n_out) {
    project_f64(out, x, n_in, 1, weight, bias, rows, n_in, n_out);
}

// out[i] = gelu(in[i]) (Note [fast GELU] in fast precision); out may equal in.
void gelu_elements(float* out, const float* in, std::size_t n) {
    // Elements are independent outputs (Note [deterministic threads]).
    const bool fast = precision() == Precision::Fast;
    parallel::for_ranges(n, kGeluGrain, kGeluAlign, [&](std::size_t b, std::size_t e) {
        if (fast) {
            gelu_fast_array(out + b, in + b, e - b);
        } else {
            gelu_array(out + b, in + b, e - b);
        }
    });
}

}  // namespace

void feed_forward_forward_kernel(float* out, const float* input, const float* w1, const float* b1, const float* w2,
                                 const float* b2, std::size_t rows, std::size_t embed, std::size_t hidden) {
    // [rows, H]; the projection overwrites all of it.
    detail::UninitializedPooledVector<float> h(rows * hidden);
    feed_forward_project(h.data(), input, w1, b1, rows, embed, hidden);
    gelu_elements(h.data(), h.data(), h.size());
    feed_forward_project(out, h.data(), w2, b2, rows, hidden, embed);
}

void feed_forward_forward_keeping_slope_kernel(float* out, float* act, float* slope, const float* input,
                                               const float* w1, const float* b1, const float* w2, const float* b2,
                                               std::size_t rows, std::size_t embed, std::size_t hidden) {
    detail::UninitializedPooledVector<float> pre(rows * hidden);  // the projection overwrites all of it
    feed_forward_project(pre.data(), input, w1, b1, rows, embed, hidden);
    // The values are gelu_elements' bits in either precision (Note [exact vector GELU],
    // Note [fast GELU]), so the output is the inference forward's.
    gelu_with_slope(act, slope, pre.data(), pre.size());
    feed_forward_project(out, act, w2, b2, rows, hidden, embed);
}

void feed_forward_pre_activation(float* pre, const float* input, const float* w1, const float* b1, std::size_t rows,
                                 std::size_t embed, std::size_t hidden) {
    feed_forward_project(pre, input, w1, b1, rows, embed, hidden);
}

void gelu_with_slope(float* act, float* slope, const float* pre, std::size_t n) {
    // Elements are independent outputs (Note [deterministic threads]).
    const bool fast = precision() == Precision::Fast;  // Note [fast GELU]
    parallel::for_ranges(n, kGeluGrain, kGeluAlign, [&](std::size_t b, std::size_t e) {
        if (fast) {
            gelu_with_slope_fast_array(act + b, slope + b, pre + b, e - b);
        } else {
            gelu_with_slope_array(act + b, slope + b, pre + b, e - b);
        }
    });
}

// Gradients of one backward call; every gradient pointer may be null when not wanted.
// dinput: [rows, E]; dw1: [E, H]; db1: [H]; dw2: [H, E]; db2: [E];
// input: [rows, E]; grad: [rows, E]; act, slope: [rows, H]; w2_t: [E, H]; w1_t: [H, E].
void feed_forward_backward_kernel(float* dinput, float* dw1, float* db1, float* dw2, float* db2, const float* input,
                                  const float* grad, const float* act, const float* slope, const float* w2_t,
                                  const float* w1_t, std::size_t rows, std::size_t embed, std::size_t hidden) {
    const std::size_t cells = rows * hidden;
    // Output projection: db2[o] = sum_r g[r][o]; dw2[j][o] = sum_r act[r][j] * g[r][o];
    // d_act[r][j] = sum_o W2[j][o] * g[r][o] (through W2 transposed); all float, in order.
    if (db2 != nullptr) add_column_sums_f32(db2, grad, rows, embed);
    if (dw2 != nullptr) dense_f32(dw2, act, 1, hidden, grad, nullptr, hidden, rows, embed);
    if (dinput == nullptr && dw1 == nullptr && db1 == nullptr) return;
    // d_act first, then dpre in place; dense_f32 overwrites all of it.
    detail::UninitializedPooledVector<float> dpre(cells);
    dense_f32(dpre.data(), grad, embed, 1, w2_t, nullptr, rows, embed, hidden);
    // Elements are independent outputs (Note [deterministic threads]).
    parallel::for_ranges(cells, kGeluGrain, kGeluAlign, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) dpre[i] = slope[i] * dpre[i];
    });

    // Input projection: db1[j] = sum_r dpre[r][j]; dw1[k][j] = sum_r x[r][k] * dpre[r][j];
    // dinput[r][k] = sum_j W1[k][j] * dpre[r][j] (through W1 transposed).
    if (db1 != nullptr) add_column_sums_f32(db1, dpre.data(), rows, hidden);
    if (dw1 != nullptr) dense_f32(dw1, input, 1, embed, dpre.data(), nullptr, embed, rows, hidden);
    if (dinput != nullptr) dense_f32(dinput, dpre.data(), hidden, 1, w1_t, nullptr, rows, hidden, embed);
}

}  // namespace kavri
