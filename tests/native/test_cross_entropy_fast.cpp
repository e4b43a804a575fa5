// The fast cross-entropy (Note [fast cross-entropy]): every path and both kernels against
// plain float loops written out here, bit for bit, at awkward vocabulary sizes and with
// ignored rows; and against float64.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/cross_entropy.h"
#include "kernels/precision.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Computes a scalar float exp by range reduction. k is t times a constant, rounded to the nearest
// integer, and r is t less k times a constant split into two parts. A degree-7 polynomial in r
// with coefficients 1/j! is evaluated by Horner's rule and scaled by 2^k exactly through ldexp.
// NaN passes through, and anything below -87 gives exactly 0.
float plain_exp(float t) {
    if (std::isnan(t)) return t;
    if (t < -87.0f) return 0.0f;
    const float k = std::nearbyint(t * 1.44269504f);
    const float r = (t - k * 0.693359375f) - k * -2.12194440e-4f;
    const float coef[8] = {1.0f, 1.0f, 0.5f, 1.0f / 6.0f, 1.0f / 24.0f, 1.0f / 120.0f, 1.0f / 720.0f, 1.0f / 5040.0f};
    float p = coef[7];
    for (int j = 6; j >= 0; --j) p = p * r + coef[j];
    return p * std::ldexp(1.0f, static_cast<int>(k));
}

// Needs n >= 1. A NaN after the first element never replaces m, because the comparison with it is
// false.
float row_max(const float* x, std::size_t n) {
    float m = x[0];
    for (std::size_t v = 1; v < n; ++v) m = x[v] > m ? x[v] : m;
    return m;
}

}  // namespace

TEST(FastCrossEntropy, PathsAndKernelsMatchPlainLoopsBitForBit) {
    const float scale = 0.125f;
    for (std::size_t vocab : {1, 5, 16, 17, 100, 512}) {
        SCOPED_TRACE("vocab=" + std::to_string(vocab));
        const std::size_t rows = 7;
        std::vector<float> x = random_values(rows * vocab, 11u, -30.0f, 30.0f);
        // After the row maximum (at least -30) is taken off, both -inf and -200 fall below -87, so
        // each contributes an exp of exactly 0.
        if (vocab > 2) {
            x[1] = -std::numeric_limits<float>::infinity();  // a masked logit
            x[2] = -200.0f;                                  // below the clamp
        }
        std::vector<std::int64_t> t(rows);
        // Row 3 is ignored and the others target (i * 7) % vocab. For vocab 5 the targets are 0,
        // 2, 4, ignored, 3, 0, 2; for vocab 1 every target is 0.
        for (std::size_t i = 0; i < rows; ++i) t[i] = i == 3 ? -100 : static_cast<std::int64_t>((i * 7) % vocab);
        double want_total = 0.0;
        std::vector<float> want_d(rows * vocab, 0.0f);
        for (std::size_t i = 0; i < rows; ++i) {
            if (t[i] == -100) continue;
            const float* row = x.data() + i * vocab;
            const float m = row_max(row, vocab);
            std::vector<float> e(vocab);
            for (std::size_t v = 0; v < vocab; ++v) e[v] = plain_exp(row[v] - m);
            const float z = lane_sum(e);
            want_total = want_total + ((double(m) + std::log(double(z))) - double(row[t[i]]));
            const float factor = (1.0f / z) * scale;
            for (std::size_t v = 0; v < vocab; ++v) want_d[i * vocab + v] = e[v] * factor;
            want_d[i * vocab + t[i]] -= scale;
            // Given the same row maximum, each path listed by cross_entropy_fast_paths must return
            // exactly the plain row sum z and write exactly the plain row gradient.
            for (const auto& path : detail::cross_entropy_fast_paths()) {
                SCOPED_TRACE(path.name);
                ASSERT_EQ(bits(path.forward_row(row, vocab, m)), bits(z));
                std::vector<float> d(vocab);
                path.backward_row(d.data(), row, vocab, m, t[i], scale);
                for (std::size_t v = 0; v < vocab; ++v) ASSERT_EQ(bits(d[v]), bits(want_d[i * vocab + v])) << v;
            }
        }
        PrecisionGuard fast(Precision::Fast);
        // Under the fast setting, the whole-batch kernel must return the double total exactly,
        // skipping row 3.
        EXPECT_EQ(cross_entropy_forward_kernel(x.data(), t, -100, vocab), want_total);
        // The output starts filled with 7, so the ignored row must be overwritten with zeros to
        // match.
        std::vector<float> d(rows * vocab, 7.0f);
        cross_entropy_backward_kernel(d.data(), x.data(), t, -100, vocab, scale);
        for (std::size_t i = 0; i < d.size(); ++i) ASSERT_EQ(bits(d[i]), bits(want_d[i])) << i;
    }
}

TEST(FastCrossEntropy, ExpAndLossCloseToFloat64) {
    for (float t = -87.0f; t <= 0.0f; t += 0.001953125f) {
        // plain_exp stays within a relative 2.5 * 2^-24 of the double exp across [-87, 0].
        ASSERT_NEAR(plain_exp(t), std::exp(double(t)), 2.5 * 0x1p-24 * std::exp(double(t))) << t;
    }
    const std::size_t rows = 16, vocab = 512;
    const std::vector<float> x = random_values(rows * vocab, 12u, -8.0f, 8.0f);
    std::vector<std::int64_t> t(rows);
    for (std::size_t i = 0; i < rows; ++i) t[i] = static_cast<std::int64_t>(i * 31 % vocab);
    double ref = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        double m = x[i * vocab], z = 0.0;
        for (std::size_t v = 0; v < vocab; ++v) m = std::max(m, double(x[i * vocab + v]));
        for (std::size_t v = 0; v < vocab; ++v) z += std::exp(x[i * vocab + v] - m);
        ref += m + std::log(z) - x[i * vocab + t[i]];
    }
    PrecisionGuard fast(Precision::Fast);
    // With no ignored rows, the fast forward total stays within a relative 1e-5 of the max-shifted
    // double loss.
    EXPECT_NEAR(cross_entropy_forward_kernel(x.data(), t, -100, vocab), ref, 1e-5 * ref);
}
