// The GELU array paths against the scalar definitions (the system erf and exp), bit for
// bit, NaN payloads included: a strided sweep over every float bit pattern, a dense sweep
// over the range where the bracketing works hardest, special values, awkward lengths and
// misaligned starts. The bounds of the vector approximations are checked against the
// library with a margin. KAVRI_EXHAUSTIVE=1 also runs every one of the 2^32 inputs through
// each vector path (a few minutes per path on two cores).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kernels/feed_forward.h"
#include "kernels/gelu.h"
#include "kernels/isa.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// The definitions, written out here independently of the engine.
float ref_gelu(float value) {
    const double v = value;
    return static_cast<float>((v * 0.5) * (std::erf(v / 1.4142135623730951) + 1.0));
}

float ref_slope(float value) {
    const double v = value;
    return static_cast<float>(0.5 * (std::erf(v / 1.4142135623730951) + 1.0) +
                              (std::exp((-0.5 * v) * v) / 2.5066282746310002) * v);
}

// Which NaN a NaN input yields is decided by the operand order the compiler chose for
// the scalar code (C++ leaves it open), so NaN results are compared with the engine's own
// scalar code: gelu() for the forward kernel, the generic loop for act and slope.
void expected_values(float v, float& gelu_out, float& act, float& slope) {
    gelu_out = act = ref_gelu(v);
    slope = ref_slope(v);
    if (std::isnan(gelu_out)) gelu_out = gelu(v);
    if (std::isnan(act) || std::isnan(slope)) detail::gelu_with_slope_generic(&act, &slope, &v, 1);
}

float from_bits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

struct Path {
    std::string name;
    detail::GeluFn gelu;
    detail::GeluSlopeFn slope;
};

std::size_t dispatched_gelu(float* out, const float* in, std::size_t n) {
    gelu_array(out, in, n);
    return 0;
}

std::size_t dispatched_slope(float* act, float* slope, const float* pre, std::size_t n) {
    gelu_with_slope_array(act, slope, pre, n);
    return 0;
}

// Every path this processor runs, and the dispatched entry points.
std::vector<Path> all_paths() {
    std::vector<Path> paths = {{"dispatched", dispatched_gelu, dispatched_slope}};
    for (const detail::GeluPath& p : detail::gelu_paths()) paths.push_back({p.name, p.gelu, p.gelu_with_slope});
    return paths;
}

// Runs both kernels of `path` on `in` and compares with the definitions bit for bit.
void expect_matches_definition(const Path& path, const std::vector<float>& in, const std::string& label) {
    const std::size_t n = in.size();
    std::vector<float> want_out(n), want_act(n), want_slope(n), act(n), slope(n), out(n);
    for (std::size_t i = 0; i < n; ++i) expected_values(in[i], want_out[i], want_act[i], want_slope[i]);
    path.gelu(out.data(), in.data(), n);
    path.slope(act.data(), slope.data(), in.data(), n);
    EXPECT_TRUE(same_bits(out, want_out, NaNs::CompareBits)) << path.name << " gelu, " << label;
    EXPECT_TRUE(same_bits(act, want_act, NaNs::CompareBits)) << path.name << " act, " << label;
    EXPECT_TRUE(same_bits(slope, want_slope, NaNs::CompareBits)) << path.name << " slope, " << label;
}

