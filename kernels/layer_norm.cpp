/*
 * Layer normalisation over rows of length n, forward and backward, in two modes chosen per call by
 * precision(). The exact mode forms each row's mean and inverse deviation in double with
 * index-ordered sums and rounds every output once. It splits work across threads only over
 * independent rows or columns, so the thread count changes no result. The fast mode works in float
 * with a fixed 16-lane summation tree, compiled once per instruction set from one inline body and
 * picked through kernels::preferred_isa(). Both backward paths add dweight and dbias into the
 * caller's arrays, each column summed over rows in increasing order.
 */
#include "kernels/layer_norm.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/block_pool.h"
#include "kernels/isa.h"
#include "core/parallel.h"
#include "kernels/precision.h"

namespace kavri {

// See Note [layer norm summation order].

namespace {

// Row statistics of RB rows at once: every row keeps its own sequential double sums
// (index ascending, from 0), and interleaving the independent rows hides the add latency.
// x: [RB, n]; mean, inv: [RB].
template <int RB>
inline void row_statistics(const float* x, std::size_t n, double eps, double* mean, double* inv) {
    const double dn = static_cast<double>(n);
    double sum[RB];
    for (int r = 0; r < RB; ++r) sum[r] = 0.0;
    // For each j the inner loop touches all RB rows, so each row still adds its values in
    // increasing j, exactly as with RB = 1. The blocking changes speed, not bits.
    for (std::size_t j = 0; j < n; ++j)
        for (int r = 0; r < RB; ++r) sum[r] += static_cast<double>(x[r * n + j]);
    for (int r = 0; r < RB; ++r) mean[r] = sum[r] / dn;
    double sq[RB];
    for (int r = 0; r < RB; ++r) sq[r] = 0.0;
    // The variance is a second pass over deviations from the computed mean, so it never comes from
    // subtracting two large sums.
    for (std::size_t j = 0; j < n; ++j) {
        for (int r = 0; r < RB; ++r) {
            const double d = static_cast<double>(x[r * n + j]) - mean[r];
            sq[r] += d * d;
        }
    }
    // eps keeps a constant row finite: its variance is 0, so with eps = 1e-5, inv is 1/sqrt(1e-5),
    // about 316.2.
    for (int r = 0; r < RB; ++r) inv[r] = 1.0 / std::sqrt(sq[r] / dn + eps);
}

// Statistics of `rows` consecutive rows, four at a time.
// x: [rows, n]; mean, inv: [rows].
void all_row_statistics(const float* x, std::size_t rows, std::size_t n, double eps, double* mean, double* inv) {
    std::size_t r = 0;
    // With rows = 10, rows 0-3 and 4-7 run as blocks and rows 8 and 9 run singly. By the per-row
    // order above, this split changes no value.
    for (; r + 4 <= rows; r += 4) row_statistics<4>(x + r * n, n, eps, mean + r, inv + r);
    for (; r < rows; ++r) row_statistics<1>(x + r * n, n, eps, mean + r, inv + r);
}

// out: [rows, n]; input: [rows, n]; weight, bias: [n].
// y_j = float((x_j - mean) * inv * w_j + b_j), left to right in double.
void layer_norm_forward_rows(float* __restrict out, const float* __restrict input, const float* __restrict weight,
                             const float* __restrict bias, std::size_t rows, std::size_t n, double eps) {
    // Sized for this call's rows, so each thread chunk holds its own statistics.
    detail::PooledVector<double> mean(rows);
    detail::PooledVector<double> inv(rows);
    all_row_statistics(input, rows, n, eps, mean.data(), inv.data());
    for (std::size_t r = 0; r < rows; ++r) {
        const float* x = input + r * n;
        float* y = out + r * n;
        const double m = mean[r];
        const double s = inv[r];
        for (std::size_t j = 0; j < n; ++j) {
            // Formed left to right as ((x - m) * s) * w + b, all in double, and only the result is
            // rounded to float.
            y[j] = static_cast<float>((static_cast<double>(x[j]) - m) * s * static_cast<double>(weight[j]) +
                                      static_cast<double>(bias[j]));
        }
    }
}

// Note [fast layer norm]: one loop body, compiled once per instruction set below.
constexpr std::size_t kFastLanes = 16;
#define KAVRI_LN_INLINE inline __attribute__((always_inline))

// The 16-lane sum of a[j] (b == null) or a[j] * b[j], then the fixed tree.
KAVRI_LN_INLINE float fast_lane_sum(const float* __restrict a, const float* __restrict b, std::size_t n) {
    // Lane l sums the terms at indices congruent to l mod 16, in increasing order, and the tail of
    // fewer than 16 terms goes to the first lanes. For n = 20, lanes 0 to 3 hold two terms each
    // and lanes 4 to 15 hold one.
    float acc[kFastLanes] = {};
    std::size_t j = 0;
    for (; j + kFastLanes <= n; j += kFastLanes) {
        for (std::size_t l = 0; l < kFastLanes; ++l) acc[l] += b == nullptr ? a[j + l] : a[j + l] * b[j + l];
    }
    for (std::size_t l = 0; j + l < n; ++l) acc[l] += b == nullptr ? a[j + l] : a[j + l] * b[j + l];
    // The tree adds acc[8..15] into acc[0..7], then halves to 4, 2 and 1 lanes, so the grouping
    // depends only on n. The loop ends after w = 1 because w /= 2 then gives 0.
    for (std::size_t w = kFastLanes / 2; w >= 1; w /= 2) {
        for (std::size_t l = 0; l < w; ++l) acc[l] += acc[l + w];
    }
    return acc[0];
}

// d[j] = x[j] - mean for a row; returns mean.
KAVRI_LN_INLINE float fast_centre(float* __restrict d, const float* __restrict x, std::size_t n) {
    // The mean is rounded to float before centring, and each d[j] is one float subtraction.
    const float mean = fast_lane_sum(x, nullptr, n) / static_cast<float>(n);
    for (std::size_t j = 0; j < n; ++j) d[j] = x[j] - mean;
    return mean;
}

KAVRI_LN_INLINE float fast_inv(const float* d, std::size_t n, float eps) {
    const float var = fast_lane_sum(d, d, n) / static_cast<float>(n);
    // eps is added in float, after the float division by n.
    return 1.0f / std::sqrt(var + eps);
}

KAVRI_LN_INLINE void fast_forward_rows(float* __restrict out, const float* __restrict input,
                                       const float* __restrict weight, const float* __restrict bias, std::size_t rows,
                                       std::size_t n, float eps) {
    // One scratch row serves every row of the call.
    detail::UninitializedPooledVector<float> d(n);  // written in full for each row
    for (std::size_t r = 0; r < rows; ++r) {
        const float* x = input + r * n;
        float* y = out + r * n;
        fast_centre(d.data(), x, n);
        const float inv = fast_inv(d.data(), n, eps);
        for (std::size_t j = 0; j < n; ++j) y[j] = (d[j] * inv) * weight[j] + bias[j];
    }
}

KAVRI_LN_INLINE void fast_backward_input_rows(float* __restrict dinput, const float* __restrict input,
                                              const float* __restrict grad, const float* __restrict weight,
                                              std::size_t rows, std::size_t n, float eps) {
    // One buffer of 2n floats: the first n hold the centred, then normalised row, and the last n
    // hold h = g * w.
    detail::UninitializedPooledVector<float> xhat(2 * n);  // xhat, then h; written in full for each row
    float* h = xhat.data() + n;
    const float fn = static_cast<float>(n);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* x = input + r * n;
        const float* g = grad + r * n;
        fast_centre(xhat.data(), x, n);
        const float inv = fast_inv(xhat.data(), n, eps);
        for (std::size_t j = 0; j < n; ++j) {
            // Overwriting in place works because xhat[j] is read only at index j.
            xhat[j] = xhat[j] * inv;
            h[j] = g[j] * weight[j];
        }
        const float s1 = fast_lane_sum(h, nullptr, n);
        const float s2 = fast_lane_sum(h, xhat.data(), n);
        const float scale = inv / fn;
        float* dx = dinput + r * n;
        // The input gradient inv / n * (n h_j - sum h - xhat_j * sum(h xhat)), evaluated in float
        // with the parentheses shown.
        for (std::size_t j = 0; j < n; ++j) dx[j] = ((fn * h[j] - s1) - xhat[j] * s2) * scale;
    }
}

// Rows' mean and inv for the parameter gradients, as the other passes form them.
// x: [rows, n]; mean, inv: [rows].
void fast_row_statistics(float* mean, float* inv, const float* x, std::size_t rows, std::size_t n, float eps) {
    detail::UninitializedPooledVector<float> d(n);  // written in full for each row
    for (std::size_t r = 0; r < rows; ++r) {
        mean[r] = fast_centre(d.data(), x + r * n, n);
        inv[r] = fast_inv(d.data(), n, eps);
    }
}

void fast_forward_generic(float* out, const float* input, const float* weight, const float* bias, std::size_t rows,
                          std::size_t n, float eps) {
    fast_forward_rows(out, input, weight, bias, rows, n, eps);
}
__attribute__((target("avx2"))) void fast_forward_avx2(float* out, const float* input, const float* weight,
                                                       const float* bias, std::size_t rows, std::size_t n,
                                                       float eps) {
    fast_forward_rows(out, input, weight, bias, rows, n, eps);
}
__attribute__((target("avx512f,avx512dq,avx2"))) void fast_forward_avx512(float* out, const float* input,
                                                                          const float* weight, const float* bias,
                                                                          std::size_t rows, std::size_t n,
                                                                          float eps) {
    fast_forward_rows(out, input, weight, bias, rows, n, eps);
}
void fast_backward_input_generic(float* dinput, const float* input, const float* grad, const float* weight,
                                 std::size_t rows, std::size_t n, float eps) {
    fast_backward_input_rows(dinput, input, grad, weight, rows, n, eps);
}
__attribute__((target("avx2"))) void fast_backward_input_avx2(float* dinput, const float* input, const float* grad,
                                                              const float* weight, std::size_t rows, std::size_t n,
                                                              float eps) {
    fast_backward_input_rows(dinput, input, grad, weight, rows, n, eps);
}
__attribute__((target("avx512f,avx512dq,avx2"))) void fast_backward_input_avx512(float* dinput, const float* input,
                                                                                 const float* grad,
                                                                                 const float* weight,
                                                                                 std::size_t rows, std::size_t n,
                                                                                 float eps) {
    fast_backward_input_rows(dinput, input, grad, weight, rows, n, eps);
}

// The path of the process's instruction set.
detail::FastLayerNormPath fast_path() {
    // Chosen by the process's set alone; unlike the fast GELU, the AVX2 path here does not need
    // FMA.
    switch (kernels::preferred_isa()) {
        case kernels::Isa::Avx512:
            return {"layer_norm_fast_avx512", fast_forward_avx512, fast_backward_input_avx512};
        case kernels::Isa::Avx2:
            return {"layer_norm_fast_avx2", fast_forward_avx2, fast_backward_input_avx2};
        default:
            return {"layer_norm_fast_generic", fast_forward_generic, fast_backward_input_generic};
    }
}

void fast_forward(float* out, const float* input, const float* weight, const float* bias, std::size_t rows,
                  std::size_t n, double eps) {
    const detail::FastLayerNormPath path = fast_path();
    const float eps_f = static_cast<float>(eps);
    // Rows per task: for n = 768, 16384 / 768 is 21. For n above 4096 the floor of 4 rows applies,
    // and n = 0 counts as 1 so the division is defined.
    const std::size_t grain = std::max<std::size_t>(4, 16384 / std::max<std::size_t>(1, n));
    parallel::for_ranges(rows, grain, 4, [&](std::size_t b, std::size_t e) {
        path.forward(out + b * n, input + b * n, weight, bias, e - b, n, eps_f);
    });
}

void fast_backward(float* dinput, float* dweight, float* dbias, const float* input, const float* grad,
                   const float* weight, std::size_t rows, std::size_t n, double eps) {
    const detail::FastLayerNormPath path = fast_path();
    const float eps_f = static_cast<float>(eps);
    const std::size_t grain = std::max<std::size_t>(4, 16384 / std::max<std::size_t>(1, n));
    // A null dinput skips the input-gradient pass.
    if (dinput != nullptr) {
        parallel::for_ranges(rows, grain, 4, [&](std::size_t b, std::size_t e) {
            path.backward_input(dinput + b * n, input + b * n, grad + b * n, weight, e - b, n, eps_f);
        });
    }
    if (dweight == nullptr && dbias == nullptr) return;
    // mean and inv are filled only when dweight is non-null. The column pass reads them only under
    // that same condition, so a dbias-only call never reads them.
    detail::UninitializedPooledVector<float> mean(rows), inv(rows);  // written in full below
    if (dweight != nullptr) {
        parallel::for_ranges(rows, grain, 4, [&](std::size_t b, std::size_t e) {
            fast_row_statistics(mean.data() + b, inv.data() + b, input + b * n, e - b, n, eps_f);
        });
    }
    // Columns are independent outputs; each sums over the rows in increasing order, with
    // xhat_j = (x_j - mean) * inv formed as in the input gradient.
    const std::size_t column_grain = std::max<std::size_t>(16, 16384 / std::max<std::size_t>(1, rows));
    // dweight and dbias are added to, not assigned, so the caller supplies their starting values.
    parallel::for_ranges(n, column_grain, 16, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t r = 0; r < rows; ++r) {
            const float* g = grad + r * n;
            if (dweight != nullptr) {
                const float* x = input + r * n;
                // Each term is rounded in float before it is added. The row order stays fixed
                // however the columns are split across threads.
                for (std::size_t j = c0; j < c1; ++j) dweight[j] += ((x[j] - mean[r]) * inv[r]) * g[j];
            }
            if (dbias != nullptr) {
                for (std::size_t j = c0; j < c1; ++j) dbias[j] += g[j];
            }
        }
    });
}

}  // namespace

