#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/isa.h"
#include "simd/isa.h"
#include "simd/simd.h"
#include "test_support.h"

namespace {

using kavri::simd::Backend;
using kavri::simd::Isa;
using namespace testsupport;

struct Path {
    Backend backend;
    const char* name;
    kavri::simd::RowKernel kernel;
};

const Path kPaths[] = {
    {Backend::Scalar, "Scalar", &kavri::simd::accumulate_row_scalar},
    {Backend::SSE2, "SSE2", &kavri::simd::accumulate_row_sse2},
    {Backend::AVX2, "AVX2", &kavri::simd::accumulate_row_avx2},
    // The dispatching entry point, whatever it chose.
    {Backend::Scalar, "dispatch", &kavri::simd::accumulate_row},
};

// The reference: one rounded product, one rounded sum per element, in order. volatile
// keeps the compiler from contracting or reordering anything here.
void reference_row(float* dst, const float* src, float alpha, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        volatile float product = alpha * src[i];
        volatile float total = dst[i] + product;
        dst[i] = total;
    }
}

}  // namespace

// The set this processor should run with, worked out here from the compiler runtime's
// probe and the environment, independently of the library's own code.
static Isa expected_isa() {
    Isa best = Isa::Generic;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) best = Isa::Sse2;
    if (best == Isa::Sse2 && __builtin_cpu_supports("avx2")) best = Isa::Avx2;
    if (best == Isa::Avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
        best = Isa::Avx512;
    }
#endif
    const char* forced = std::getenv("KAVRI_ISA");
    if (forced == nullptr || *forced == '\0') return best;
    std::string name(forced);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Isa wanted = name == "generic" ? Isa::Generic
                       : name == "sse2"  ? Isa::Sse2
                       : name == "avx2"  ? Isa::Avx2
                                         : Isa::Avx512;
    return std::min(best, wanted);
}

TEST(Simd, ReportsChosenBackend) {
    const std::string name = kavri::simd::backend_name();
    std::cout << "[ simd     ] backend chosen on this machine: " << name << " (instruction set "
              << kavri::simd::isa_name(kavri::simd::active_isa()) << ")" << std::endl;
    ::testing::Test::RecordProperty("simd_backend", name);
    // Preference order: AVX2, then SSE2, then Scalar, within the set KAVRI_ISA allows.
    const Isa isa = expected_isa();
    const Backend expected = isa >= Isa::Avx2 ? Backend::AVX2 : isa == Isa::Sse2 ? Backend::SSE2 : Backend::Scalar;
    EXPECT_EQ(kavri::simd::backend(), expected);
    const char* names[] = {"Scalar", "NEON", "SSE2", "AVX2"};
    EXPECT_EQ(name, names[static_cast<int>(expected)]);
    EXPECT_FALSE(kavri::simd::processor_supports(Backend::NEON));
    EXPECT_TRUE(kavri::simd::processor_supports(Backend::Scalar));
    EXPECT_EQ(kavri::simd::processor_supports(Backend::SSE2), isa >= Isa::Sse2);
    EXPECT_EQ(kavri::simd::processor_supports(Backend::AVX2), isa >= Isa::Avx2);
    // The dispatching entry point runs the backend's path.
    const kavri::simd::RowKernel want = expected == Backend::AVX2   ? &kavri::simd::accumulate_row_avx2
                                        : expected == Backend::SSE2 ? &kavri::simd::accumulate_row_sse2
                                                                    : &kavri::simd::accumulate_row_scalar;
    EXPECT_EQ(kavri::simd::row_kernel(), want);
}

// The one set every kernel runs with: the probe's best, lowered by KAVRI_ISA.
TEST(Isa, ActiveSetFollowsProbeAndEnvironment) {
    const Isa isa = expected_isa();
    EXPECT_EQ(kavri::simd::active_isa(), isa) << kavri::simd::isa_name(kavri::simd::active_isa());
    EXPECT_EQ(kavri::kernels::preferred_isa(), isa);
    for (Isa candidate : {Isa::Generic, Isa::Sse2, Isa::Avx2, Isa::Avx512}) {
        EXPECT_EQ(kavri::simd::isa_enabled(candidate), candidate <= isa) << kavri::simd::isa_name(candidate);
        EXPECT_EQ(kavri::kernels::processor_has(candidate), candidate <= isa) << kavri::simd::isa_name(candidate);
    }
    EXPECT_GE(kavri::simd::processor_isa(), isa);
}

TEST(Isa, NamesParseInAnyCaseAndUnknownNamesAreRefused) {
    const struct {
        const char* text;
        Isa isa;
    } known[] = {{"generic", Isa::Generic}, {"SSE2", Isa::Sse2}, {"Avx2", Isa::Avx2}, {"avx512", Isa::Avx512}};
    for (const auto& row : known) EXPECT_EQ(kavri::simd::parse_isa(row.text), row.isa) << row.text;
    for (Isa isa : {Isa::Generic, Isa::Sse2, Isa::Avx2, Isa::Avx512}) {
        EXPECT_EQ(kavri::simd::parse_isa(kavri::simd::isa_name(isa)), isa);
    }
    for (const char* text : {"", "avx", "avx-512", " avx2", "neon", "scalar"}) {
        testsupport::expect_throw<std::invalid_argument>(
            [&] { kavri::simd::parse_isa(text); },
            std::string("KAVRI_ISA: unknown instruction set \"") + text +
                "\" (expected generic, sse2, avx2 or avx512)");
    }
}

