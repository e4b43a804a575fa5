// The blocked dense kernels against plain loops, bit for bit, on every instruction-set
// path, at awkward sizes, with strided (transposed) operands and misaligned buffers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/dense.h"
#include "kernels/precision.h"
#include "simd/simd.h"
#include "test_support.h"

using namespace kavri;
using testsupport::bits;
using testsupport::expect_bits_equal;
using testsupport::random_values;

namespace {

using KernelFn = void (*)(float*, const float*, std::size_t, std::size_t, const float*, const float*, std::size_t,
                          std::size_t, std::size_t);

void reference_f32(float* out, const float* a, std::size_t ars, std::size_t acs, const float* b, const float* bias,
                   std::size_t m, std::size_t k_dim, std::size_t n) {
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            float s = 0.0f;
            for (std::size_t k = 0; k < k_dim; ++k) s = s + a[i * ars + k * acs] * b[k * n + j];
            out[i * n + j] = bias ? s + bias[j] : s;
        }
    }
}

void reference_f64(float* out, const float* a, std::size_t ars, std::size_t acs, const float* b, const float* bias,
                   std::size_t m, std::size_t k_dim, std::size_t n) {
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < k_dim; ++k) {
                s = s + static_cast<double>(a[i * ars + k * acs]) * static_cast<double>(b[k * n + j]);
            }
            out[i * n + j] = static_cast<float>(bias ? static_cast<double>(bias[j]) + s : s);
        }
    }
}

struct Path {
    const char* name;
    KernelFn f32;
    KernelFn f64;
};

// Every instruction-set path this processor runs (generic, AVX2, AVX-512), and the
// dispatched entry points.
std::vector<Path> available_paths() {
    std::vector<Path> paths = {{"dispatched", dense_f32, project_f64}};
    for (const detail::DensePath& p : detail::dense_paths()) paths.push_back({p.f32_name, p.f32, p.f64});
    return paths;
}

struct Case {
    std::size_t m, k, n;
    bool transposed;  // A read as the transpose of a [k, m] buffer
    bool bias;
};

// Random operands of a case (seeds from `seed` on), every buffer, the output's too,
// `misalign` floats past its allocation; the output is filled with a sentinel.
struct Operands {
    Operands(const Case& c, std::size_t misalign, std::uint32_t seed)
        : a_buf(c.m * c.k + misalign), b_buf(c.k * c.n + misalign), bias_buf(c.n + misalign),
          out_buf(c.m * c.n + misalign, -99.0f), ars(c.transposed ? 1 : c.k), acs(c.transposed ? c.m : 1) {
        const auto a_vals = random_values(c.m * c.k, seed + 1 + static_cast<std::uint32_t>(c.m), -4.0f, 4.0f);
        const auto b_vals = random_values(c.k * c.n, seed + 2 + static_cast<std::uint32_t>(c.n), -4.0f, 4.0f);
        const auto bias_vals = random_values(c.n, seed + 3, -4.0f, 4.0f);
        std::copy(a_vals.begin(), a_vals.end(), a_buf.begin() + misalign);
        std::copy(b_vals.begin(), b_vals.end(), b_buf.begin() + misalign);
        std::copy(bias_vals.begin(), bias_vals.end(), bias_buf.begin() + misalign);
        a = a_buf.data() + misalign;
        b = b_buf.data() + misalign;
        bias = c.bias ? bias_buf.data() + misalign : nullptr;
        out = out_buf.data() + misalign;
        label = " m=" + std::to_string(c.m) + " k=" + std::to_string(c.k) + " n=" + std::to_string(c.n) +
                (c.transposed ? " transposed" : "") + (c.bias ? " bias" : "") +
                " misalign=" + std::to_string(misalign);
    }
    Operands(const Operands&) = delete;
    Operands& operator=(const Operands&) = delete;

    // Runs fn into out, after refilling out with the sentinel.
    void run(detail::DenseFn fn, const Case& c) {
        std::fill(out_buf.begin(), out_buf.end(), -99.0f);
        fn(out, a, ars, acs, b, bias, c.m, c.k, c.n);
    }

    std::vector<float> a_buf, b_buf, bias_buf, out_buf;
    std::size_t ars, acs;
    const float* a = nullptr;
    const float* b = nullptr;
    const float* bias = nullptr;
    float* out = nullptr;
    std::string label;
};