namespace detail {

// Generic first, then each vector path the processor may run; unlike fast_path, this lists every
// runnable path, not only the preferred one.
std::vector<FastLayerNormPath> layer_norm_fast_paths() {
    std::vector<FastLayerNormPath> paths = {
        {"layer_norm_fast_generic", fast_forward_generic, fast_backward_input_generic}};
    if (kernels::processor_has(kernels::Isa::Avx2)) {
        paths.push_back({"layer_norm_fast_avx2", fast_forward_avx2, fast_backward_input_avx2});
    }
    if (kernels::processor_has(kernels::Isa::Avx512)) {
        paths.push_back({"layer_norm_fast_avx512", fast_forward_avx512, fast_backward_input_avx512});
    }
    return paths;
}

}  // namespace detail

// Rows are independent outputs (Note [deterministic threads]).
void layer_norm_forward_kernel(float* out, const float* input, const float* weight, const float* bias,
                               std::size_t rows, std::size_t n, double eps) {
    // Fast mode runs the float loops and returns; the double path below is not used.
    if (precision() == Precision::Fast) {
        fast_forward(out, input, weight, bias, rows, n, eps);
        return;
    }
    const std::size_t grain = std::max<std::size_t>(4, 16384 / std::max<std::size_t>(1, n));
    parallel::for_ranges(rows, grain, 4, [&](std::size_t b, std::size_t e) {
        layer_norm_forward_rows(out + b * n, input + b * n, weight, bias, e - b, n, eps);
    });
}