// A setting lowers the probe's choice and never raises it above what the processor has.
TEST(Isa, SettingLowersButNeverRaises) {
    const struct {
        Isa probed;
        const char* forced;
        Isa chosen;
    } rows[] = {
        {Isa::Avx512, nullptr, Isa::Avx512}, {Isa::Avx512, "", Isa::Avx512},
        {Isa::Avx512, "generic", Isa::Generic}, {Isa::Avx512, "sse2", Isa::Sse2},
        {Isa::Avx512, "avx2", Isa::Avx2},     {Isa::Avx512, "AVX512", Isa::Avx512},
        {Isa::Avx2, "avx512", Isa::Avx2},     {Isa::Sse2, "avx2", Isa::Sse2},
        {Isa::Generic, "avx512", Isa::Generic}, {Isa::Avx2, nullptr, Isa::Avx2},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(kavri::simd::choose_isa(row.probed, row.forced), row.chosen)
            << kavri::simd::isa_name(row.probed) << " with " << (row.forced ? row.forced : "(unset)");
    }
    EXPECT_THROW(kavri::simd::choose_isa(Isa::Avx512, "avx1024"), std::invalid_argument);
}

// Every path this processor can run, against the reference loop, for awkward lengths
// and for rows that start 0 to 7 floats past a 32-byte boundary (dst and src offset
// independently). Elements outside [0, n) must stay untouched.
TEST(Simd, EveryPathMatchesScalarLoopBitForBit) {
    const std::size_t lengths[] = {0, 1, 3, 7, 8, 9, 13, 33, 132};
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    constexpr std::size_t kGuard = 16;
    std::size_t paths_run = 0;
    std::size_t rows_checked = 0;
    std::string names;
    for (const Path& path : kPaths) {
        if (!kavri::simd::processor_supports(path.backend)) {
            std::cout << "[ simd     ] path " << path.name << " not supported here, skipped" << std::endl;
            continue;
        }
        ++paths_run;
        names += std::string(names.empty() ? "" : ", ") + path.name;
        for (std::size_t n : lengths) {
            for (std::size_t dst_off = 0; dst_off < 8; dst_off += 1) {
                const std::size_t src_off = (dst_off * 3 + 1) % 8;
                alignas(32) float dst_buf[132 + 2 * kGuard + 8];
                alignas(32) float src_buf[132 + 2 * kGuard + 8];
                for (float& v : dst_buf) v = dist(rng);
                for (float& v : src_buf) v = dist(rng);
                float expected[sizeof dst_buf / sizeof(float)];
                std::memcpy(expected, dst_buf, sizeof dst_buf);
                const float alpha = dist(rng);
                float* dst = dst_buf + kGuard + dst_off;
                const float* src = src_buf + kGuard + src_off;
                reference_row(expected + kGuard + dst_off, src, alpha, n);
                path.kernel(dst, src, alpha, n);
                for (std::size_t i = 0; i < sizeof dst_buf / sizeof(float); ++i) {
                    ASSERT_EQ(bits(dst_buf[i]), bits(expected[i]))
                        << path.name << " n=" << n << " dst_off=" << dst_off << " element " << i;
                }
                ++rows_checked;
            }
        }
    }
    std::cout << "[ simd     ] paths run (" << names << ") all matched the scalar loop on " << rows_checked
              << " rows" << std::endl;
    ::testing::Test::RecordProperty("simd_paths_matched", names);
    EXPECT_GE(paths_run, 2u);
}

// A fused multiply-add would skip the product's rounding: with alpha = src = 1 + 2^-12
// the exact product 1 + 2^-11 + 2^-24 rounds (tie to even) to 1 + 2^-11, which the
// destination cancels to exactly 0; a fused path would leave 2^-24.
TEST(Simd, NoFusedMultiplyAdd) {
    const float x = 1.0f + std::ldexp(1.0f, -12);
    const float d = -(1.0f + std::ldexp(1.0f, -11));
    for (const Path& path : kPaths) {
        if (!kavri::simd::processor_supports(path.backend)) continue;
        for (std::size_t n : {1u, 2u, 3u, 4u, 8u, 15u, 16u}) {
            std::vector<float> dst(n, d);
            std::vector<float> src(n, x);
            path.kernel(dst.data(), src.data(), x, n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(bits(dst[i]), bits(0.0f)) << path.name << " n=" << n << " element " << i;
            }
        }
    }
}

// alpha = 0 leaves dst unchanged except where src is infinite or NaN (0 * inf = NaN).
TEST(Simd, ZeroAlphaAndSpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> src = {1.0f, inf, -2.0f, nan, -inf, 0.5f, 3.0f, 7.0f, -1.0f, 2.0f, inf};
    for (const Path& path : kPaths) {
        if (!kavri::simd::processor_supports(path.backend)) continue;
        std::vector<float> dst = {1.0f, 2.0f, -0.0f, 4.0f, 5.0f, -6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f};
        const std::vector<float> before = dst;
        path.kernel(dst.data(), src.data(), 0.0f, dst.size());
        for (std::size_t i = 0; i < dst.size(); ++i) {
            if (std::isinf(src[i]) || std::isnan(src[i])) {
                EXPECT_TRUE(std::isnan(dst[i])) << path.name << " element " << i;
            } else {
                EXPECT_EQ(dst[i], before[i]) << path.name << " element " << i;
            }
        }
        // Special values in dst and src with a non-zero alpha: NaNs may differ only in payload.
        std::vector<float> d2 = {inf, -inf, nan, 1.0f, inf, 0.0f, -0.0f, 1e38f, -1e38f, 3.0f, nan};
        std::vector<float> expect = d2;
        reference_row(expect.data(), src.data(), 1e10f, d2.size());
        path.kernel(d2.data(), src.data(), 1e10f, d2.size());
        // Two NaNs count as equal whatever their payloads (which NaN operand x86 propagates
        // depends on the operand order the compiler picked).
        EXPECT_TRUE(testsupport::same_bits(d2, expect, testsupport::NaNs::Match)) << path.name;
    }
}
