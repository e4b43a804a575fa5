// The fast layer norm (Note [fast layer norm]): every path and both kernels against plain
// float loops written out here, bit for bit, at awkward widths; and against float64.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/layer_norm.h"
#include "kernels/precision.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Holds the unscaled deviations x - mean and inv separately, so callers multiply in the same order
// as the kernels.
struct Row {
    std::vector<float> xhat;
    float inv;
};

// All float. The mean and the variance both use lane_sum, so the kernels must reduce in lane_sum's
// order for the bits to match. Variance divides by n.
Row plain_row(const float* x, std::size_t n, float eps) {
    const float fn = static_cast<float>(n);
    const float mean = lane_sum(std::vector<float>(x, x + n)) / fn;
    std::vector<float> d(n), sq(n);
    for (std::size_t j = 0; j < n; ++j) {
        d[j] = x[j] - mean;
        sq[j] = d[j] * d[j];
    }
    const float inv = 1.0f / std::sqrt(lane_sum(sq) / fn + eps);
    return {d, inv};  // xhat still unscaled: callers scale as the formula does
}

struct Case {
    std::size_t rows, n;
};
// Widths mix 1, odd sizes, multiples of 16 and sizes just past them, with varying row counts.
const Case kCases[] = {{3, 1}, {2, 7}, {5, 16}, {3, 17}, {4, 33}, {9, 128}, {2, 130}};

}  // namespace

TEST(FastLayerNorm, PathsAndKernelsMatchPlainLoopsBitForBit) {
    const float eps = 1e-5f;
    for (const Case& c : kCases) {
        SCOPED_TRACE("rows=" + std::to_string(c.rows) + " n=" + std::to_string(c.n));
        const std::size_t cells = c.rows * c.n;
        const std::vector<float> x = random_values(cells, 1u, -3.0f, 5.0f);
        const std::vector<float> g = random_values(cells, 2u);
        const std::vector<float> w = random_values(c.n, 3u, 0.5f, 1.5f);
        const std::vector<float> b = random_values(c.n, 4u);
        std::vector<float> want_y(cells), want_dx(cells), want_dw(c.n, 0.0f), want_db(c.n, 0.0f);
        const float fn = static_cast<float>(c.n);
        // Expected values use fixed parenthesization: y = (d*inv)*w + b and dx = ((n*h - s1) -
        // xhat*s2) * (inv/n). Any reordering would change bits.
        for (std::size_t r = 0; r < c.rows; ++r) {
            Row row = plain_row(x.data() + r * c.n, c.n, eps);
            std::vector<float> xhat(c.n), h(c.n), hx(c.n);
            for (std::size_t j = 0; j < c.n; ++j) {
                want_y[r * c.n + j] = (row.xhat[j] * row.inv) * w[j] + b[j];
                xhat[j] = row.xhat[j] * row.inv;
                h[j] = g[r * c.n + j] * w[j];
                hx[j] = h[j] * xhat[j];
            }
            const float s1 = lane_sum(h), s2 = lane_sum(hx);
            for (std::size_t j = 0; j < c.n; ++j) {
                want_dx[r * c.n + j] = ((fn * h[j] - s1) - xhat[j] * s2) * (row.inv / fn);
                want_dw[j] = want_dw[j] + xhat[j] * g[r * c.n + j];
                want_db[j] = want_db[j] + g[r * c.n + j];
            }
        }
        // Each registered fast path's forward and backward_input must match. backward_input writes
        // only dx.
        for (const auto& path : detail::layer_norm_fast_paths()) {
            SCOPED_TRACE(path.name);
            std::vector<float> y(cells), dx(cells);
            path.forward(y.data(), x.data(), w.data(), b.data(), c.rows, c.n, eps);
            path.backward_input(dx.data(), x.data(), g.data(), w.data(), c.rows, c.n, eps);
            for (std::size_t i = 0; i < cells; ++i) {
                ASSERT_EQ(bits(y[i]), bits(want_y[i])) << i;
                ASSERT_EQ(bits(dx[i]), bits(want_dx[i])) << i;
            }
        }
        // PrecisionGuard selects Fast precision for this scope. The public kernels must then match
        // too, including dw and db summed across rows.
        PrecisionGuard fast(Precision::Fast);
        std::vector<float> y(cells), dx(cells), dw(c.n, 0.0f), db(c.n, 0.0f);
        layer_norm_forward_kernel(y.data(), x.data(), w.data(), b.data(), c.rows, c.n, eps);
        layer_norm_backward_kernel(dx.data(), dw.data(), db.data(), x.data(), g.data(), w.data(), c.rows, c.n, eps);
        for (std::size_t i = 0; i < cells; ++i) {
            ASSERT_EQ(bits(y[i]), bits(want_y[i])) << i;
            ASSERT_EQ(bits(dx[i]), bits(want_dx[i])) << i;
        }
        for (std::size_t j = 0; j < c.n; ++j) {
            ASSERT_EQ(bits(dw[j]), bits(want_dw[j])) << j;
            ASSERT_EQ(bits(db[j]), bits(want_db[j])) << j;
        }
    }
}

// Against float64: within 1e-5 relative to the row's scale (|y| up to a few units).
TEST(FastLayerNorm, CloseToFloat64) {
    // Tolerance is 1e-5 absolute against a double reference with the same formulas.
    const std::size_t rows = 64, n = 128;
    const double eps = 1e-5;
    const std::vector<float> x = random_values(rows * n, 5u, -4.0f, 6.0f);
    const std::vector<float> g = random_values(rows * n, 6u);
    const std::vector<float> w = random_values(n, 7u, 0.5f, 1.5f);
    const std::vector<float> b = random_values(n, 8u);
    std::vector<float> y(rows * n), dx(rows * n);
    {
        PrecisionGuard fast(Precision::Fast);
        layer_norm_forward_kernel(y.data(), x.data(), w.data(), b.data(), rows, n, eps);
        // Passes null dw and db, requesting only the input gradient.
        layer_norm_backward_kernel(dx.data(), nullptr, nullptr, x.data(), g.data(), w.data(), rows, n, eps);
    }
    for (std::size_t r = 0; r < rows; ++r) {
        double mean = 0, var = 0, s1 = 0, s2 = 0;
        for (std::size_t j = 0; j < n; ++j) mean += x[r * n + j];
        mean /= n;
        for (std::size_t j = 0; j < n; ++j) var += (x[r * n + j] - mean) * (x[r * n + j] - mean);
        const double inv = 1.0 / std::sqrt(var / n + eps);
        for (std::size_t j = 0; j < n; ++j) {
            const double xh = (x[r * n + j] - mean) * inv, h = double(g[r * n + j]) * w[j];
            s1 += h;
            s2 += h * xh;
        }
        for (std::size_t j = 0; j < n; ++j) {
            const double xh = (x[r * n + j] - mean) * inv, h = double(g[r * n + j]) * w[j];
            EXPECT_NEAR(y[r * n + j], xh * w[j] + b[j], 1e-5);
            EXPECT_NEAR(dx[r * n + j], (n * h - s1 - xh * s2) * inv / n, 1e-5);
        }
    }
}
