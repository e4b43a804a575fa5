/*
 * Provides the attention layer's two matrix products: an overwriting one in double and an
 * accumulating one in float. Each has a scalar loop nest and an AVX2 register-blocked kernel. Both
 * implementations are templates on kAccumulate, which decides whether each sum starts at zero or
 * at c's current value; the AVX2 kernel is also generic over a lane-traits struct for 4 doubles or
 * 8 floats. Every output element adds its products for q = 0, 1, ... in order. The public
 * functions take a Path, use AVX2 only when it is requested and the processor reports support, and
 * otherwise run the scalar loops.
 */
#include "nn/attention_kernels.h"

#include <immintrin.h>

#include "simd/simd.h"

namespace kavri {
namespace attention_kernels {

// See Note [attention summation order]. The scalar loops walk the inner index in the
// middle loop and the output columns in the innermost one, so that the compiler can
// vectorise them across columns (SSE2) without touching any element's order.

namespace {

// Both products share one loop nest: kAccumulate = false overwrites c with a . b (the
// sums start from +0), kAccumulate = true adds a . b onto c (the sums start from c).

template <typename T, bool kAccumulate>
void matmul_scalar(T* c, std::size_t ldc, const T* a, std::size_t lda, const T* b, std::size_t ldb, std::size_t m,
                   std::size_t n, std::size_t p) {
    // Rows of c are handled independently; c may have a row stride ldc wider than n.
    for (std::size_t i = 0; i < m; ++i) {
        T* crow = c + i * ldc;
        // In overwrite mode the row is zeroed first. With p = 0 the row simply ends as zeros.
        if (!kAccumulate) {
            for (std::size_t j = 0; j < n; ++j) crow[j] = T(0);
        }
        const T* arow = a + i * lda;
        // q sits in the middle loop and j in the inner one. Each crow[j] therefore receives
        // products in increasing q order, while the inner loop runs over contiguous columns.
        for (std::size_t q = 0; q < p; ++q) {
            const T av = arow[q];
            const T* brow = b + q * ldb;
            for (std::size_t j = 0; j < n; ++j) crow[j] += av * brow[j];
        }
    }
}

// The vector paths keep a block of 4 rows x 2 vectors of columns (8 doubles or 16
// floats) in registers while the inner index runs; one loaded row of b serves all 4 rows
// of a. The lane type is a small traits struct over the AVX2 intrinsics, inlined into the
// kernel: the instructions are the ones a hand-written kernel per type would have.

#define KAVRI_AVX2_INLINE inline __attribute__((target("avx2"), always_inline))

// Four doubles per 256-bit register. The unaligned loads and stores put no alignment demand on a,
// b or c.
struct F64Avx2 {
    using Scalar = double;
    using Vec = __m256d;
    static constexpr std::size_t kLanes = 4;
    static KAVRI_AVX2_INLINE Vec zero() { return _mm256_setzero_pd(); }
    static KAVRI_AVX2_INLINE Vec load(const double* p) { return _mm256_loadu_pd(p); }
    static KAVRI_AVX2_INLINE void store(double* p, Vec v) { _mm256_storeu_pd(p, v); }
    // Copies one element of a into every lane, so a single value multiplies a whole vector of b's
    // columns.
    static KAVRI_AVX2_INLINE Vec broadcast(const double* p) { return _mm256_broadcast_sd(p); }
    // sum + x * y with the product rounded first: never a fused multiply-add.
    static KAVRI_AVX2_INLINE Vec add_product(Vec sum, Vec x, Vec y) { return _mm256_add_pd(sum, _mm256_mul_pd(x, y)); }
};

// Eight floats per register. add_product keeps the same rule as the double version: a rounded
// multiply, then a separate add.
struct F32Avx2 {
    using Scalar = float;
    using Vec = __m256;
    static constexpr std::size_t kLanes = 8;
    static KAVRI_AVX2_INLINE Vec zero() { return _mm256_setzero_ps(); }
    static KAVRI_AVX2_INLINE Vec load(const float* p) { return _mm256_loadu_ps(p); }
    static KAVRI_AVX2_INLINE void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
    static KAVRI_AVX2_INLINE Vec broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static KAVRI_AVX2_INLINE Vec add_product(Vec sum, Vec x, Vec y) { return _mm256_add_ps(sum, _mm256_mul_ps(x, y)); }
};

// kAccumulate is a compile-time constant, so the choice folds away. c is read only when
// accumulating, so in overwrite mode c may hold garbage.
template <typename K, bool kAccumulate>
KAVRI_AVX2_INLINE typename K::Vec start_vec(const typename K::Scalar* c) {
    return kAccumulate ? K::load(c) : K::zero();
}

// The scalar counterpart is used for the tail columns that do not fill a vector.
template <typename K, bool kAccumulate>
KAVRI_AVX2_INLINE typename K::Scalar start_scalar(const typename K::Scalar* c) {
    return kAccumulate ? *c : typename K::Scalar(0);
}

template <typename K, bool kAccumulate>
__attribute__((target("avx2"))) void matmul_avx2(typename K::Scalar* c, std::size_t ldc, const typename K::Scalar* a,
                                                 std::size_t lda, const typename K::Scalar* b, std::size_t ldb,
                                                 std::size_t m, std::size_t n, std::size_t p) {
    using T = typename K::Scalar;
    using V = typename K::Vec;
    constexpr std::size_t W = K::kLanes;
    std::size_t i = 0;
    // Full 4-row blocks come first. For m = 10, rows 0 to 7 go through two blocks and rows 8 and 9
    // go through the single-row loop below.
    for (; i + 4 <= m; i += 4) {
        const T* a0 = a + i * lda;
        const T* a1 = a0 + lda;
        const T* a2 = a1 + lda;
        const T* a3 = a2 + lda;
        T* c0 = c + i * ldc;
        T* c1 = c0 + ldc;
        T* c2 = c1 + ldc;
        T* c3 = c2 + ldc;
        std::size_t j = 0;
        // Each step covers 2W columns. For floats (W = 8) and n = 37, this loop covers columns 0
        // to 31 and the one-vector loop is skipped, since 32 + 8 > 37. The scalar tail then does
        // 32 to 36.
        for (; j + 2 * W <= n; j += 2 * W) {
            V s00 = start_vec<K, kAccumulate>(c0 + j), s01 = start_vec<K, kAccumulate>(c0 + j + W);
            V s10 = start_vec<K, kAccumulate>(c1 + j), s11 = start_vec<K, kAccumulate>(c1 + j + W);
            V s20 = start_vec<K, kAccumulate>(c2 + j), s21 = start_vec<K, kAccumulate>(c2 + j + W);
            V s30 = start_vec<K, kAccumulate>(c3 + j), s31 = start_vec<K, kAccumulate>(c3 + j + W);
            const T* bp = b + j;
            // bp steps down one row of b per q, staying at column block j.
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                // Two loads of b feed all four rows of a, so each q costs 2 loads and 4 broadcasts
                // for 8 accumulators.
                const V b0 = K::load(bp);
                const V b1 = K::load(bp + W);
                V x = K::broadcast(a0 + q);
                s00 = K::add_product(s00, x, b0);
                s01 = K::add_product(s01, x, b1);
                x = K::broadcast(a1 + q);
                s10 = K::add_product(s10, x, b0);
                s11 = K::add_product(s11, x, b1);
                x = K::broadcast(a2 + q);
                s20 = K::add_product(s20, x, b0);
                s21 = K::add_product(s21, x, b1);
                x = K::broadcast(a3 + q);
                s30 = K::add_product(s30, x, b0);
                s31 = K::add_product(s31, x, b1);
            }
            // Results are stored only after all p steps. With p = 0, zeros are stored, or c is
            // left as it was when accumulating.
            K::store(c0 + j, s00);
            K::store(c0 + j + W, s01);
            K::store(c1 + j, s10);
            K::store(c1 + j + W, s11);
            K::store(c2 + j, s20);
            K::store(c2 + j + W, s21);
            K::store(c3 + j, s30);
            K::store(c3 + j + W, s31);
        }
        // This is the one-vector tail. For doubles (W = 4) and n = 37, it covers columns 32 to 35
        // after the 8-wide loop stops at 32.
        for (; j + W <= n; j += W) {
            V s0 = start_vec<K, kAccumulate>(c0 + j), s1 = start_vec<K, kAccumulate>(c1 + j);
            V s2 = start_vec<K, kAccumulate>(c2 + j), s3 = start_vec<K, kAccumulate>(c3 + j);
            const T* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                const V b0 = K::load(bp);
                s0 = K::add_product(s0, K::broadcast(a0 + q), b0);
                s1 = K::add_product(s1, K::broadcast(a1 + q), b0);
                s2 = K::add_product(s2, K::broadcast(a2 + q), b0);
                s3 = K::add_product(s3, K::broadcast(a3 + q), b0);
            }
            K::store(c0 + j, s0);
            K::store(c1 + j, s1);
            K::store(c2 + j, s2);
            K::store(c3 + j, s3);
        }
        // The scalar tail keeps the same per-element q order, starting from start_scalar.
        for (; j < n; ++j) {
            T s0 = start_scalar<K, kAccumulate>(c0 + j), s1 = start_scalar<K, kAccumulate>(c1 + j);
            T s2 = start_scalar<K, kAccumulate>(c2 + j), s3 = start_scalar<K, kAccumulate>(c3 + j);
            const T* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                s0 += a0[q] * *bp;
                s1 += a1[q] * *bp;
                s2 += a2[q] * *bp;
                s3 += a3[q] * *bp;
            }
            c0[j] = s0;
            c1[j] = s1;
            c2[j] = s2;
            c3[j] = s3;
        }
    }
    // The remaining m mod 4 rows are done one at a time, with the same column tiling.
    for (; i < m; ++i) {
        const T* a0 = a + i * lda;
        T* c0 = c + i * ldc;
        std::size_t j = 0;
        for (; j + 2 * W <= n; j += 2 * W) {
            V s0 = start_vec<K, kAccumulate>(c0 + j), s1 = start_vec<K, kAccumulate>(c0 + j + W);
            const T* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                const V x = K::broadcast(a0 + q);
                s0 = K::add_product(s0, x, K::load(bp));
                s1 = K::add_product(s1, x, K::load(bp + W));
            }
            K::store(c0 + j, s0);
            K::store(c0 + j + W, s1);
        }
        for (; j + W <= n; j += W) {
            V s0 = start_vec<K, kAccumulate>(c0 + j);
            const T* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) s0 = K::add_product(s0, K::broadcast(a0 + q), K::load(bp));
            K::store(c0 + j, s0);
        }
        for (; j < n; ++j) {
            T s0 = start_scalar<K, kAccumulate>(c0 + j);
            const T* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) s0 += a0[q] * *bp;
            c0[j] = s0;
        }
    }
}

}  // namespace

