/*
 * Computes RMS normalisation per row and its gradients, splitting threads by rows or by weight
 * columns so that no single sum is divided. inverse_rms gives each row's scale, and the forward
 * multiplies by it and the weight. The backward's first pass stores every row's scale in inv and
 * writes dinput. A second pass over weight columns then reads all of inv to accumulate dweight, so
 * it has to run after the first pass finishes.
 */
#include "kernels/rms_norm.h"

#include <algorithm>
#include <cmath>

#include "core/block_pool.h"
#include "core/parallel.h"

namespace kavri {

// See Note [rms norm summation order].

namespace {

// x: [n]. 1 / sqrt(mean of squares + eps), the sum in double in increasing index order.
inline double inverse_rms(const float* x, std::size_t n, double eps) {
    double sq = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double v = static_cast<double>(x[j]);
        sq += v * v;
    }
    // Example: x = {3, 4} with eps 0 gives sq = 25, 25 / 2 = 12.5, and inv = 1 / sqrt(12.5) ≈
    // 0.283.
    return 1.0 / std::sqrt(sq / static_cast<double>(n) + eps);
}

// Rows per task: about 16384 elements' worth, but never fewer than 4. For example, n = 1024 gives
// 16 rows and n = 8192 gives 4. The inner max keeps n = 0 from dividing by zero.
std::size_t row_grain(std::size_t n) { return std::max<std::size_t>(4, 16384 / std::max<std::size_t>(1, n)); }

}  // namespace

void rms_norm_forward_kernel(float* out, const float* input, const float* weight, std::size_t rows, std::size_t n,
                             double eps) {
    // Rows are independent outputs (Note [deterministic threads]).
    parallel::for_ranges(rows, row_grain(n), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const float* x = input + r * n;
            float* y = out + r * n;
            const double inv = inverse_rms(x, n, eps);
            for (std::size_t j = 0; j < n; ++j) {
                y[j] = static_cast<float>(static_cast<double>(x[j]) * inv * static_cast<double>(weight[j]));
            }
        }
    });
}

void rms_norm_backward_kernel(float* dinput, float* dweight, const float* input, const float* grad,
                              const float* weight, std::size_t rows, std::size_t n, double eps) {
    // Filled for every row even when dinput is null, because the dweight pass reads it.
    detail::PooledVector<double> inv(rows);  // [rows]
    const double dn = static_cast<double>(n);
    parallel::for_ranges(rows, row_grain(n), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const float* x = input + r * n;
            const float* g = grad + r * n;
            inv[r] = inverse_rms(x, n, eps);
            // Placed after inv[r] is stored, so skipping dinput still leaves the scale that
            // dweight needs.
            if (dinput == nullptr) continue;
            const double s = inv[r];
            double sum = 0.0;
            // S must be complete before any dx_j can be formed, hence two passes over j; h and
            // xhat are recomputed rather than stored.
            for (std::size_t j = 0; j < n; ++j) {
                const double h = static_cast<double>(g[j]) * static_cast<double>(weight[j]);
                sum += h * (static_cast<double>(x[j]) * s);
            }
            float* dx = dinput + r * n;
            const double scale = s / dn;
            for (std::size_t j = 0; j < n; ++j) {
                const double h = static_cast<double>(g[j]) * static_cast<double>(weight[j]);
                const double xhat = static_cast<double>(x[j]) * s;
                dx[j] = static_cast<float>((dn * h - xhat * sum) * scale);
            }
        }
    });
    if (dweight == nullptr) return;
    // Weight columns are independent outputs; each walks every row in increasing order.
    const std::size_t column_grain = std::max<std::size_t>(16, 16384 / std::max<std::size_t>(1, rows));
    parallel::for_ranges(n, column_grain, 16, [&](std::size_t begin, std::size_t end) {
        // Each task walks rows in increasing order over its own columns only, so every dweight[j]
        // gets its terms in the same order for any thread count.
        for (std::size_t r = 0; r < rows; ++r) {
            const float* x = input + r * n;
            const float* g = grad + r * n;
            const double s = inv[r];
            for (std::size_t j = begin; j < end; ++j) {
                // Adds to what dweight already holds, so a caller wanting a fresh gradient clears
                // it first. Each term is rounded to float before the float add.
                dweight[j] += static_cast<float>(static_cast<double>(x[j]) * s * static_cast<double>(g[j]));
            }
        }
    });
}

}  // namespace kavri