// dinput: [rows, n] or null; dweight, dbias: [n] or null (accumulated over rows in
// increasing order); input, grad: [rows, n]; weight: [n].
//
// Three passes over independent outputs, each split across threads (Note [deterministic
// threads]): the row statistics, then the input gradient row by row, then the parameter
// gradients column by column, every column still summed over the rows in increasing order.
// xhat is recomputed in the last pass by the same expression, so every bit is as in one
// pass over the rows.
void layer_norm_backward_kernel(float* __restrict dinput, float* __restrict dweight, float* __restrict dbias,
                                const float* __restrict input, const float* __restrict grad,
                                const float* __restrict weight, std::size_t rows, std::size_t n, double eps) {
    if (precision() == Precision::Fast) {
        fast_backward(dinput, dweight, dbias, input, grad, weight, rows, n, eps);
        return;
    }
    // Whole-call statistics, filled chunk by chunk below and read by both later passes.
    detail::PooledVector<double> mean(rows);
    detail::PooledVector<double> inv(rows);
    const std::size_t grain = std::max<std::size_t>(4, 16384 / std::max<std::size_t>(1, n));
    parallel::for_ranges(rows, grain, 4, [&](std::size_t b, std::size_t e) {
        // Chunk boundaries change only which rows are blocked by four, not any row's sums.
        all_row_statistics(input + b * n, e - b, n, eps, mean.data() + b, inv.data() + b);
    });
    const double dn = static_cast<double>(n);
    if (dinput != nullptr) {
        parallel::for_ranges(rows, grain, 4, [&](std::size_t b, std::size_t e) {
            // Scratch per task, reused for each row of its chunk.
            detail::PooledVector<double> xhat(n);
            detail::PooledVector<double> h(n);
            for (std::size_t r = b; r < e; ++r) {
                const float* x = input + r * n;
                const float* g = grad + r * n;
                const double m = mean[r];
                const double s = inv[r];
                for (std::size_t j = 0; j < n; ++j) {
                    xhat[j] = (static_cast<double>(x[j]) - m) * s;
                    h[j] = static_cast<double>(g[j]) * static_cast<double>(weight[j]);
                }
                // Both sums run in double over increasing j.
                double s1 = 0.0;
                double s2 = 0.0;
                for (std::size_t j = 0; j < n; ++j) {
                    s1 += h[j];
                    s2 += h[j] * xhat[j];
                }
                float* dx = dinput + r * n;
                const double scale = s / dn;
                for (std::size_t j = 0; j < n; ++j) {
                    // Only this final value is rounded to float.
                    dx[j] = static_cast<float>((dn * h[j] - s1 - xhat[j] * s2) * scale);
                }
            }
        });
    }
    if (dweight == nullptr && dbias == nullptr) return;
    // Columns per task: rows = 1000 gives 16384 / 1000 = 16, which is also the floor.
    const std::size_t column_grain = std::max<std::size_t>(16, 16384 / std::max<std::size_t>(1, rows));
    parallel::for_ranges(n, column_grain, 16, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t r = 0; r < rows; ++r) {
            const float* x = input + r * n;
            const float* g = grad + r * n;
            const double m = mean[r];
            const double s = inv[r];
            if (dweight != nullptr) {
                for (std::size_t j = c0; j < c1; ++j) {
                    const double xhat = (static_cast<double>(x[j]) - m) * s;
                    // xhat is recomputed with the expression of the input-gradient pass. Its
                    // product with g is rounded to float and then added in float.
                    dweight[j] += static_cast<float>(xhat * static_cast<double>(g[j]));
                }
            }
            if (dbias != nullptr) {
                for (std::size_t j = c0; j < c1; ++j) dbias[j] += g[j];
            }
        }
    });
}

}  // namespace kavri