void run_case(const Path& path, const Case& c, std::size_t misalign) {
    Operands ops(c, misalign, 10);
    std::vector<float> expected(c.m * c.n);

    reference_f32(expected.data(), ops.a, ops.ars, ops.acs, ops.b, ops.bias, c.m, c.k, c.n);
    ops.run(path.f32, c);
    expect_bits_equal(ops.out, expected.data(), expected.size(), path.name + ops.label + " f32");

    reference_f64(expected.data(), ops.a, ops.ars, ops.acs, ops.b, ops.bias, c.m, c.k, c.n);
    ops.run(path.f64, c);
    expect_bits_equal(ops.out, expected.data(), expected.size(), path.name + ops.label + " f64");
}

}  // namespace

TEST(DenseKernels, AwkwardSizesMatchPlainLoopsBitForBit) {
    // Row counts around the 1-, 2-, 4- and 8-row blocks, column counts around the 8- to
    // 48-wide tiles.
    const std::size_t sizes[] = {1, 3, 7, 8, 9, 13, 17, 33, 49};
    for (const Path& path : available_paths()) {
        for (std::size_t m : sizes)
            for (std::size_t k : {std::size_t{1}, std::size_t{9}, std::size_t{33}})
                for (std::size_t n : sizes)
                    for (bool transposed : {false, true}) run_case(path, {m, k, n, transposed, (m + n) % 2 == 0}, 1);
    }
}

TEST(DenseKernels, PanelAndChunkBoundaries) {
    // k = 4096 makes the weight panel 16 columns wide and the row chunks a few rows high,
    // so several panels, chunks and tail tiles meet in one call.
    for (const Path& path : available_paths()) {
        run_case(path, {21, 4096, 40, false, true}, 3);
        run_case(path, {21, 4096, 40, true, false}, 0);
        // A weight over 1 MiB: the single-precision path packs it too (a partial last tile).
        run_case(path, {21, 4096, 80, true, true}, 1);
        // Several row chunks of the blocked products (30 float or 12 double rows at this k).
        run_case(path, {45, 4096, 70, true, true}, 2);
        run_case(path, {45, 4096, 40, false, false}, 1);
        run_case(path, {132, 160, 132, false, true}, 2);
        // A weight gradient's x^T read in place: full blocks and a partial one in one chunk,
        // sums over three k blocks.
        run_case(path, {49, 300, 130, true, true}, 1);
        // Few rows over wide weights: the one-row tiles span 64 to 128 columns.
        run_case(path, {1, 128, 513, false, true}, 1);
        run_case(path, {7, 33, 300, true, false}, 3);
        // Several row chunks of the blocked products over two blocks of k (chunks of 436
        // double or 870 float rows at k = 300), the last block partial: the carried sums of
        // one chunk must not leak into the next.
        run_case(path, {1400, 300, 40, false, true}, 1);
        run_case(path, {1400, 300, 40, true, false}, 2);
    }
}

TEST(DenseKernels, EmptyReductionGivesZeroOrBias) {
    // k = 0: every output is the empty sum (+0), plus the bias when given; a bias of -0
    // gives +0 (+0 + -0). Two rows take the one-row kernels, 13 the blocked ones.
    const std::vector<float> bias = {1.0f, -0.0f, 3.0f};
    for (std::size_t m : {std::size_t{2}, std::size_t{13}}) {
        std::vector<float> out(m * 3, -1.0f), zeros(m * 3, 0.0f), expected;
        for (std::size_t i = 0; i < m; ++i) expected.insert(expected.end(), {1.0f, 0.0f, 3.0f});
        const std::string label = " m=" + std::to_string(m);
        for (const Path& path : available_paths()) {
            path.f32(out.data(), nullptr, 0, 0, nullptr, nullptr, m, 0, 3);
            expect_bits_equal(out.data(), zeros.data(), out.size(), path.name + label);
            path.f64(out.data(), nullptr, 0, 0, nullptr, bias.data(), m, 0, 3);
            expect_bits_equal(out.data(), expected.data(), out.size(), path.name + label);
        }
        for (const detail::FastPath& path : detail::fast_paths()) {
            std::fill(out.begin(), out.end(), -1.0f);
            path.fn(out.data(), nullptr, 0, 0, nullptr, bias.data(), m, 0, 3);
            expect_bits_equal(out.data(), expected.data(), out.size(), path.name + label);
        }
    }
}