std::vector<float> special_values() {
    const float inf = std::numeric_limits<float>::infinity();
    const float sqrt2 = 1.41421356f;
    std::vector<float> v = {0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            from_bits(0x007FFFFFu),  // largest subnormal
                            std::numeric_limits<float>::min(),
                            1e-20f,
                            1e-8f,
                            0.5f,
                            1.0f,
                            3.0f,
                            std::numeric_limits<float>::max(),
                            inf,
                            from_bits(0x7FC00000u),  // quiet NaN
                            from_bits(0x7FC12345u),  // quiet NaN with a payload
                            from_bits(0x7F800001u),  // signalling NaNs
                            from_bits(0x7FA00000u),
                            // Where erf saturates (|x| = 6 and its neighbours) and where it rounds to 1.
                            6.0f * sqrt2,
                            std::nextafter(6.0f * sqrt2, 0.0f),
                            std::nextafter(6.0f * sqrt2, inf),
                            5.93f * sqrt2,
                            8.4852805f,
                            8.4852819f,
                            // exp near and past underflow (t = -745 at |v| = 38.6).
                            37.5f,
                            38.5f,
                            38.6f,
                            38.61f,
                            38.7f,
                            40.0f,
                            1e19f,
                            1e30f};
    // Piece boundaries of the erf polynomial (|x| = 0.375 i) and their neighbours.
    for (int i = 1; i <= 16; ++i) {
        const float b = static_cast<float>(0.375 * i * 1.4142135623730951);
        v.insert(v.end(), {b, std::nextafter(b, 0.0f), std::nextafter(b, inf)});
    }
    // Where 1 + erf cancels and lanes take the scalar path.
    for (float x = -4.0f; x >= -10.0f; x -= 0.125f) v.push_back(-x);
    const std::size_t positives = v.size();
    for (std::size_t i = 0; i < positives; ++i) v.push_back(-v[i]);
    v.push_back(from_bits(0xFFC00000u));  // the default NaN
    return v;
}

}  // namespace

TEST(GeluPathsTest, MatchDefinitionOnStridedSweepOfAllFloats) {
    // Every 2053rd bit pattern: about two million inputs spread over every exponent.
    std::vector<float> in;
    for (std::uint64_t u = 7; u < (std::uint64_t{1} << 32); u += 2053) in.push_back(from_bits(static_cast<std::uint32_t>(u)));
    for (const Path& path : all_paths()) expect_matches_definition(path, in, "strided sweep");
}

TEST(GeluPathsTest, MatchDefinitionOnDenseSweepOfWorkingRange) {
    // |v| in [0.25, 16): every 61st float; covers the polynomial pieces, saturation and
    // the cancelling range densely.
    std::vector<float> in;
    for (std::uint32_t u = bits(0.25f); u < bits(16.0f); u += 61) {
        in.push_back(from_bits(u));
        in.push_back(-from_bits(u));
    }
    for (const Path& path : all_paths()) expect_matches_definition(path, in, "dense sweep");
}

TEST(GeluPathsTest, MatchDefinitionOnSpecialValues) {
    const std::vector<float> in = special_values();
    for (const Path& path : all_paths()) {
        // One at a time too: every value in the first lane of a one-element tail.
        expect_matches_definition(path, in, "special values");
        for (float v : in) expect_matches_definition(path, {v}, "value bits " + std::to_string(bits(v)));
    }
}

TEST(GeluPathsTest, AwkwardLengthsMisalignedStartsAndInPlace) {
    std::vector<float> values = testsupport::random_values(64, 11, -7.0f, 7.0f);
    const std::vector<float> special = special_values();
    for (std::size_t i = 0; i < values.size(); i += 3) values[i] = special[(i * 7) % special.size()];
    const float sentinel = -12345.0f;
    for (const Path& path : all_paths()) {
        for (std::size_t n : {1, 3, 7, 8, 9, 13, 15, 16, 17, 33}) {
            for (std::size_t offset : {0, 1, 3}) {
                const std::string label = path.name + " n=" + std::to_string(n) + " offset=" + std::to_string(offset);
                std::vector<float> in(values.begin(), values.begin() + n);
                std::vector<float> want_out(n), want_act(n), want_slope(n);
                for (std::size_t i = 0; i < n; ++i) expected_values(in[i], want_out[i], want_act[i], want_slope[i]);
                // Buffers start `offset` floats past an allocation and end before a sentinel.
                std::vector<float> src(n + offset + 1, sentinel), act(n + offset + 1, sentinel),
                    slope(n + offset + 1, sentinel);
                std::copy(in.begin(), in.end(), src.begin() + offset);
                path.slope(act.data() + offset, slope.data() + offset, src.data() + offset, n);
                EXPECT_TRUE(same_bits(act.data() + offset, want_act.data(), n, NaNs::CompareBits)) << label;
                EXPECT_TRUE(same_bits(slope.data() + offset, want_slope.data(), n, NaNs::CompareBits)) << label;
                EXPECT_EQ(act[n + offset], sentinel) << label;
                EXPECT_EQ(slope[n + offset], sentinel) << label;
                // In place, as the forward kernel calls it.
                path.gelu(src.data() + offset, src.data() + offset, n);
                EXPECT_TRUE(same_bits(src.data() + offset, want_out.data(), n, NaNs::CompareBits)) << label;
                EXPECT_EQ(src[n + offset], sentinel) << label;
                if (offset > 0) {
                    EXPECT_EQ(src[offset - 1], sentinel) << label;
                }
            }
        }
    }
}

