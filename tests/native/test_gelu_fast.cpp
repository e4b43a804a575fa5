// The fast GELU (Note [fast GELU]): every path against a plain std::fma loop written out
// here, bit for bit, at awkward lengths and misaligned starts; and against the float64
// definition within a stated tolerance.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <limits>
#include <vector>

#include "kernels/gelu.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// The formula as one plain scalar loop over floats, each step rounded once.
void plain_fast_gelu(float x, float& act, float& slope) {
    // Rows hold polynomial coefficients from degree 0 to 7 and columns the 16 unit-wide pieces of
    // |x|, read below as table[j][piece].
    const float(*table)[16] = detail::gelu_fast_table();
    const float sq = x * x;
    // fma returns the exact rounding error of x * x, so sq + sq_err is the exact square; half of
    // that error becomes lo and is applied to the exponential below.
    const float sq_err = std::fma(x, x, -sq);
    // Capping hi at 87 keeps k at -126 or above, so the scale 2^k stays a normal float; the cap
    // only bites for |x| above about 13.2, which the saturation branch overrides anyway.
    const float hi = std::fmin(sq * 0.5f, 87.0f);
    const float lo = sq_err * 0.5f;
    // k is the nearest integer to hi times the first constant, and the two fma steps form the
    // reduced argument r from it, each rounded once.
    const float k = std::nearbyint(hi * -1.44269504f);
    float r = std::fma(k, -0.693359375f, -hi);
    r = std::fma(k, 2.12194440e-4f, r);
    const float coef[8] = {1.0f, 1.0f, 1.0f / 2, 1.0f / 6, 1.0f / 24, 1.0f / 120, 1.0f / 720, 1.0f / 5040};
    float p = coef[7];
    // Horner's rule on the coefficients 1/n! up to degree 7, so p approximates e^r.
    for (int j = 6; j >= 0; --j) p = std::fma(p, r, coef[j]);
    float e = p * std::ldexp(1.0f, static_cast<int>(k));
    // Multiplying by 1 - lo folds the rounding error of the square into e to first order.
    e = std::fma(e, -lo, e);
    // fmin returns 15.5 for a NaN input, so piece stays within 0..15 even then; for x = -2.3, a =
    // 2.3, piece is 2 and u is about -0.2.
    const float a = std::fmin(std::fabs(x), 15.5f);
    const float whole = std::trunc(a);
    const float u = (a - whole) - 0.5f;
    const int piece = static_cast<int>(whole);
    float poly = table[7][piece];
    for (int j = 6; j >= 0; --j) poly = std::fma(poly, u, table[j][piece]);
    // q is e times the piece's polynomial; cdf takes q itself for negative x and 1 - q for
    // positive x.
    const float q = e * poly;
    const float cdf = x < 0.0f ? q : 1.0f - q;
    // From |x| = 13 the result is pinned to x with slope 1, or to -0 with slope 0, and this branch
    // covers the infinities too; NaN fails the test and flows through x * cdf.
    if (std::fabs(x) >= 13.0f) {
        act = x < 0.0f ? -0.0f : x;
        slope = x < 0.0f ? 0.0f : 1.0f;
        return;
    }
    act = x * cdf;
    slope = std::fma(x, e * 0.398942280f, cdf);
}

float from_bits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Finite inputs: a strided sweep over every finite bit pattern and a dense one over
// [-14, 14], where all the pieces and the saturation edge are.
std::vector<float> sweep() {
    std::vector<float> v;
    // A 64-bit counter lets the stride of 40009 step past 2^32 and end the loop, visiting about
    // 107 thousand patterns, of which only the finite ones are kept.
    for (std::uint64_t u = 0; u < (std::uint64_t{1} << 32); u += 40009) {
        const float f = from_bits(static_cast<std::uint32_t>(u));
        if (std::isfinite(f)) v.push_back(f);
    }
    // Steps of 2^-12 are exact in float over this range, so the loop lands on 14 exactly and adds
    // 114689 points.
    for (float x = -14.0f; x <= 14.0f; x += 1.0f / 4096) v.push_back(x);
    for (float x : {0.0f, -0.0f, 1.0f, -1.0f, 12.999999f, -12.999999f, 13.0f, -13.0f, 15.5f, -15.5f,
                    std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                    std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::min()}) {
        v.push_back(x);
    }
    return v;
}

// The gap from |v| rounded to float up to the next float: for v = 1 it is 2^-23.
double ulp_of(double v) {
    const float f = static_cast<float>(std::fabs(v));
    return static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity()) - f);
}

}  // namespace

TEST(FastGeluTest, EveryPathMatchesThePlainLoopBitForBit) {
    const std::vector<float> in = sweep();
    std::vector<float> want_act(in.size()), want_slope(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) plain_fast_gelu(in[i], want_act[i], want_slope[i]);
    for (const auto& path : detail::gelu_fast_paths()) {
        SCOPED_TRACE(path.name);
        std::vector<float> act(in.size()), slope(in.size()), fwd(in.size());
        // The forward-only entry must give the same activations as the entry that also returns
        // slopes.
        path.gelu(fwd.data(), in.data(), in.size());
        path.gelu_with_slope(act.data(), slope.data(), in.data(), in.size());
        std::size_t bad = 0;
        // Reporting stops after five mismatches per path.
        for (std::size_t i = 0; i < in.size() && bad < 5; ++i) {
            if (bits(fwd[i]) != bits(want_act[i]) || bits(act[i]) != bits(want_act[i]) ||
                bits(slope[i]) != bits(want_slope[i])) {
                ADD_FAILURE() << "x=" << in[i] << " gelu " << fwd[i] << "/" << act[i] << " vs " << want_act[i]
                              << ", slope " << slope[i] << " vs " << want_slope[i];
                ++bad;
            }
        }
    }
}