TEST(DenseKernels, SignOfZeroAndBiasAfterSum) {
    // Products -0: the sum starts at +0 and stays +0 without bias. With a bias the bias
    // joins the finished sum: 1e8 + 1 - 1e8 in float is 0 when summed first and then the
    // bias 1 is added (gives 1), whereas folding the bias in first would give 0.
    const std::vector<float> a = {-0.0f, 1e8f, 1.0f, -1e8f};
    const std::vector<float> b = {1.0f, 1.0f, 1.0f, 1.0f};
    const std::vector<float> bias = {1.0f};
    for (const Path& path : available_paths()) {
        float out = -5.0f;
        path.f32(&out, a.data(), 1, 1, b.data(), nullptr, 1, 1, 1);
        EXPECT_EQ(bits(out), bits(0.0f)) << path.name;
        path.f32(&out, a.data() + 1, 3, 1, b.data(), bias.data(), 1, 3, 1);
        EXPECT_EQ(out, 1.0f) << path.name;
    }
}

TEST(DenseKernels, ColumnSumsAndTranspose) {
    const auto a = random_values(7 * 13, 5);
    std::vector<float> sums(13, 0.5f), expected(13, 0.5f);
    add_column_sums_f32(sums.data(), a.data(), 7, 13);
    for (std::size_t i = 0; i < 7; ++i)
        for (std::size_t j = 0; j < 13; ++j) expected[j] = expected[j] + a[i * 13 + j];
    expect_bits_equal(sums.data(), expected.data(), 13, "column sums");

    std::vector<float> t(7 * 13);
    transpose_f32(t.data(), a.data(), 7, 13);
    for (std::size_t i = 0; i < 7; ++i)
        for (std::size_t j = 0; j < 13; ++j) ASSERT_EQ(t[j * 7 + i], a[i * 13 + j]);
}

// ---- fast precision -----------------------------------------------------------------

namespace {

// The fast kernels' own definition: one std::fma chain per output from +0, k increasing,
// the bias added to the finished sum in float.
void reference_fast(float* out, const float* a, std::size_t ars, std::size_t acs, const float* b, const float* bias,
                    std::size_t m, std::size_t k_dim, std::size_t n) {
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            float s = 0.0f;
            for (std::size_t k = 0; k < k_dim; ++k) s = std::fma(a[i * ars + k * acs], b[k * n + j], s);
            out[i * n + j] = bias ? s + bias[j] : s;
        }
    }
}

// Runs `fn` on the case with every buffer `misalign` floats past its allocation, and
// compares it with reference_fast bit for bit.
void run_fast_case(const char* name, detail::DenseFn fn, const Case& c, std::size_t misalign) {
    Operands ops(c, misalign, 20);
    std::vector<float> expected(c.m * c.n);
    reference_fast(expected.data(), ops.a, ops.ars, ops.acs, ops.b, ops.bias, c.m, c.k, c.n);
    ops.run(fn, c);
    expect_bits_equal(ops.out, expected.data(), expected.size(), std::string(name) + ops.label);
}

std::vector<detail::FastPath> fast_paths_and_dispatch() {
    std::vector<detail::FastPath> paths = {{"dense_fast_f32", dense_fast_f32}};
    for (const detail::FastPath& p : detail::fast_paths()) paths.push_back(p);
    return paths;
}

}  // namespace

TEST(DenseFastKernels, EveryPathMatchesThePlainFmaLoopBitForBit) {
    // Rows around the 1-row and 6-row blocks, columns around the 8- to 128-wide tiles,
    // sums long enough for the fused and unfused roundings to differ.
    const std::size_t sizes[] = {1, 5, 6, 7, 13, 17, 33, 65, 129};
    for (const detail::FastPath& path : fast_paths_and_dispatch()) {
        for (std::size_t m : sizes)
            for (std::size_t k : {std::size_t{1}, std::size_t{9}, std::size_t{67}})
                for (std::size_t n : sizes)
                    for (bool transposed : {false, true})
                        run_fast_case(path.name, path.fn, {m, k, n, transposed, (m + n) % 2 == 0}, (m + k) % 4);
        // Packed weights (over 1 MiB), several panels and row chunks, and the empty sum.
        run_fast_case(path.name, path.fn, {21, 4096, 80, true, true}, 1);
        run_fast_case(path.name, path.fn, {40, 2048, 130, false, false}, 3);
        run_fast_case(path.name, path.fn, {49, 300, 130, true, true}, 1);
        run_fast_case(path.name, path.fn, {45, 4096, 70, true, true}, 2);
        run_fast_case(path.name, path.fn, {3, 0, 20, false, true}, 0);
        run_fast_case(path.name, path.fn, {3, 0, 20, false, false}, 0);
    }
}