namespace {

// The vector paths (those with approximation bounds).
std::vector<detail::GeluPath> vector_paths() {
    std::vector<detail::GeluPath> paths;
    for (const detail::GeluPath& p : detail::gelu_paths()) {
        if (p.bounds != nullptr) paths.push_back(p);
    }
    return paths;
}

}  // namespace

TEST(GeluPathsTest, VectorPathsRecomputeOnlyTheHardLanes) {
    if (vector_paths().empty()) GTEST_SKIP() << "no vector path on this processor";
    // Ordinary activations almost never need the scalar path; a NaN and a value where
    // 1 + erf cancels always do.
    const std::vector<float> ordinary = testsupport::random_values(4096, 5, -4.0f, 4.0f);
    const std::vector<float> hard = {std::numeric_limits<float>::quiet_NaN(), -7.0f};
    std::vector<float> act(4096), slope(4096);
    for (const detail::GeluPath& p : vector_paths()) {
        EXPECT_LE(p.gelu(act.data(), ordinary.data(), ordinary.size()), 4u) << p.name;
        EXPECT_LE(p.gelu_with_slope(act.data(), slope.data(), ordinary.data(), ordinary.size()), 4u) << p.name;
        EXPECT_EQ(p.gelu(act.data(), hard.data(), hard.size()), 2u) << p.name;
        EXPECT_EQ(p.gelu_with_slope(act.data(), slope.data(), hard.data(), hard.size()), 2u) << p.name;
    }
}

namespace {

// Largest |approximation - library| over the inputs, as a share of the stated bound
// (1 means the bound is just met). Saturated erf lanes (d = 0) must be exact.
struct BoundUse {
    double erf_share = 0.0;
    double exp_share = 0.0;
    std::size_t erf_violations = 0;
    std::size_t exp_violations = 0;
};

void measure_bounds(detail::BoundsFn bounds, const float* in, std::size_t n, BoundUse& use) {
    std::vector<double> x(n), t(n), e(n), d(n), p(n), dp(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = in[i];
        x[i] = v / 1.4142135623730951;
        t[i] = (-0.5 * v) * v;
    }
    bounds(e.data(), d.data(), x.data(), p.data(), dp.data(), t.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(in[i])) continue;
        const double erf_err = std::fabs(e[i] - std::erf(x[i]));
        if (d[i] == 0.0) {
            if (erf_err != 0.0) ++use.erf_violations;
        } else {
            use.erf_share = std::max(use.erf_share, erf_err / d[i]);
            if (erf_err > d[i]) ++use.erf_violations;
        }
        // Normal results: the relative part of the bound; subnormal ones: one step of the grid.
        const double lib_exp = std::exp(t[i]);
        const double exp_err = std::fabs(p[i] - lib_exp);
        if (lib_exp >= std::numeric_limits<double>::min()) {
            use.exp_share = std::max(use.exp_share, exp_err / (dp[i] - std::numeric_limits<double>::denorm_min()));
        }
        if (exp_err > dp[i]) ++use.exp_violations;
    }
}

}  // namespace

TEST(GeluPathsTest, ApproximationBoundsHoldWithMargin) {
    if (vector_paths().empty()) GTEST_SKIP() << "no vector path on this processor";
    std::vector<float> in;
    for (std::uint64_t u = 3; u < (std::uint64_t{1} << 32); u += 4099) in.push_back(from_bits(static_cast<std::uint32_t>(u)));
    for (std::uint32_t u = bits(1e-3f); u < bits(40.0f); u += 211) in.push_back(from_bits(u));
    for (const detail::GeluPath& p : vector_paths()) {
        BoundUse use;
        measure_bounds(p.bounds, in.data(), in.size(), use);
        EXPECT_EQ(use.erf_violations, 0u) << p.name;
        EXPECT_EQ(use.exp_violations, 0u) << p.name;
        // The bounds stand at least four times above the largest error seen.
        EXPECT_LE(use.erf_share, 0.25) << p.name;
        EXPECT_LE(use.exp_share, 0.25) << p.name;
    }
}