// The engine's one backend choice decides here too (see simd/simd.h).
Path preferred_path() { return simd::backend() == simd::Backend::AVX2 ? Path::Avx2 : Path::Scalar; }

// Support is checked on every call, so asking for Avx2 on a processor without it quietly runs the
// scalar loops.
void matmul_f64(Path path, double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b,
                std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    if (path == Path::Avx2 && simd::processor_supports(simd::Backend::AVX2)) {
        matmul_avx2<F64Avx2, false>(c, ldc, a, lda, b, ldb, m, n, p);
    } else {
        matmul_scalar<double, false>(c, ldc, a, lda, b, ldb, m, n, p);
    }
}

// Uses preferred_path(), which follows the engine's configured backend rather than only the
// processor.
void matmul_f64(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b, std::size_t ldb,
                std::size_t m, std::size_t n, std::size_t p) {
    matmul_f64(preferred_path(), c, ldc, a, lda, b, ldb, m, n, p);
}

// c must already hold valid values, because every element starts from its current content.
void matmul_acc_f32(Path path, float* c, std::size_t ldc, const float* a, std::size_t lda, const float* b,
                    std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    if (path == Path::Avx2 && simd::processor_supports(simd::Backend::AVX2)) {
        matmul_avx2<F32Avx2, true>(c, ldc, a, lda, b, ldb, m, n, p);
    } else {
        matmul_scalar<float, true>(c, ldc, a, lda, b, ldb, m, n, p);
    }
}

// This is the accumulating form, dispatched through preferred_path().
void matmul_acc_f32(float* c, std::size_t ldc, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                    std::size_t m, std::size_t n, std::size_t p) {
    matmul_acc_f32(preferred_path(), c, ldc, a, lda, b, ldb, m, n, p);
}

}  // namespace attention_kernels
}  // namespace kavri