TEST(FastGeluTest, AwkwardLengthsMisalignedStartsAndInPlace) {
    // Room for the longest length at the largest offset.
    std::vector<float> base(203);
    // Inputs run from -9 up to about 9.5 at index 202, crossing zero and several pieces.
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = -9.0f + 0.0917f * static_cast<float>(i);
    for (const auto& path : detail::gelu_fast_paths()) {
        SCOPED_TRACE(path.name);
        // Zero, then lengths on and around multiples of 8 and 16; 199 at offset 3 still fits
        // within the 203 elements.
        for (std::size_t n : {0, 1, 7, 8, 15, 16, 17, 31, 33, 63, 100, 199}) {
            for (std::size_t offset : {0, 1, 3}) {
                const float* in = base.data() + offset;
                // One sentinel of 7 sits on each side and outputs are written from index 1, so a
                // write before or after the n elements shows up below.
                std::vector<float> out(n + 2, 7.0f), act(n + 2, 7.0f), slope(n + 2, 7.0f);
                path.gelu(out.data() + 1, in, n);
                path.gelu_with_slope(act.data() + 1, slope.data() + 1, in, n);
                std::vector<float> same(in, in + n);
                // Output and input alias here, so each element must be read before it is
                // overwritten.
                path.gelu(same.data(), same.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    float a, s;
                    plain_fast_gelu(in[i], a, s);
                    ASSERT_EQ(bits(out[i + 1]), bits(a)) << "n=" << n << " i=" << i;
                    ASSERT_EQ(bits(act[i + 1]), bits(a)) << "n=" << n << " i=" << i;
                    ASSERT_EQ(bits(slope[i + 1]), bits(s)) << "n=" << n << " i=" << i;
                    ASSERT_EQ(bits(same[i]), bits(a)) << "in place, n=" << n << " i=" << i;
                }
                // Nothing written outside the n elements.
                for (const auto* v : {&out, &act, &slope}) {
                    EXPECT_EQ((*v)[0], 7.0f);
                    EXPECT_EQ((*v)[n + 1], 7.0f);
                }
            }
        }
    }
}

// Against the float64 definition: gelu within 6 units in the last place of the result
// (4.03 the worst seen), plus 2^-120 for the saturated tail (|gelu(-13)| < 2^-123); the
// slope as well, plus 2^-22 absolute (where the slope crosses zero the sum cancels).
TEST(FastGeluTest, CloseToTheFloat64Definition) {
    const std::vector<float> in = sweep();
    std::vector<float> act(in.size()), slope(in.size());
    gelu_with_slope_fast_array(act.data(), slope.data(), in.data(), in.size());
    double worst_act = 0.0, worst_slope = 0.0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double v = in[i];
        const double cdf = 0.5 * std::erfc(-v / std::sqrt(2.0));
        const double ref_act = v * cdf;
        const double ref_slope = cdf + v * std::exp(-0.5 * v * v) / std::sqrt(2.0 * M_PI);
        const double act_err = std::fabs(act[i] - ref_act);
        const double slope_err = std::fabs(slope[i] - ref_slope);
        if (std::isinf(ref_act)) continue;
        // The worst ratios are tracked only below the saturation edge, where they reflect the
        // approximation rather than the pinned tail.
        if (std::fabs(v) < 13.0) {
            worst_act = std::max(worst_act, act_err / ulp_of(ref_act));
            worst_slope = std::max(worst_slope, slope_err / (ulp_of(ref_slope) + 0x1p-22));
        }
        ASSERT_LE(act_err, 6.0 * ulp_of(ref_act) + 0x1p-120) << "x=" << in[i];
        ASSERT_LE(slope_err, 6.0 * ulp_of(ref_slope) + 0x1p-22) << "x=" << in[i];
    }
    std::cout << "below |x| = 13: worst gelu error " << worst_act << " ulp, slope " << worst_slope
              << " of (ulp + 2^-22)\n";
}

TEST(FastGeluTest, NonFiniteInputs) {
    const float inf = std::numeric_limits<float>::infinity();
    const float in[3] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf};
    for (const auto& path : detail::gelu_fast_paths()) {
        SCOPED_TRACE(path.name);
        float act[3], slope[3];
        // Following the plain loop, NaN fails the |x| >= 13 test and propagates, while each
        // infinity takes the saturated branch.
        path.gelu_with_slope(act, slope, in, 3);
        EXPECT_TRUE(std::isnan(act[0]));
        EXPECT_TRUE(std::isnan(slope[0]));
        EXPECT_EQ(act[1], inf);
        EXPECT_EQ(slope[1], 1.0f);
        EXPECT_EQ(bits(act[2]), bits(-0.0f));
        EXPECT_EQ(slope[2], 0.0f);
    }
}