TEST(DenseFastKernels, PrecisionSettingRoutesTheDenseKernels) {
    // A case where the fused single-precision sum, the rounded-product sum and the double
    // sum all differ, so each kernel shows which arithmetic ran.
    const std::size_t m = 9, k = 300, n = 21;
    const auto a = random_values(m * k, 31, -4.0f, 4.0f);
    const auto b = random_values(k * n, 32, -4.0f, 4.0f);
    std::vector<float> exact32(m * n), exact64(m * n), fast(m * n), got(m * n);
    reference_f32(exact32.data(), a.data(), k, 1, b.data(), nullptr, m, k, n);
    reference_f64(exact64.data(), a.data(), k, 1, b.data(), nullptr, m, k, n);
    reference_fast(fast.data(), a.data(), k, 1, b.data(), nullptr, m, k, n);
    ASSERT_NE(std::memcmp(fast.data(), exact32.data(), fast.size() * sizeof(float)), 0);
    ASSERT_NE(std::memcmp(fast.data(), exact64.data(), fast.size() * sizeof(float)), 0);

    EXPECT_EQ(precision(), Precision::Exact);
    {
        PrecisionGuard guard(Precision::Fast);
        EXPECT_EQ(precision(), Precision::Fast);
        dense_f32(got.data(), a.data(), k, 1, b.data(), nullptr, m, k, n);
        expect_bits_equal(got.data(), fast.data(), got.size(), "dense_f32 under fast");
        project_f64(got.data(), a.data(), k, 1, b.data(), nullptr, m, k, n);
        expect_bits_equal(got.data(), fast.data(), got.size(), "project_f64 under fast");
        {
            PrecisionGuard inner(Precision::Exact);
            project_f64(got.data(), a.data(), k, 1, b.data(), nullptr, m, k, n);
            expect_bits_equal(got.data(), exact64.data(), got.size(), "project_f64 under a nested exact guard");
        }
        EXPECT_EQ(precision(), Precision::Fast);
    }
    EXPECT_EQ(precision(), Precision::Exact);
    dense_f32(got.data(), a.data(), k, 1, b.data(), nullptr, m, k, n);
    expect_bits_equal(got.data(), exact32.data(), got.size(), "dense_f32 after the guard");
    project_f64(got.data(), a.data(), k, 1, b.data(), nullptr, m, k, n);
    expect_bits_equal(got.data(), exact64.data(), got.size(), "project_f64 after the guard");
    testsupport::expect_throw<std::invalid_argument>([] { set_precision(static_cast<Precision>(7)); },
                                                     "set_precision: unknown precision");
    EXPECT_EQ(precision(), Precision::Exact);
}

TEST(DenseKernels, ThreadedProductsMatchPlainLoopsForEveryThreadCount) {
    // The AVX-512 products split the tiles of one chunk of rows (or its rows, for a single
    // tile), or pack the weight once, split between the threads, then split the rows; the
    // other paths split the rows. Every count must give the plain loops' bits: rows not
    // dividing into blocks or threads, a weight gradient's x^T over three blocks of k,
    // several tiles and a partial one, more rows than a chunk, a single tile of columns.
    const Case cases[] = {{133, 129, 77, false, true},
                          {200, 300, 70, true, false},
                          {1400, 300, 40, false, true},
                          {300, 200, 30, false, true}};
    for (const Case& c : cases) {
        Operands ops(c, 1, 30);
        std::vector<float> want32(c.m * c.n), want64(c.m * c.n), want_fast(c.m * c.n);
        reference_f32(want32.data(), ops.a, ops.ars, ops.acs, ops.b, ops.bias, c.m, c.k, c.n);
        reference_f64(want64.data(), ops.a, ops.ars, ops.acs, ops.b, ops.bias, c.m, c.k, c.n);
        reference_fast(want_fast.data(), ops.a, ops.ars, ops.acs, ops.b, ops.bias, c.m, c.k, c.n);
        for (std::size_t t : {1, 2, 3, 4}) {
            testsupport::ThreadCount threads(t);
            const std::string label = ops.label + " threads=" + std::to_string(t);
            ops.run(dense_f32, c);
            expect_bits_equal(ops.out, want32.data(), want32.size(), "dense_f32" + label);
            ops.run(project_f64, c);
            expect_bits_equal(ops.out, want64.data(), want64.size(), "project_f64" + label);
            ops.run(dense_fast_f32, c);
            expect_bits_equal(ops.out, want_fast.data(), want_fast.size(), "dense_fast_f32" + label);
        }
    }
}
