#include "kernels/layer_norm.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/block_pool.h"
#include "kernels/parallel.h"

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
    for (std::size_t j = 0; j < n; ++j)
        for (int r = 0; r < RB; ++r) sum[r] += static_cast<double>(x[r * n + j]);
    for (int r = 0; r < RB; ++r) mean[r] = sum[r] / dn;
    double sq[RB];
    for (int r = 0; r < RB; ++r) sq[r] = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        for (int r = 0; r < RB; ++r) {
            const double d = static_cast<double>(x[r * n + j]) - mean[r];
            sq[r] += d * d;
        }
    }
    for (int r = 0; r < RB; ++r) inv[r] = 1.0 / std::sqrt(sq[r] / dn + eps);
}

// Statistics of `rows` consecutive rows, four at a time.
// x: [rows, n]; mean, inv: [rows].
void all_row_statistics(const float* x, std::size_t rows, std::size_t n, double eps, double* mean, double* inv) {
    std::size_t r = 0;
    for (; r + 4 <= rows; r += 4) row_statistics<4>(x + r * n, n, eps, mean + r, inv + r);
    for (; r < rows; ++r) row_statistics<1>(x + r * n, n, eps, mean + r, inv + r);
}

// out: [rows, n]; input: [rows, n]; weight, bias: [n].
// y_j = float((x_j - mean) * inv * w_j + b_j), left to right in double.
void layer_norm_forward_rows(float* __restrict out, const float* __restrict input, const float* __restrict weight,
                             const float* __restrict bias, std::size_t rows, std::size_t n, double eps) {
    detail::PooledVector<double> mean(rows);
    detail::PooledVector<double> inv(rows);
    all_row_statistics(input, rows, n, eps, mean.data(), inv.data());
    for (std::size_t r = 0; r < rows; ++r) {
        const float* x = input + r * n;
        float* y = out + r * n;
        const double m = mean[r];
        const double s = inv[r];
        for (std::size_t j = 0; j < n; ++j) {
            y[j] = static_cast<float>((static_cast<double>(x[j]) - m) * s * static_cast<double>(weight[j]) +
                                      static_cast<double>(bias[j]));
        }
    }
}

}  // namespace

// Rows are independent outputs (Note [deterministic threads]).
void layer_norm_forward_kernel(float* out, const float* input, const float* weight, const float* bias,
                               std::size_t rows, std::size_t n, double eps) {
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
    detail::PooledVector<double> mean(rows);
    detail::PooledVector<double> inv(rows);
    const std::size_t grain = std::max<std::size_t>(4, 16384 / std::max<std::size_t>(1, n));
    parallel::for_ranges(rows, grain, 4, [&](std::size_t b, std::size_t e) {
        all_row_statistics(input + b * n, e - b, n, eps, mean.data() + b, inv.data() + b);
    });
    const double dn = static_cast<double>(n);
    if (dinput != nullptr) {
        parallel::for_ranges(rows, grain, 4, [&](std::size_t b, std::size_t e) {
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
                double s1 = 0.0;
                double s2 = 0.0;
                for (std::size_t j = 0; j < n; ++j) {
                    s1 += h[j];
                    s2 += h[j] * xhat[j];
                }
                float* dx = dinput + r * n;
                const double scale = s / dn;
                for (std::size_t j = 0; j < n; ++j) {
                    dx[j] = static_cast<float>((dn * h[j] - s1 - xhat[j] * s2) * scale);
                }
            }
        });
    }
    if (dweight == nullptr && dbias == nullptr) return;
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