namespace {

// Every float bit pattern through one vector path, on two threads; prints the counts.
void check_all_floats(const detail::GeluPath& path) {
    constexpr std::uint64_t kTotal = std::uint64_t{1} << 32;
    constexpr std::uint64_t kChunk = std::uint64_t{1} << 16;
    std::atomic<std::uint64_t> next{0}, gelu_mismatch{0}, act_mismatch{0}, slope_mismatch{0}, gelu_redone{0},
        slope_redone{0}, erf_violations{0}, exp_violations{0};
    std::atomic<std::uint64_t> erf_share_bits{0}, exp_share_bits{0};  // doubles >= 0 order as their bits
    auto worker = [&]() {
        std::vector<float> in(kChunk), out(kChunk), act(kChunk), slope(kChunk);
        for (;;) {
            const std::uint64_t base = next.fetch_add(kChunk);
            if (base >= kTotal) return;
            for (std::uint64_t i = 0; i < kChunk; ++i) in[i] = from_bits(static_cast<std::uint32_t>(base + i));
            gelu_redone += path.gelu(out.data(), in.data(), kChunk);
            slope_redone += path.gelu_with_slope(act.data(), slope.data(), in.data(), kChunk);
            std::uint64_t g = 0, a = 0, s = 0;
            for (std::uint64_t i = 0; i < kChunk; ++i) {
                float want_out, want_act, want_slope;
                expected_values(in[i], want_out, want_act, want_slope);
                g += bits(out[i]) != bits(want_out);
                a += bits(act[i]) != bits(want_act);
                s += bits(slope[i]) != bits(want_slope);
            }
            gelu_mismatch += g;
            act_mismatch += a;
            slope_mismatch += s;
            BoundUse use;
            measure_bounds(path.bounds, in.data(), kChunk, use);
            erf_violations += use.erf_violations;
            exp_violations += use.exp_violations;
            auto raise = [](std::atomic<std::uint64_t>& slot, double value) {
                std::uint64_t b;
                std::memcpy(&b, &value, sizeof b);
                std::uint64_t cur = slot.load();
                while (b > cur && !slot.compare_exchange_weak(cur, b)) {
                }
            };
            raise(erf_share_bits, use.erf_share);
            raise(exp_share_bits, use.exp_share);
        }
    };
    std::thread helper(worker);
    worker();
    helper.join();
    auto as_double = [](std::uint64_t b) {
        double d;
        std::memcpy(&d, &b, sizeof d);
        return d;
    };
    std::cout << path.name << ": inputs " << kTotal << "; mismatches gelu " << gelu_mismatch << ", act " << act_mismatch
              << ", slope " << slope_mismatch << "; recomputed by the scalar path: gelu " << gelu_redone << " ("
              << 100.0 * static_cast<double>(gelu_redone) / kTotal << "%), gelu+slope " << slope_redone << " ("
              << 100.0 * static_cast<double>(slope_redone) / kTotal << "%); largest error / bound: erf "
              << as_double(erf_share_bits) << ", exp " << as_double(exp_share_bits) << std::endl;
    EXPECT_EQ(gelu_mismatch, 0u) << path.name;
    EXPECT_EQ(act_mismatch, 0u) << path.name;
    EXPECT_EQ(slope_mismatch, 0u) << path.name;
    EXPECT_EQ(erf_violations, 0u) << path.name;
    EXPECT_EQ(exp_violations, 0u) << path.name;
}

}  // namespace

TEST(GeluPathsTest, ExhaustiveOverAllFloats) {
    const char* flag = std::getenv("KAVRI_EXHAUSTIVE");
    if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "set KAVRI_EXHAUSTIVE=1 to check all 2^32 inputs";
    if (vector_paths().empty()) GTEST_SKIP() << "no vector path on this processor";
    for (const detail::GeluPath& path : vector_paths()) check_all_floats(path);
}
