#include "kernels/attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include <immintrin.h>

#include "core/checks.h"
#include "kernels/dense.h"
#include "kernels/isa.h"
#include "kernels/precision.h"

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
    for (std::size_t i = 0; i < m; ++i) {
        T* crow = c + i * ldc;
        if (!kAccumulate) {
            for (std::size_t j = 0; j < n; ++j) crow[j] = T(0);
        }
        const T* arow = a + i * lda;
        for (std::size_t q = 0; q < p; ++q) {
            const T av = arow[q];
            const T* brow = b + q * ldb;
            for (std::size_t j = 0; j < n; ++j) crow[j] += av * brow[j];
        }
    }
}

// The vector paths: the same loop nests over GCC vectors of 256 bits (AVX2) or 512 bits
// (AVX-512), one template per loop nest, compiled inside a target function per set.
typedef double f64x4 __attribute__((vector_size(32), aligned(8), may_alias));
typedef double f64x8 __attribute__((vector_size(64), aligned(8), may_alias));
typedef float f32x4 __attribute__((vector_size(16), aligned(4), may_alias));
typedef float f32x8 __attribute__((vector_size(32), aligned(4), may_alias));
typedef float f32x16 __attribute__((vector_size(64), aligned(4), may_alias));
typedef std::uint64_t u64x4 __attribute__((vector_size(32)));
typedef std::uint64_t u64x8 __attribute__((vector_size(64)));

// The vector types cannot be template arguments (their alignment and aliasing attributes
// would be dropped), so loads and stores go through a small traits struct per lane set.
// Everything up to the target functions is always inlined into them, so no vector value
// crosses a call boundary and GCC's ABI note on such values does not apply. (GCC
// reports it at the end of the file, so it stays off from here on.)
#pragma GCC diagnostic ignored "-Wpsabi"
#define KAVRI_INLINE inline __attribute__((always_inline))

// A lane set: D holds WD doubles, H as many floats, F holds WF floats, U WD 64-bit integers.
#define KAVRI_LANES(Name, kD, kH, kF, kU, kWD, kWF)                                                             \
    struct Name {                                                                                             \
        using D = kD;                                                                                         \
        using H = kH;                                                                                         \
        using F = kF;                                                                                         \
        using U = kU;                                                                                         \
        static constexpr std::size_t WD = kWD;                                                                \
        static constexpr std::size_t WF = kWF;                                                                \
        static KAVRI_INLINE D load_d(const double* p) { return *reinterpret_cast<const kD*>(p); }            \
        static KAVRI_INLINE void store_d(double* p, D v) { *reinterpret_cast<kD*>(p) = v; }                   \
        static KAVRI_INLINE D widen(const float* p) { return __builtin_convertvector(load_h(p), kD); }        \
        static KAVRI_INLINE H narrow(D v) { return __builtin_convertvector(v, kH); }                          \
        static KAVRI_INLINE H load_h(const float* p) { return *reinterpret_cast<const kH*>(p); }             \
        static KAVRI_INLINE void store_h(float* p, H v) { *reinterpret_cast<kH*>(p) = v; }                    \
        static KAVRI_INLINE F load_f(const float* p) { return *reinterpret_cast<const kF*>(p); }             \
        static KAVRI_INLINE void store_f(float* p, F v) { *reinterpret_cast<kF*>(p) = v; }                    \
    };
KAVRI_LANES(Lanes256, f64x4, f32x4, f32x8, u64x4, 4, 8)
KAVRI_LANES(Lanes512, f64x8, f32x8, f32x16, u64x8, 8, 16)
#undef KAVRI_LANES

// b * x + s on 8 double lanes, one rounding per lane. GCC: the instruction itself, as its
// builtin (a lane loop of fma is not always turned into one, and then runs lane by lane).
// clang checks a builtin's instruction set where it is written, not where it is inlined,
// so there the lane loop stands (the same bits; clang builds serve the fuzzers).
KAVRI_INLINE f64x8 fma_lanes(f64x8 b, f64x8 x, f64x8 s) {
#if defined(__clang__)
    f64x8 r;
    for (std::size_t l = 0; l < 8; ++l) r[l] = __builtin_fma(b[l], x[l], s[l]);
    return r;
#else
    return (f64x8)__builtin_ia32_vfmaddpd512_mask((__v8df)b, (__v8df)x, (__v8df)s, (__mmask8)-1,
                                                  _MM_FROUND_CUR_DIRECTION);
#endif
}

// The matrix products' view of a lane set: one vector type per element type.
// madd(s, b, x) is s + b * x: a multiply then an add, or with kFused one fused
// instruction, which gives the same bits only where the product is exact (double
// operands that are floats widened, Note [exact fused multiply-add] in kernels/dense.h).
template <class K, bool kFused = false>
struct F64Of {
    using T = double;
    using V = typename K::D;
    static constexpr std::size_t W = K::WD;
    static KAVRI_INLINE V load(const double* p) { return K::load_d(p); }
    static KAVRI_INLINE void store(double* p, V v) { K::store_d(p, v); }
    static KAVRI_INLINE V madd(V s, V b, double x) {
        if constexpr (kFused) {
            // 8 lanes: the instruction itself, as the compiler's builtin (a lane-by-lane loop
            // of fma is not always turned into one, and then runs lane by lane); 4 lanes: the
            // loop, which becomes one instruction and measured faster than the builtin there.
            if constexpr (W == 8) {
                return fma_lanes(b, V{} + x, s);
            } else {
                V r;
                for (std::size_t l = 0; l < W; ++l) r[l] = __builtin_fma(b[l], x, s[l]);
                return r;
            }
        } else {
            return s + b * x;
        }
    }
    static KAVRI_INLINE double madd(double s, double a, double b) {
        if constexpr (kFused) {
            return __builtin_fma(a, b, s);
        } else {
            return s + a * b;
        }
    }
};
template <class K>
struct F32Of {
    using T = float;
    using V = typename K::F;
    static constexpr std::size_t W = K::WF;
    static KAVRI_INLINE V load(const float* p) { return K::load_f(p); }
    static KAVRI_INLINE void store(float* p, V v) { K::store_f(p, v); }
    static KAVRI_INLINE V madd(V s, V b, float x) { return s + b * x; }
    static KAVRI_INLINE float madd(float s, float a, float b) { return s + a * b; }
};

// One block of 4 rows x NC vectors of columns [j, j + NC * W) of c, held in registers
// while the inner index runs; one loaded row of b serves all 4 rows of a. Every lane adds
// its own products in increasing inner index, as the scalar loop does.
template <class K, bool kAccumulate, int NC>
KAVRI_INLINE void matmul_block4(typename K::T* const* cr, const typename K::T* const* ar, const typename K::T* b,
                                std::size_t ldb, std::size_t j, std::size_t p) {
    using V = typename K::V;
    constexpr std::size_t W = K::W;
    V s[4][NC];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < NC; ++c) s[r][c] = kAccumulate ? K::load(cr[r] + j + c * W) : V{};
    const typename K::T* bp = b + j;
    for (std::size_t q = 0; q < p; ++q, bp += ldb) {
        V bv[NC];
        for (int c = 0; c < NC; ++c) bv[c] = K::load(bp + c * W);
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            const typename K::T x = ar[r][q];
            for (int c = 0; c < NC; ++c) s[r][c] = K::madd(s[r][c], bv[c], x);
        }
    }
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < NC; ++c) K::store(cr[r] + j + c * W, s[r][c]);
}

// Blocks of 4 rows x 4 vectors where the registers hold them (AVX-512's 32: 16
// accumulators cover the latency of two fused multiply-add pipes), then 2 and 1 vectors.
template <class K, bool kAccumulate>
KAVRI_INLINE void matmul_wide(typename K::T* c, std::size_t ldc, const typename K::T* a, std::size_t lda,
                              const typename K::T* b, std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    using T = typename K::T;
    using V = typename K::V;
    constexpr std::size_t W = K::W;
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        const T* ar[4] = {a + i * lda, a + (i + 1) * lda, a + (i + 2) * lda, a + (i + 3) * lda};
        T* cr[4] = {c + i * ldc, c + (i + 1) * ldc, c + (i + 2) * ldc, c + (i + 3) * ldc};
        std::size_t j = 0;
        if constexpr (sizeof(V) == 64) {
            for (; j + 4 * W <= n; j += 4 * W) matmul_block4<K, kAccumulate, 4>(cr, ar, b, ldb, j, p);
        }
        for (; j + 2 * W <= n; j += 2 * W) matmul_block4<K, kAccumulate, 2>(cr, ar, b, ldb, j, p);
        for (; j + W <= n; j += W) matmul_block4<K, kAccumulate, 1>(cr, ar, b, ldb, j, p);
        for (; j < n; ++j) {
            for (int r = 0; r < 4; ++r) {
                T s0 = kAccumulate ? cr[r][j] : T(0);
                const T* bp = b + j;
                for (std::size_t q = 0; q < p; ++q, bp += ldb) s0 = K::madd(s0, ar[r][q], *bp);
                cr[r][j] = s0;
            }
        }
    }
    for (; i < m; ++i) {
        const T* a0 = a + i * lda;
        T* c0 = c + i * ldc;
        std::size_t j = 0;
        for (; j + W <= n; j += W) {
            V s0 = (kAccumulate ? K::load(c0 + j) : V{});
            const T* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) s0 = K::madd(s0, K::load(bp), a0[q]);
            K::store(c0 + j, s0);
        }
        for (; j < n; ++j) {
            T s0 = kAccumulate ? c0[j] : T(0);
            const T* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) s0 = K::madd(s0, a0[q], *bp);
            c0[j] = s0;
        }
    }
}

#define KAVRI_AVX2 __attribute__((target("avx2")))
#define KAVRI_AVX512 __attribute__((target("avx512f,avx512dq,avx2")))

#define KAVRI_ATTN_INLINE inline __attribute__((always_inline))

// The double products of the scores (widened queries times widened keys) and of dP
// (widened values times the widened output gradient): every operand is a float widened
// to double, so every product is exact and a fused multiply-add gives the bits of the
// multiply then add (Note [exact fused multiply-add], kernels/dense.h). They run in
// functions of their own, compiled for FMA, so that nothing else in the kernels is.
__attribute__((target("avx2,fma"), noinline)) void products_f64_fma_avx2(
    double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b, std::size_t ldb, std::size_t m,
    std::size_t n, std::size_t p) {
    matmul_wide<F64Of<Lanes256, true>, false>(c, ldc, a, lda, b, ldb, m, n, p);
}
__attribute__((target("avx512f,avx512dq,avx2"), noinline)) void products_f64_fma_avx512(
    double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b, std::size_t ldb, std::size_t m,
    std::size_t n, std::size_t p) {
    matmul_wide<F64Of<Lanes512, true>, false>(c, ldc, a, lda, b, ldb, m, n, p);
}

// The products of widened floats on a lane set: fused where the processor has FMA (every
// AVX-512 processor does; a few with AVX2 do not, and multiply then add).
template <class K>
struct ExactProducts;
template <>
struct ExactProducts<Lanes256> {
    static KAVRI_INLINE void run(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b,
                                 std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
        if (detail::processor_has_fma()) {
            products_f64_fma_avx2(c, ldc, a, lda, b, ldb, m, n, p);
        } else {
            matmul_wide<F64Of<Lanes256>, false>(c, ldc, a, lda, b, ldb, m, n, p);
        }
    }
};
template <>
struct ExactProducts<Lanes512> {
    static KAVRI_INLINE void run(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b,
                                 std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
        products_f64_fma_avx512(c, ldc, a, lda, b, ldb, m, n, p);
    }
};

// ---------------------------------------------------------------------------------
// Score rows and the softmax numerators.


// Keys visible to query row i (absolute position offset + i) among L keys.
KAVRI_ATTN_INLINE std::size_t visible_keys(const Geometry& g, std::size_t offset, std::size_t i, std::size_t L) {
    return g.causal ? std::min(L, offset + i + 1) : L;
}

// s: [n] raw dot products of one query row. Scales them in place and returns their
// maximum (a NaN score never replaces it; -infinity when every score is NaN), scanning
// left to right.
KAVRI_ATTN_INLINE double scale_and_max(double* s, std::size_t n, double scale) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < n; ++j) {
        const double v = s[j] * scale;
        s[j] = v;
        if (v > m) m = v;
    }
    return m;
}

// s: [n] scaled scores and their maximum m. Turns every finite entry into exp(score - m);
// non-finite entries stay as they are and take no part. Returns the double sum Z of the
// exponentials in increasing key order.
KAVRI_ATTN_INLINE double softmax_numerators(double* s, std::size_t n, double m) {
    double z = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        if (std::isfinite(s[j])) {
            const double e = std::exp(s[j] - m);
            s[j] = e;
            z += e;
        }
    }
    return z;
}

// dst: [hd, ld] = columns [col, col + hd) of src: [L, E], widened and transposed.
KAVRI_ATTN_INLINE void widen_head_transposed(double* dst, std::size_t ld, const float* src, std::size_t L,
                                             std::size_t E, std::size_t col, std::size_t hd) {
    for (std::size_t j = 0; j < L; ++j) {
        const float* row = src + j * E + col;
        for (std::size_t d = 0; d < hd; ++d) dst[d * ld + j] = static_cast<double>(row[d]);
    }
}

// dst: [rows, hd] = columns [col, col + hd) of src: [rows, E], widened; inlined, so that
// the vector paths widen a vector at a time instead of calling out once per row.
KAVRI_ATTN_INLINE void widen_head(double* dst, const float* src, std::size_t rows, std::size_t E, std::size_t col,
                                  std::size_t hd) {
    for (std::size_t i = 0; i < rows; ++i) {
        const float* row = src + i * E + col;
        for (std::size_t d = 0; d < hd; ++d) dst[i * hd + d] = static_cast<double>(row[d]);
    }
}

// Gathers the head's columns of q: [sq, E], k, v: [L, E] into the scratch.
KAVRI_ATTN_INLINE void gather_head(HeadScratch& ws, const float* q, const float* k, const float* v, std::size_t sq,
                                   std::size_t L, std::size_t h, const Geometry& g, bool want_values) {
    const std::size_t hd = g.hd;
    const std::size_t col = h * hd;
    widen_head(ws.qd.data(), q, sq, g.E, col, hd);
    widen_head_transposed(ws.kt.data(), ws.ld, k, L, g.E, col, hd);
    if (want_values) {
        widen_head(ws.vd.data(), v, L, g.E, col, hd);
    }
}

// Raw dot products of query rows [i0, i0 + m) with the first n keys (on the vector paths
// up to n rounded up to a whole vector), into ws.scores, on the row updates' own path.
template <class Rows>
KAVRI_ATTN_INLINE void score_block(HeadScratch& ws, std::size_t i0, std::size_t m, std::size_t n,
                                   const Geometry& g) {
    Rows::matmul_f64(ws.scores.data(), ws.ld, ws.qd.data() + i0 * g.hd, g.hd, ws.kt.data(), ws.ld, m,
                     Rows::whole_vectors(n), g.hd);
}

// ---------------------------------------------------------------------------------
// The innermost row updates, once as plain loops (the definition) and once over vectors
// of output columns. Every output element sees the same operations in the same order in
// both: the vector code only updates several columns at once and keeps the row it
// accumulates into in registers while the keys run.

// The rows of one block of the backward pass, for block_grads. Row r < m: its query q[r],
// output gradient da[r] and dq[r] (head columns, stride ld), probabilities p[r], the
// weights its values saw w[r] (p[r], or the kept weights under dropout), its probability
// gradients dp[r] and their sum sigma[r], over its first n[r] keys. Rows from m on have
// n[r] = 0. dkcol, dvcol: [keys, ld] head columns; kd: [keys, hd] the keys widened.
struct GradBlock {
    std::size_t m;
    std::size_t n[kRowBlock];
    const float* q[kRowBlock];
    const float* da[kRowBlock];
    float* dq[kRowBlock];
    const float* p[kRowBlock];
    const float* weights[kRowBlock];
    double* dp[kRowBlock];
    double sigma[kRowBlock];
    float* dkcol;
    float* dvcol;
    const double* kd;
    std::size_t ld;
    std::size_t hd;
    double scale;
};

// The plain loops.
struct ScalarRows {
    static KAVRI_ATTN_INLINE std::size_t whole_vectors(std::size_t n) { return n; }
    // c: [m, n] (ldc) = a: [m, p] (lda) . b: [p, n] (ldb) in double.
    static KAVRI_ATTN_INLINE void matmul_f64(double* c, std::size_t ldc, const double* a, std::size_t lda,
                                             const double* b, std::size_t ldb, std::size_t m, std::size_t n,
                                             std::size_t p) {
        matmul_scalar<double, false>(c, ldc, a, lda, b, ldb, m, n, p);
    }
    static KAVRI_ATTN_INLINE double scaled_max(double* s, std::size_t n, double scale) {
        return scale_and_max(s, n, scale);
    }
    // prow[j] = float(s[j] / z) for the finite entries j < n; the others keep their value.
    static KAVRI_ATTN_INLINE void weights_as_floats(float* prow, const double* s, std::size_t n, double z) {
        for (std::size_t j = 0; j < n; ++j) {
            if (std::isfinite(s[j])) prow[j] = static_cast<float>(s[j] / z);
        }
    }
    // Attention-weight dropout of one row (Note [attention dropout]): the keys j < n that
    // the mask drops take no part from here on (s[j] = -infinity, a non-finite entry).
    // `at` is the mask index of key 0.
    static KAVRI_ATTN_INLINE void drop_keys(double* s, std::size_t n, const DropoutMask& mask, std::uint64_t at) {
        for (std::size_t j = 0; j < n; ++j) {
            if (!mask.keeps(at + j)) s[j] = -std::numeric_limits<double>::infinity();
        }
    }
    // dprow[j] = dprow[j] / keep for the keys j < n the values saw (pdrow[j] != 0), 0 for
    // the others: the gradient of the probabilities under dropout.
    static KAVRI_ATTN_INLINE void kept_gradients(double* dprow, const float* pdrow, std::size_t n, double keep) {
        for (std::size_t j = 0; j < n; ++j) dprow[j] = pdrow[j] != 0.0f ? dprow[j] / keep : 0.0;
    }
    // arow[d] += float(vd[j][d] * (s[j] / z)) for the keys j < n with a finite s[j], in
    // increasing j. vd: [L, hd].
    static KAVRI_ATTN_INLINE void weighted_values(float* arow, const double* s, std::size_t n, double z,
                                                  const double* vd, std::size_t hd, HeadScratch&) {
        for (std::size_t j = 0; j < n; ++j) {
            if (!std::isfinite(s[j])) continue;
            const double w = s[j] / z;
            const double* vr = vd + j * hd;
            // The product is rounded to float, then added in float.
            for (std::size_t d = 0; d < hd; ++d) arow[d] += static_cast<float>(vr[d] * w);
        }
    }
    // arow[d] += prow[j] * vcol[j * ld + d] in float for the keys j < n with prow[j] != 0.
    static KAVRI_ATTN_INLINE void probability_values(float* arow, const float* prow, std::size_t n,
                                                     const float* vcol, std::size_t ld, std::size_t hd,
                                                     HeadScratch&) {
        for (std::size_t j = 0; j < n; ++j) {
            const float pj = prow[j];
            if (pj == 0.0f) continue;
            const float* vr = vcol + j * ld;
            for (std::size_t d = 0; d < hd; ++d) arow[d] += pj * vr[d];
        }
    }
    // dvcol[j * ld + d] += darow[d] * prow[j] in float for the keys j < n with prow[j] != 0.
    static KAVRI_ATTN_INLINE void value_grads(float* dvcol, std::size_t ld, const float* darow, const float* prow,
                                              std::size_t n, std::size_t hd) {
        for (std::size_t j = 0; j < n; ++j) {
            const float pj = prow[j];
            if (pj == 0.0f) continue;
            float* dvr = dvcol + j * ld;
            for (std::size_t d = 0; d < hd; ++d) dvr[d] += darow[d] * pj;
        }
    }
    // For the keys j < n with prow[j] != 0, ds = ((dprow[j] - sigma) * prow[j]) * scale:
    // dqr[d] += float(kd[j][d] * ds) and dkcol[j][d] += float(double(qr[d]) * ds).
    // kd: [n, hd] the keys widened to double.
    static KAVRI_ATTN_INLINE void score_grads(float* dqr, float* dkcol, const float* qr, const double* kd,
                                              std::size_t ld, const float* prow, const double* dprow,
                                              std::size_t n, double sigma, double scale, std::size_t hd,
                                              HeadScratch&) {
        for (std::size_t j = 0; j < n; ++j) {
            const float pj = prow[j];
            if (pj == 0.0f) continue;
            const double ds = ((dprow[j] - sigma) * static_cast<double>(pj)) * scale;
            const double* kr = kd + j * hd;
            float* dkr = dkcol + j * ld;
            for (std::size_t d = 0; d < hd; ++d) {
                dqr[d] += static_cast<float>(kr[d] * ds);
                dkr[d] += static_cast<float>(static_cast<double>(qr[d]) * ds);
            }
        }
    }
    // The weighted values of a block of query rows, row after row: arow[r] takes the
    // weighted values of row r's scores s[r] (n[r] keys, sum z[r]); rows with n[r] = 0
    // take none.
    static KAVRI_ATTN_INLINE void block_values(float* const* arow, double* const* s, const std::size_t* n,
                                               const double* z, const double* vd, std::size_t hd, HeadScratch& ws) {
        for (std::size_t r = 0; r < kRowBlock; ++r) {
            if (n[r] != 0) weighted_values(arow[r], s[r], n[r], z[r], vd, hd, ws);
        }
    }
    // The recomputed output of a block of query rows, row after row: arow[r] takes the
    // weights w[r] of its first n[r] keys (rows with n[r] = 0 take none).
    static KAVRI_ATTN_INLINE void block_probability_values(float* const* arow, const float* const* w,
                                                           const std::size_t* n, const float* vcol, std::size_t ld,
                                                           std::size_t hd, HeadScratch& ws) {
        for (std::size_t r = 0; r < kRowBlock; ++r) {
            if (n[r] != 0) probability_values(arow[r], w[r], n[r], vcol, ld, hd, ws);
        }
    }
    // The value and score gradients of a block of query rows, row after row: value_grads,
    // then score_grads (they write dV and dQ, dK: no row's update reads another's).
    static KAVRI_ATTN_INLINE void block_grads(const GradBlock& b, HeadScratch& ws) {
        for (std::size_t r = 0; r < b.m; ++r) {
            value_grads(b.dvcol, b.ld, b.da[r], b.weights[r], b.n[r], b.hd);
            score_grads(b.dq[r], b.dkcol, b.q[r], b.kd, b.ld, b.p[r], b.dp[r], b.n[r], b.sigma[r], b.scale, b.hd, ws);
        }
    }
};

// The vector form over a lane set K: K::D holds K::WD doubles, K::H as many floats, K::F
// K::WF floats. Columns go in groups of up to 4 vectors held in registers; the last
// columns that fill no vector take the plain loop, keys again in increasing order.
template <class K>
struct BlockedGrads;

template <class K>
struct WideRows {
    using D = typename K::D;
    using H = typename K::H;
    using F = typename K::F;
    static constexpr std::size_t WD = K::WD;
    static constexpr std::size_t WF = K::WF;

    static KAVRI_ATTN_INLINE void matmul_f64(double* c, std::size_t ldc, const double* a, std::size_t lda,
                                             const double* b, std::size_t ldb, std::size_t m, std::size_t n,
                                             std::size_t p) {
        ExactProducts<K>::run(c, ldc, a, lda, b, ldb, m, n, p);
    }
    // n rounded up to whole vectors of doubles (a multiple of 8 stays within ws.ld).
    static KAVRI_ATTN_INLINE std::size_t whole_vectors(std::size_t n) { return (n + WD - 1) / WD * WD; }

    // Runs group<NC>(col) over the columns [0, hd) in groups of 4, 2 and 1 vectors of
    // `width` columns; returns the first column left to the plain loop.
    template <class Group>
    static KAVRI_ATTN_INLINE std::size_t column_groups(std::size_t hd, std::size_t width, Group&& group) {
        std::size_t col = 0;
        for (; col + 4 * width <= hd; col += 4 * width) group(std::integral_constant<int, 4>(), col);
        if (col + 2 * width <= hd) {
            group(std::integral_constant<int, 2>(), col);
            col += 2 * width;
        }
        if (col + width <= hd) {
            group(std::integral_constant<int, 1>(), col);
            col += width;
        }
        return col;
    }

    // The maximum is the same value whichever order the scores are compared in, apart
    // from the sign of a zero maximum, and that sign changes no exp(score - maximum): a
    // score of -0 or +0 minus either zero is a zero. So each lane keeps a running maximum
    // of its own (a NaN never replaces it) and the lanes are combined at the end.
    static KAVRI_ATTN_INLINE double scaled_max(double* s, std::size_t n, double scale) {
        if (n < 2 * WD) return scale_and_max(s, n, scale);
        D lanes = D{} - std::numeric_limits<double>::infinity();
        std::size_t j = 0;
        for (; j + WD <= n; j += WD) {
            const D v = K::load_d(s + j) * scale;
            K::store_d(s + j, v);
            lanes = v > lanes ? v : lanes;
        }
        double m = -std::numeric_limits<double>::infinity();
        for (std::size_t l = 0; l < WD; ++l) {
            if (lanes[l] > m) m = lanes[l];
        }
        for (; j < n; ++j) {
            const double v = s[j] * scale;
            s[j] = v;
            if (v > m) m = v;
        }
        return m;
    }

    // A vector of quotients at a time; an entry is finite when v - v is zero.
    static KAVRI_ATTN_INLINE void weights_as_floats(float* prow, const double* s, std::size_t n, double z) {
        std::size_t j = 0;
        for (; j + WD <= n; j += WD) {
            const D v = K::load_d(s + j);
            K::store_h(prow + j, K::narrow((v - v) == D{} ? v / z : K::widen(prow + j)));
        }
        ScalarRows::weights_as_floats(prow + j, s + j, n - j, z);
    }
    // The hash of WD consecutive mask indices at a time, lane by lane the scalar one.
    static KAVRI_ATTN_INLINE void drop_keys(double* s, std::size_t n, const DropoutMask& mask, std::uint64_t at) {
        using U = typename K::U;
        U index;
        for (std::size_t l = 0; l < WD; ++l) index[l] = mask.key() + at + l;
        const D dropped = D{} - std::numeric_limits<double>::infinity();
        const std::uint64_t threshold = mask.threshold();
        std::size_t j = 0;
        for (; j + WD <= n; j += WD, index += WD) {
            const U draw = dropout_mix(index) >> 40;
            K::store_d(s + j, draw >= threshold ? K::load_d(s + j) : dropped);
        }
        ScalarRows::drop_keys(s + j, n - j, mask, at + j);
    }

    static KAVRI_ATTN_INLINE void kept_gradients(double* dprow, const float* pdrow, std::size_t n, double keep) {
        std::size_t j = 0;
        for (; j + WD <= n; j += WD) {
            const D w = K::widen(pdrow + j);
            K::store_d(dprow + j, w != D{} ? K::load_d(dprow + j) / keep : D{});
        }
        ScalarRows::kept_gradients(dprow + j, pdrow + j, n - j, keep);
    }

    static KAVRI_ATTN_INLINE void weighted_values(float* arow, const double* s, std::size_t n, double z,
                                                  const double* vd, std::size_t hd, HeadScratch& ws) {
        // The weights of all keys (a vector of quotients at a time), then the keys that
        // take part, once per row.
        double* w = ws.weights.data();
        std::size_t j = 0;
        for (; j + WD <= n; j += WD) K::store_d(w + j, K::load_d(s + j) / z);
        for (; j < n; ++j) w[j] = s[j] / z;
        std::size_t* keys = ws.keys.data();
        std::size_t count = 0;
        for (j = 0; j < n; ++j) {
            if (std::isfinite(s[j])) keys[count++] = j;
        }
        const std::size_t done = column_groups(hd, WD, [&](auto nc, std::size_t col) {
            constexpr int NC = decltype(nc)::value;
            H acc[NC];
            for (int c = 0; c < NC; ++c) acc[c] = K::load_h(arow + col + c * WD);
            for (std::size_t t = 0; t < count; ++t) {
                const double* vr = vd + keys[t] * hd + col;
                const double wt = w[keys[t]];
                for (int c = 0; c < NC; ++c) acc[c] = acc[c] + K::narrow(K::load_d(vr + c * WD) * wt);
            }
            for (int c = 0; c < NC; ++c) K::store_h(arow + col + c * WD, acc[c]);
        });
        for (std::size_t d = done; d < hd; ++d) {
            float a = arow[d];
            for (std::size_t t = 0; t < count; ++t) a += static_cast<float>(vd[keys[t] * hd + d] * w[keys[t]]);
            arow[d] = a;
        }
    }

    static KAVRI_ATTN_INLINE void probability_values(float* arow, const float* prow, std::size_t n,
                                                     const float* vcol, std::size_t ld, std::size_t hd,
                                                     HeadScratch& ws) {
        std::size_t* keys = ws.keys.data();
        std::size_t count = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (prow[j] != 0.0f) keys[count++] = j;
        }
        const std::size_t done = column_groups(hd, WF, [&](auto nc, std::size_t col) {
            constexpr int NC = decltype(nc)::value;
            F acc[NC];
            for (int c = 0; c < NC; ++c) acc[c] = K::load_f(arow + col + c * WF);
            for (std::size_t t = 0; t < count; ++t) {
                const float pj = prow[keys[t]];
                const float* vr = vcol + keys[t] * ld + col;
                for (int c = 0; c < NC; ++c) acc[c] = acc[c] + pj * K::load_f(vr + c * WF);
            }
            for (int c = 0; c < NC; ++c) K::store_f(arow + col + c * WF, acc[c]);
        });
        for (std::size_t d = done; d < hd; ++d) {
            float a = arow[d];
            for (std::size_t t = 0; t < count; ++t) a += prow[keys[t]] * vcol[keys[t] * ld + d];
            arow[d] = a;
        }
    }

    static KAVRI_ATTN_INLINE void value_grads(float* dvcol, std::size_t ld, const float* darow, const float* prow,
                                              std::size_t n, std::size_t hd) {
        const std::size_t done = column_groups(hd, WF, [&](auto nc, std::size_t col) {
            constexpr int NC = decltype(nc)::value;
            F da[NC];
            for (int c = 0; c < NC; ++c) da[c] = K::load_f(darow + col + c * WF);
            for (std::size_t j = 0; j < n; ++j) {
                const float pj = prow[j];
                if (pj == 0.0f) continue;
                float* dvr = dvcol + j * ld + col;
                for (int c = 0; c < NC; ++c) K::store_f(dvr + c * WF, K::load_f(dvr + c * WF) + da[c] * pj);
            }
        });
        if (done == hd) return;
        for (std::size_t j = 0; j < n; ++j) {
            const float pj = prow[j];
            if (pj == 0.0f) continue;
            float* dvr = dvcol + j * ld;
            for (std::size_t d = done; d < hd; ++d) dvr[d] += darow[d] * pj;
        }
    }

    static KAVRI_ATTN_INLINE void score_grads(float* dqr, float* dkcol, const float* qr, const double* kd,
                                              std::size_t ld, const float* prow, const double* dprow,
                                              std::size_t n, double sigma, double scale, std::size_t hd,
                                              HeadScratch& ws) {
        std::size_t* keys = ws.keys.data();
        double* dsv = ws.weights.data();
        std::size_t count = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const float pj = prow[j];
            if (pj == 0.0f) continue;
            keys[count] = j;
            dsv[count] = ((dprow[j] - sigma) * static_cast<double>(pj)) * scale;
            ++count;
        }
        const std::size_t done = column_groups(hd, WD, [&](auto nc, std::size_t col) {
            constexpr int NC = decltype(nc)::value;
            H dq[NC];
            D qw[NC];
            for (int c = 0; c < NC; ++c) {
                dq[c] = K::load_h(dqr + col + c * WD);
                qw[c] = K::widen(qr + col + c * WD);
            }
            for (std::size_t t = 0; t < count; ++t) {
                const double ds = dsv[t];
                const double* kr = kd + keys[t] * hd + col;
                float* dkr = dkcol + keys[t] * ld + col;
                for (int c = 0; c < NC; ++c) {
                    dq[c] = dq[c] + K::narrow(K::load_d(kr + c * WD) * ds);
                    K::store_h(dkr + c * WD, K::load_h(dkr + c * WD) + K::narrow(qw[c] * ds));
                }
            }
            for (int c = 0; c < NC; ++c) K::store_h(dqr + col + c * WD, dq[c]);
        });
        for (std::size_t t = 0; t < count && done < hd; ++t) {
            const double ds = dsv[t];
            const double* kr = kd + keys[t] * hd;
            float* dkr = dkcol + keys[t] * ld;
            for (std::size_t d = done; d < hd; ++d) {
                dqr[d] += static_cast<float>(kr[d] * ds);
                dkr[d] += static_cast<float>(static_cast<double>(qr[d]) * ds);
            }
        }
    }

    static KAVRI_ATTN_INLINE void block_grads(const GradBlock& b, HeadScratch&) { BlockedGrads<K>::run(b); }

    // The weighted values of a block of rows in one pass over the keys: each key's row of
    // values is loaded once for the block, and every output element still adds its
    // float(v * w) terms in increasing key order. The scores turn into their weights in
    // place (s / z for a finite score, by the same division; the others stay non-finite
    // and take no part).
    template <int NC>
    static KAVRI_ATTN_INLINE void block_value_columns(float* const* arow, double* const* s, const std::size_t* n,
                                                      std::size_t nmax, const double* vd, std::size_t hd,
                                                      std::size_t col) {
        H acc[kRowBlock][NC];
        for (std::size_t r = 0; r < kRowBlock; ++r) {
            for (int c = 0; c < NC; ++c) acc[r][c] = n[r] != 0 ? K::load_h(arow[r] + col + c * WD) : H{};
        }
        for (std::size_t j = 0; j < nmax; ++j) {
            const double* vr = vd + j * hd + col;
            D vv[NC];
            for (int c = 0; c < NC; ++c) vv[c] = K::load_d(vr + c * WD);
#pragma GCC unroll 4
            for (std::size_t r = 0; r < kRowBlock; ++r) {
                if (j >= n[r] || !std::isfinite(s[r][j])) continue;
                const double w = s[r][j];
                for (int c = 0; c < NC; ++c) acc[r][c] = acc[r][c] + K::narrow(vv[c] * w);
            }
        }
        for (std::size_t r = 0; r < kRowBlock; ++r) {
            if (n[r] == 0) continue;
            for (int c = 0; c < NC; ++c) K::store_h(arow[r] + col + c * WD, acc[r][c]);
        }
    }
    // The recomputed output of a block of rows in one pass over the keys: each key's row of
    // values is loaded once for the block, and every output element adds its w * v terms
    // in increasing key order, as probability_values does row by row.
    template <int NC>
    static KAVRI_ATTN_INLINE void block_probability_columns(float* const* arow, const float* const* w,
                                                            const std::size_t* n, std::size_t nmax,
                                                            const float* vcol, std::size_t ld, std::size_t col) {
        F acc[kRowBlock][NC];
        for (std::size_t r = 0; r < kRowBlock; ++r) {
            for (int c = 0; c < NC; ++c) acc[r][c] = n[r] != 0 ? K::load_f(arow[r] + col + c * WF) : F{};
        }
        for (std::size_t j = 0; j < nmax; ++j) {
            const float* vr = vcol + j * ld + col;
            F vv[NC];
            for (int c = 0; c < NC; ++c) vv[c] = K::load_f(vr + c * WF);
#pragma GCC unroll 4
            for (std::size_t r = 0; r < kRowBlock; ++r) {
                if (j >= n[r]) continue;
                const float pj = w[r][j];
                if (pj == 0.0f) continue;
                for (int c = 0; c < NC; ++c) acc[r][c] = acc[r][c] + pj * vv[c];
            }
        }
        for (std::size_t r = 0; r < kRowBlock; ++r) {
            if (n[r] == 0) continue;
            for (int c = 0; c < NC; ++c) K::store_f(arow[r] + col + c * WF, acc[r][c]);
        }
    }
    static KAVRI_ATTN_INLINE void block_probability_values(float* const* arow, const float* const* w,
                                                           const std::size_t* n, const float* vcol, std::size_t ld,
                                                           std::size_t hd, HeadScratch&) {
        std::size_t nmax = 0;
        for (std::size_t r = 0; r < kRowBlock; ++r) nmax = std::max(nmax, n[r]);
        std::size_t col = 0;
        for (; col + 2 * WF <= hd; col += 2 * WF) block_probability_columns<2>(arow, w, n, nmax, vcol, ld, col);
        for (; col + WF <= hd; col += WF) block_probability_columns<1>(arow, w, n, nmax, vcol, ld, col);
        for (std::size_t r = 0; r < kRowBlock && col < hd; ++r) {
            if (n[r] == 0) continue;
            for (std::size_t d = col; d < hd; ++d) {
                float a = arow[r][d];
                for (std::size_t j = 0; j < n[r]; ++j) {
                    if (w[r][j] != 0.0f) a += w[r][j] * vcol[j * ld + d];
                }
                arow[r][d] = a;
            }
        }
    }
    static KAVRI_ATTN_INLINE void block_values(float* const* arow, double* const* s, const std::size_t* counts,
                                               const double* z, const double* vd, std::size_t hd, HeadScratch& ws) {
        std::size_t n[kRowBlock];
        std::size_t nmax = 0;
        for (std::size_t r = 0; r < kRowBlock; ++r) {
            n[r] = counts[r];
            if (n[r] == 0) continue;
            if (std::isnan(z[r])) {
                // A NaN sum would turn finite scores into non-finite weights in place: such
                // a row takes the row-by-row form (its own keys, its own output row).
                weighted_values(arow[r], s[r], n[r], z[r], vd, hd, ws);
                n[r] = 0;
                continue;
            }
            nmax = std::max(nmax, n[r]);
            double* sr = s[r];
            std::size_t j = 0;
            for (; j + WD <= n[r]; j += WD) {
                const D v = K::load_d(sr + j);
                K::store_d(sr + j, (v - v) == D{} ? v / z[r] : v);
            }
            for (; j < n[r]; ++j) {
                if (std::isfinite(sr[j])) sr[j] = sr[j] / z[r];
            }
        }
        // Four vectors of columns per pass where the registers hold them (AVX-512's 32).
        constexpr int kWide = WD == 8 ? 4 : 2;
        std::size_t col = 0;
        for (; col + kWide * WD <= hd; col += kWide * WD) block_value_columns<kWide>(arow, s, n, nmax, vd, hd, col);
        for (; col + WD <= hd; col += WD) block_value_columns<1>(arow, s, n, nmax, vd, hd, col);
        for (std::size_t r = 0; r < kRowBlock && col < hd; ++r) {
            if (n[r] == 0) continue;
            for (std::size_t d = col; d < hd; ++d) {
                float a = arow[r][d];
                for (std::size_t j = 0; j < n[r]; ++j) {
                    if (std::isfinite(s[r][j])) a += static_cast<float>(vd[j * hd + d] * s[r][j]);
                }
                arow[r][d] = a;
            }
        }
    }
};

// The blocked gradients, for WideRows: every dV, dK and dQ element takes the same
// operations in the same order as in the row-after-row loops (rows in increasing order
// for dV and dK, keys in increasing order for dQ), but each key's rows of dV, dK and K are
// loaded once for the whole block instead of once per query row.
template <class K>
struct BlockedGrads {
    using D = typename K::D;
    using H = typename K::H;
    using F = typename K::F;
    static constexpr std::size_t WD = K::WD;
    static constexpr std::size_t WF = K::WF;
    static constexpr std::size_t R = kRowBlock;

    // dV[j] += dA[r] * w[r][j] for the block's rows r in order, each key's columns
    // [col, col + NC * WF) loaded and stored once.
    template <int NC>
    static KAVRI_ATTN_INLINE void values(const GradBlock& b, std::size_t nmax, std::size_t col) {
        F da[R][NC];
        for (std::size_t r = 0; r < R; ++r) {
            for (int c = 0; c < NC; ++c) da[r][c] = b.n[r] != 0 ? K::load_f(b.da[r] + col + c * WF) : F{};
        }
        for (std::size_t j = 0; j < nmax; ++j) {
            float* dvr = b.dvcol + j * b.ld + col;
            F acc[NC];
            for (int c = 0; c < NC; ++c) acc[c] = K::load_f(dvr + c * WF);
#pragma GCC unroll 4
            for (std::size_t r = 0; r < R; ++r) {
                if (j >= b.n[r]) continue;
                const float w = b.weights[r][j];
                if (w == 0.0f) continue;
                for (int c = 0; c < NC; ++c) acc[c] = acc[c] + da[r][c] * w;
            }
            for (int c = 0; c < NC; ++c) K::store_f(dvr + c * WF, acc[c]);
        }
    }

    // dQ[r] += float(K[j] * ds[r][j]) over the keys j in order, in registers, and
    // dK[j] += float(double(Q[r]) * ds[r][j]) over the rows in order; b.dp holds ds.
    template <int NC>
    static KAVRI_ATTN_INLINE void scores(const GradBlock& b, std::size_t nmax, std::size_t col) {
        H dq[R][NC];
        D qw[R][NC];
        for (std::size_t r = 0; r < R; ++r) {
            for (int c = 0; c < NC; ++c) {
                dq[r][c] = b.n[r] != 0 ? K::load_h(b.dq[r] + col + c * WD) : H{};
                qw[r][c] = b.n[r] != 0 ? K::widen(b.q[r] + col + c * WD) : D{};
            }
        }
        for (std::size_t j = 0; j < nmax; ++j) {
            const double* kr = b.kd + j * b.hd + col;
            float* dkr = b.dkcol + j * b.ld + col;
            D kv[NC];
            H dk[NC];
            for (int c = 0; c < NC; ++c) {
                kv[c] = K::load_d(kr + c * WD);
                dk[c] = K::load_h(dkr + c * WD);
            }
#pragma GCC unroll 4
            for (std::size_t r = 0; r < R; ++r) {
                if (j >= b.n[r] || b.p[r][j] == 0.0f) continue;
                const double ds = b.dp[r][j];
                for (int c = 0; c < NC; ++c) {
                    dq[r][c] = dq[r][c] + K::narrow(kv[c] * ds);
                    dk[c] = dk[c] + K::narrow(qw[r][c] * ds);
                }
            }
            for (int c = 0; c < NC; ++c) K::store_h(dkr + c * WD, dk[c]);
        }
        for (std::size_t r = 0; r < R; ++r) {
            if (b.n[r] == 0) continue;
            for (int c = 0; c < NC; ++c) K::store_h(b.dq[r] + col + c * WD, dq[r][c]);
        }
    }

    static KAVRI_ATTN_INLINE void run(const GradBlock& b) {
        std::size_t nmax = 0;
        for (std::size_t r = 0; r < R; ++r) nmax = std::max(nmax, b.n[r]);
        // ds in place of dP, for the keys whose probability is not zero.
        for (std::size_t r = 0; r < b.m; ++r) {
            double* dprow = b.dp[r];
            const float* prow = b.p[r];
            for (std::size_t j = 0; j < b.n[r]; ++j) {
                const float pj = prow[j];
                if (pj != 0.0f) dprow[j] = ((dprow[j] - b.sigma[r]) * static_cast<double>(pj)) * b.scale;
            }
        }
        const std::size_t hd = b.hd;
        std::size_t col = 0;
        for (; col + 2 * WF <= hd; col += 2 * WF) values<2>(b, nmax, col);
        for (; col + WF <= hd; col += WF) values<1>(b, nmax, col);
        for (std::size_t j = 0; j < nmax && col < hd; ++j) {
            float* dvr = b.dvcol + j * b.ld;
            for (std::size_t r = 0; r < R; ++r) {
                if (j >= b.n[r]) continue;
                const float w = b.weights[r][j];
                if (w == 0.0f) continue;
                for (std::size_t d = col; d < hd; ++d) dvr[d] += b.da[r][d] * w;
            }
        }
        // Two vectors of columns per pass where the registers hold them (AVX-512's 32).
        constexpr int kWide = WD == 8 ? 2 : 1;
        col = 0;
        for (; col + kWide * WD <= hd; col += kWide * WD) scores<kWide>(b, nmax, col);
        for (; col + WD <= hd; col += WD) scores<1>(b, nmax, col);
        for (std::size_t j = 0; j < nmax && col < hd; ++j) {
            const double* kr = b.kd + j * hd;
            float* dkr = b.dkcol + j * b.ld;
            for (std::size_t r = 0; r < R; ++r) {
                if (j >= b.n[r] || b.p[r][j] == 0.0f) continue;
                const double ds = b.dp[r][j];
                for (std::size_t d = col; d < hd; ++d) {
                    b.dq[r][d] += static_cast<float>(kr[d] * ds);
                    dkr[d] += static_cast<float>(static_cast<double>(b.q[r][d]) * ds);
                }
            }
        }
    }
};

// Forward attention of sq query rows over L keys. a: [sq, E] (zero on entry),
// q: [sq, E], k, v: [L, E]; query row i stands at absolute position offset + i.
template <class Rows>
KAVRI_ATTN_INLINE void attend_body(float* a, const float* q, const float* k, const float* v, std::size_t sq,
                                   std::size_t L, std::size_t offset, const Geometry& g, HeadScratch& ws,
                                   const WeightDropout* drop) {
    const std::size_t hd = g.hd;
    for (std::size_t h = g.h_begin; h < g.h_end; ++h) {
        gather_head(ws, q, k, v, sq, L, h, g, true);
        for (std::size_t i0 = 0; i0 < sq; i0 += kRowBlock) {
            const std::size_t m = std::min(kRowBlock, sq - i0);
            score_block<Rows>(ws, i0, m, visible_keys(g, offset, i0 + m - 1, L), g);
            float* arows[kRowBlock] = {};
            double* srows[kRowBlock] = {};
            std::size_t counts[kRowBlock] = {};
            double sums[kRowBlock] = {};
            for (std::size_t r = 0; r < m; ++r) {
                const std::size_t i = i0 + r;
                const std::size_t n = visible_keys(g, offset, i, L);
                double* s = ws.scores.data() + r * ws.ld;
                double z = softmax_numerators(s, n, Rows::scaled_max(s, n, g.scale));
                if (z == 0.0) continue;  // a NaN sum goes on
                if (drop != nullptr) {
                    Rows::drop_keys(s, n, drop->mask, drop->first + (h * sq + i) * L);
                    z *= drop->keep;
                }
                arows[r] = a + i * g.E + h * hd;
                srows[r] = s;
                counts[r] = n;
                sums[r] = z;
            }
            Rows::block_values(arows, srows, counts, sums, ws.vd.data(), hd, ws);
        }
    }
}

// ---------------------------------------------------------------------------------
// Backward pieces.

// Recomputes the probabilities as floats and the single-precision attention output.
// p: [H, S, S] (zero on entry), a: [S, E] (zero on entry), q, k, v: [S, E].
template <class Rows>
KAVRI_ATTN_INLINE void probabilities_body(float* p, float* a, const float* q, const float* k, const float* v,
                                          std::size_t S, const Geometry& g, HeadScratch& ws,
                                          const WeightDropout* drop, float* pd) {
    const std::size_t hd = g.hd;
    for (std::size_t h = g.h_begin; h < g.h_end; ++h) {
        gather_head(ws, q, k, v, S, S, h, g, false);
        for (std::size_t i0 = 0; i0 < S; i0 += kRowBlock) {
            const std::size_t m = std::min(kRowBlock, S - i0);
            score_block<Rows>(ws, i0, m, visible_keys(g, 0, i0 + m - 1, S), g);
            float* arows[kRowBlock] = {};
            const float* wrows[kRowBlock] = {};
            std::size_t counts[kRowBlock] = {};
            for (std::size_t r = 0; r < m; ++r) {
                const std::size_t i = i0 + r;
                const std::size_t n = visible_keys(g, 0, i, S);
                double* s = ws.scores.data() + r * ws.ld;
                const double z = softmax_numerators(s, n, Rows::scaled_max(s, n, g.scale));
                if (z == 0.0) continue;
                float* prow = p + (h * S + i) * S;
                Rows::weights_as_floats(prow, s, n, z);
                const float* weights = prow;
                if (drop != nullptr) {
                    // The weights the forward's values saw, after the undropped probabilities.
                    float* pdrow = pd + (h * S + i) * S;
                    Rows::drop_keys(s, n, drop->mask, drop->first + (h * S + i) * S);
                    Rows::weights_as_floats(pdrow, s, n, z * drop->keep);
                    weights = pdrow;
                }
                arows[r] = a + i * g.E + h * hd;
                wrows[r] = weights;
                counts[r] = n;
            }
            Rows::block_probability_values(arows, wrows, counts, v + h * hd, g.E, hd, ws);
        }
    }
}

// The forward and the backward's step 1 in one loop over S queries and keys, sharing the
// scores and the softmax: a as attend_body computes it, and p, pd and pa (the
// single-precision output) as probabilities_body does. a, pa: [S, E], p, pd: [H, S, S]
// (zero on entry); pd only with drop.
template <class Rows>
KAVRI_ATTN_INLINE void attend_keeping_body(float* a, float* p, float* pa, const float* q, const float* k,
                                           const float* v, std::size_t S, const Geometry& g, HeadScratch& ws,
                                           const WeightDropout* drop, float* pd) {
    const std::size_t hd = g.hd;
    for (std::size_t h = g.h_begin; h < g.h_end; ++h) {
        gather_head(ws, q, k, v, S, S, h, g, true);
        for (std::size_t i0 = 0; i0 < S; i0 += kRowBlock) {
            const std::size_t m = std::min(kRowBlock, S - i0);
            score_block<Rows>(ws, i0, m, visible_keys(g, 0, i0 + m - 1, S), g);
            float* arows[kRowBlock] = {};
            float* parows[kRowBlock] = {};
            const float* wrows[kRowBlock] = {};
            double* srows[kRowBlock] = {};
            std::size_t counts[kRowBlock] = {};
            double sums[kRowBlock] = {};
            for (std::size_t r = 0; r < m; ++r) {
                const std::size_t i = i0 + r;
                const std::size_t n = visible_keys(g, 0, i, S);
                double* s = ws.scores.data() + r * ws.ld;
                double z = softmax_numerators(s, n, Rows::scaled_max(s, n, g.scale));
                if (z == 0.0) continue;  // a NaN sum goes on
                float* prow = p + (h * S + i) * S;
                Rows::weights_as_floats(prow, s, n, z);
                const float* weights = prow;
                if (drop != nullptr) {
                    float* pdrow = pd + (h * S + i) * S;
                    Rows::drop_keys(s, n, drop->mask, drop->first + (h * S + i) * S);
                    z *= drop->keep;
                    Rows::weights_as_floats(pdrow, s, n, z);
                    weights = pdrow;
                }
                arows[r] = a + i * g.E + h * hd;
                parows[r] = pa + i * g.E + h * hd;
                wrows[r] = weights;
                srows[r] = s;
                counts[r] = n;
                sums[r] = z;
            }
            // The float weights first: the double weighted values turn s into weights in place.
            Rows::block_probability_values(parows, wrows, counts, v + h * hd, g.E, hd, ws);
            Rows::block_values(arows, srows, counts, sums, ws.vd.data(), hd, ws);
        }
    }
}

// Gradients of the scores. p: [H, S, S], q, k, v, da: [S, E]; dq, dk, dv: [S, E]
// (zero on entry). The head's widened dA rows take ws.qd, its widened values (transposed)
// ws.kt, its widened keys ws.vd and the probability gradients of a block ws.scores.
template <class Rows>
KAVRI_ATTN_INLINE void attention_grad_body(float* dq, float* dk, float* dv, const float* p, const float* q,
                                           const float* k, const float* v, const float* da, std::size_t S,
                                           const Geometry& g, HeadScratch& ws, const float* pd, double keep) {
    const std::size_t hd = g.hd;
    const std::size_t E = g.E;
    const std::size_t ld = ws.ld;
    double* vt = ws.kt.data();  // [hd, ld]
    double* dp = ws.scores.data();  // [kRowBlock, ld]
    double* dad = ws.qd.data();     // [S, hd]
    double* kd = ws.vd.data();  // [S, hd] the head's keys, widened
    for (std::size_t h = g.h_begin; h < g.h_end; ++h) {
        const std::size_t col = h * hd;
        widen_head(dad, da, S, E, col, hd);
        widen_head_transposed(vt, ld, v, S, E, col, hd);
        widen_head(kd, k, S, E, col, hd);
        for (std::size_t i0 = 0; i0 < S; i0 += kRowBlock) {
            const std::size_t m = std::min(kRowBlock, S - i0);
            // dp[r][j] = sum_d double(V[j][d]) * double(dA[i][d]) for the block's rows.
            const std::size_t nmax = visible_keys(g, 0, i0 + m - 1, S);
            Rows::matmul_f64(dp, ld, dad + i0 * hd, hd, vt, ld, m, Rows::whole_vectors(nmax), hd);
            GradBlock b{};
            b.m = m;
            b.dkcol = dk + col;
            b.dvcol = dv + col;
            b.kd = kd;
            b.ld = E;
            b.hd = hd;
            b.scale = g.scale;
            for (std::size_t r = 0; r < m; ++r) {
                const std::size_t i = i0 + r;
                const std::size_t n = visible_keys(g, 0, i, S);
                const float* prow = p + (h * S + i) * S;
                double* dprow = dp + r * ld;
                b.n[r] = n;
                b.q[r] = q + i * E + col;
                b.da[r] = da + i * E + col;
                b.dq[r] = dq + i * E + col;
                b.p[r] = prow;
                b.dp[r] = dprow;
                b.weights[r] = prow;
                if (pd != nullptr) {
                    // The values saw the kept weights; a dropped key's probability has no
                    // gradient, a kept one's is dP' / keep (Note [attention dropout]).
                    b.weights[r] = pd + (h * S + i) * S;
                    Rows::kept_gradients(dprow, b.weights[r], n, keep);
                }
            }
            // Sigma of each row in increasing key order; the block's rows run side by side,
            // so that their additions overlap instead of waiting one on another.
            double sigma[kRowBlock] = {};
            for (std::size_t j = 0; j < nmax; ++j) {
#pragma GCC unroll 4
                for (std::size_t r = 0; r < kRowBlock; ++r) {
                    if (r >= m || j >= b.n[r]) continue;
                    const float pj = b.p[r][j];
                    if (pj != 0.0f) sigma[r] += static_cast<double>(pj) * b.dp[r][j];
                }
            }
            for (std::size_t r = 0; r < m; ++r) b.sigma[r] = sigma[r];
            Rows::block_grads(b, ws);
        }
    }
}

void attend_default(float* a, const float* q, const float* k, const float* v, std::size_t sq, std::size_t L,
                    std::size_t offset, const Geometry& g, HeadScratch& ws, const WeightDropout* drop) {
    attend_body<ScalarRows>(a, q, k, v, sq, L, offset, g, ws, drop);
}

KAVRI_AVX2 void attend_avx2(float* a, const float* q, const float* k, const float* v, std::size_t sq, std::size_t L,
                            std::size_t offset, const Geometry& g, HeadScratch& ws, const WeightDropout* drop) {
    attend_body<WideRows<Lanes256>>(a, q, k, v, sq, L, offset, g, ws, drop);
}

KAVRI_AVX512 void attend_avx512(float* a, const float* q, const float* k, const float* v, std::size_t sq,
                                std::size_t L, std::size_t offset, const Geometry& g, HeadScratch& ws,
                                const WeightDropout* drop) {
    attend_body<WideRows<Lanes512>>(a, q, k, v, sq, L, offset, g, ws, drop);
}

void probabilities_default(float* p, float* a, const float* q, const float* k, const float* v, std::size_t S,
                           const Geometry& g, HeadScratch& ws, const WeightDropout* drop, float* pd) {
    probabilities_body<ScalarRows>(p, a, q, k, v, S, g, ws, drop, pd);
}

KAVRI_AVX2 void probabilities_avx2(float* p, float* a, const float* q, const float* k, const float* v, std::size_t S,
                                   const Geometry& g, HeadScratch& ws, const WeightDropout* drop, float* pd) {
    probabilities_body<WideRows<Lanes256>>(p, a, q, k, v, S, g, ws, drop, pd);
}

KAVRI_AVX512 void probabilities_avx512(float* p, float* a, const float* q, const float* k, const float* v,
                                       std::size_t S, const Geometry& g, HeadScratch& ws, const WeightDropout* drop,
                                       float* pd) {
    probabilities_body<WideRows<Lanes512>>(p, a, q, k, v, S, g, ws, drop, pd);
}

void attend_keeping_default(float* a, float* p, float* pa, const float* q, const float* k, const float* v,
                            std::size_t S, const Geometry& g, HeadScratch& ws, const WeightDropout* drop, float* pd) {
    attend_keeping_body<ScalarRows>(a, p, pa, q, k, v, S, g, ws, drop, pd);
}

KAVRI_AVX2 void attend_keeping_avx2(float* a, float* p, float* pa, const float* q, const float* k, const float* v,
                                    std::size_t S, const Geometry& g, HeadScratch& ws, const WeightDropout* drop,
                                    float* pd) {
    attend_keeping_body<WideRows<Lanes256>>(a, p, pa, q, k, v, S, g, ws, drop, pd);
}

KAVRI_AVX512 void attend_keeping_avx512(float* a, float* p, float* pa, const float* q, const float* k,
                                        const float* v, std::size_t S, const Geometry& g, HeadScratch& ws,
                                        const WeightDropout* drop, float* pd) {
    attend_keeping_body<WideRows<Lanes512>>(a, p, pa, q, k, v, S, g, ws, drop, pd);
}

void attention_grad_default(float* dq, float* dk, float* dv, const float* p, const float* q, const float* k,
                            const float* v, const float* da, std::size_t S, const Geometry& g, HeadScratch& ws,
                            const float* pd, double keep) {
    attention_grad_body<ScalarRows>(dq, dk, dv, p, q, k, v, da, S, g, ws, pd, keep);
}

KAVRI_AVX2 void attention_grad_avx2(float* dq, float* dk, float* dv, const float* p, const float* q, const float* k,
                                    const float* v, const float* da, std::size_t S, const Geometry& g,
                                    HeadScratch& ws, const float* pd, double keep) {
    attention_grad_body<WideRows<Lanes256>>(dq, dk, dv, p, q, k, v, da, S, g, ws, pd, keep);
}

KAVRI_AVX512 void attention_grad_avx512(float* dq, float* dk, float* dv, const float* p, const float* q,
                                        const float* k, const float* v, const float* da, std::size_t S,
                                        const Geometry& g, HeadScratch& ws, const float* pd, double keep) {
    attention_grad_body<WideRows<Lanes512>>(dq, dk, dv, p, q, k, v, da, S, g, ws, pd, keep);
}

// ---------------------------------------------------------------------------------
// Fast precision (Note [fast attention]): single-precision chains of fused multiply-adds.

// A lane set of the fast products: V holds W floats; fma(a, b, c) rounds a * b + c once.
struct FastScalar {
    using V = float;
    static constexpr std::size_t W = 1;
    static KAVRI_INLINE V load(const float* p) { return *p; }
    static KAVRI_INLINE void store(float* p, V v) { *p = v; }
    static KAVRI_INLINE V bcast(float x) { return x; }
    static KAVRI_INLINE V zero() { return 0.0f; }
    static KAVRI_INLINE V fma(V a, V b, V c) { return std::fma(a, b, c); }
};
#define KAVRI_FAST_AVX2 __attribute__((target("avx2,fma")))
#define KAVRI_FAST_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))
// The vector sets are GCC vectors with a lane-by-lane fused multiply-add, which inside a
// function compiled for FMA is one vector instruction. (One struct per vector type: as a
// template argument the type would lose its alignment and aliasing attributes.)
// The fused multiply-add is the instruction itself under GCC (a lane-by-lane loop of fmaf
// is not always turned into one, and then runs lane by lane), checked against the
// instruction set of the function it ends up in; under clang the lane loop, as in
// fma_lanes above.
#if defined(__clang__)
#define KAVRI_FAST_FMA(kW, fmadd)                                            \
    V r;                                                                     \
    for (std::size_t l = 0; l < kW; ++l) r[l] = __builtin_fmaf(a[l], b[l], c[l]); \
    return r;
#else
#define KAVRI_FAST_FMA(kW, fmadd) return (V)fmadd;
#endif
#define KAVRI_FAST_LANES(Name, F, kW, fmadd)                                                   \
    struct Name {                                                                              \
        using V = F;                                                                           \
        static constexpr std::size_t W = kW;                                                   \
        static KAVRI_INLINE V load(const float* p) { return *reinterpret_cast<const F*>(p); } \
        static KAVRI_INLINE void store(float* p, V v) { *reinterpret_cast<F*>(p) = v; }        \
        static KAVRI_INLINE V bcast(float x) { return V{} + x; }                               \
        static KAVRI_INLINE V zero() { return V{}; }                                           \
        static KAVRI_INLINE V fma(V a, V b, V c) { KAVRI_FAST_FMA(kW, fmadd) }                 \
    };
KAVRI_FAST_LANES(Fast256, f32x8, 8, __builtin_ia32_vfmaddps256((__v8sf)a, (__v8sf)b, (__v8sf)c))
KAVRI_FAST_LANES(Fast512, f32x16, 16,
                 __builtin_ia32_vfmaddps512_mask((__v16sf)a, (__v16sf)b, (__v16sf)c, (__mmask16)-1,
                                                 _MM_FROUND_CUR_DIRECTION))
#undef KAVRI_FAST_FMA
#undef KAVRI_FAST_LANES

// c[r][j] (row stride ldc) = the chain s = fma(a[r][d], bt[d][j], s) over d < p from +0,
// for rows r < m <= kRowBlock of a (stride lda) and columns j < n of bt (stride ldb). The
// vector paths compute up to n rounded up to their width: ldb and ldc must leave room.
// The block's rows share each loaded vector of bt; a short block repeats its last row.
template <class O>
KAVRI_INLINE void fast_products(float* c, std::size_t ldc, const float* a, std::size_t lda, const float* bt,
                                std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    using V = typename O::V;
    constexpr std::size_t W = O::W;
    const float* ar[kRowBlock];
    for (std::size_t r = 0; r < kRowBlock; ++r) ar[r] = a + std::min(r, m - 1) * lda;
    std::size_t j = 0;
    if constexpr (W > 1) {
        // Whole vectors up to n rounded up: the columns past n are computed and ignored.
        n = (n + W - 1) / W * W;
        for (; j + 2 * W <= n; j += 2 * W) {
            V s[kRowBlock][2];
            for (std::size_t r = 0; r < kRowBlock; ++r) s[r][0] = s[r][1] = O::zero();
            const float* bp = bt + j;
            for (std::size_t d = 0; d < p; ++d, bp += ldb) {
                const V b0 = O::load(bp);
                const V b1 = O::load(bp + W);
                for (std::size_t r = 0; r < kRowBlock; ++r) {
                    const V x = O::bcast(ar[r][d]);
                    s[r][0] = O::fma(x, b0, s[r][0]);
                    s[r][1] = O::fma(x, b1, s[r][1]);
                }
            }
            for (std::size_t r = 0; r < m; ++r) {
                O::store(c + r * ldc + j, s[r][0]);
                O::store(c + r * ldc + j + W, s[r][1]);
            }
        }
        for (; j + W <= n; j += W) {
            V s[kRowBlock];
            for (std::size_t r = 0; r < kRowBlock; ++r) s[r] = O::zero();
            const float* bp = bt + j;
            for (std::size_t d = 0; d < p; ++d, bp += ldb) {
                const V b0 = O::load(bp);
                for (std::size_t r = 0; r < kRowBlock; ++r) s[r] = O::fma(O::bcast(ar[r][d]), b0, s[r]);
            }
            for (std::size_t r = 0; r < m; ++r) O::store(c + r * ldc + j, s[r]);
        }
    }
    for (; j < n; ++j) {
        for (std::size_t r = 0; r < m; ++r) {
            float s = 0.0f;
            for (std::size_t d = 0; d < p; ++d) s = std::fma(ar[r][d], bt[d * ldb + j], s);
            c[r * ldc + j] = s;
        }
    }
}

// The row stride of the fast scratch over L keys: L rounded up to a whole number of the
// widest vector, so that the products' last vector of columns needs no scalar tail (whose
// chains would run one fused step at a time).
KAVRI_ATTN_INLINE std::size_t fast_stride(std::size_t L) { return (L + 15) / 16 * 16; }

// exp(t) for the lanes of t <= 0 (0 below -708, where exp would leave the normal range),
// by the same operations on every path: t = k ln 2 + r with k = round(t / ln 2) (the
// shifter's addition rounds to the nearest integer), a degree-11 Taylor polynomial in r
// (|r| <= ln 2 / 2, truncation below 2^-47 relative), times 2^k built from its bits.
// Separate multiplies and adds, so scalar and vector lanes give the same bits.
struct ScalarLanes {
    using D = double;
    using U = std::uint64_t;
    static constexpr std::size_t WD = 1;
    static KAVRI_INLINE D load_d(const double* p) { return *p; }
    static KAVRI_INLINE void store_d(double* p, D v) { *p = v; }
};
constexpr int kFastExpDegree = 11;
constexpr double kFastExpCoef[kFastExpDegree + 1] = {1.0,           1.0,            1.0 / 2.0,       1.0 / 6.0,
                                                     1.0 / 24.0,    1.0 / 120.0,    1.0 / 720.0,     1.0 / 5040.0,
                                                     1.0 / 40320.0, 1.0 / 362880.0, 1.0 / 3628800.0, 1.0 / 39916800.0};
template <class K>
KAVRI_INLINE typename K::D fast_exp(typename K::D t) {
    using D = typename K::D;
    using U = typename K::U;
    const D floor = D{} - 708.0;
    const D shifter = D{} + 0x1.8p52;
    const D tc = t < floor ? floor : t;
    const D k = (tc * 1.4426950408889634 + shifter) - shifter;
    // ln 2 in two parts; k times the first (32 significant bits) is exact.
    const D r = (tc - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
    D acc = D{} + kFastExpCoef[kFastExpDegree];
    for (int j = kFastExpDegree - 1; j >= 0; --j) acc = acc * r + kFastExpCoef[j];
    U bits;
    if constexpr (K::WD == 1) {
        bits = static_cast<U>(k + 1023.0) << 52;
    } else {
        bits = __builtin_convertvector(k + 1023.0, U) << 52;
    }
    D scale;
    std::memcpy(&scale, &bits, sizeof scale);
    const D e = acc * scale;
    return t < floor ? D{} : e;
}

// The softmax numerators under the fast precision: every finite entry of s: [n] becomes
// fast_exp(score - m), the others stay as they are.
template <class K>
KAVRI_INLINE void fast_softmax_numerators(double* s, std::size_t n, double m) {
    using D = typename K::D;
    std::size_t j = 0;
    if constexpr (K::WD > 1) {
        for (; j + K::WD <= n; j += K::WD) {
            const D v = K::load_d(s + j);
            const D e = fast_exp<K>(v - m);
            K::store_d(s + j, (v - v) == D{} ? e : v);
        }
    }
    for (; j < n; ++j) {
        if (std::isfinite(s[j])) s[j] = fast_exp<ScalarLanes>(s[j] - m);
    }
}

// z[r] = the double sum of the finite entries of s[r][0, n[r]) in increasing key order,
// for the rows r < m of a block; the rows' additions run side by side.
KAVRI_ATTN_INLINE void block_row_sums(double* z, double* const* s, const std::size_t* n, std::size_t m) {
    std::size_t nmax = 0;
    for (std::size_t r = 0; r < m; ++r) {
        z[r] = 0.0;
        nmax = std::max(nmax, n[r]);
    }
    for (std::size_t j = 0; j < nmax; ++j) {
#pragma GCC unroll 4
        for (std::size_t r = 0; r < kRowBlock; ++r) {
            if (r >= m || j >= n[r]) continue;
            const double e = s[r][j];
            if (std::isfinite(e)) z[r] += e;
        }
    }
}

// The fast scratch of a call over L keys (row stride Lp = fast_stride(L)): the transposed
// head [hd, Lp], a block of products [kRowBlock, Lp] and a block's float weights (or
// score gradients) [kRowBlock, Lp].
KAVRI_ATTN_INLINE float* fast_scratch(HeadScratch& ws, std::size_t Lp, std::size_t hd) {
    const std::size_t need = hd * Lp + 2 * kRowBlock * Lp;
    if (ws.fast.size() < need) ws.fast.resize(need);
    return ws.fast.data();
}

// dst: [hd, Lp] = columns [col, col + hd) of src: [L, E], transposed; the padding
// columns [L, Lp) are zero.
KAVRI_ATTN_INLINE void transpose_head(float* dst, std::size_t Lp, const float* src, std::size_t L, std::size_t E,
                                      std::size_t col, std::size_t hd) {
    for (std::size_t j = 0; j < L; ++j) {
        const float* row = src + j * E + col;
        for (std::size_t d = 0; d < hd; ++d) dst[d * Lp + j] = row[d];
    }
    for (std::size_t d = 0; d < hd; ++d) std::fill(dst + d * Lp + L, dst + (d + 1) * Lp, 0.0f);
}

// The weighted values of a block of rows: arow[r][d] = fma(w[r][j], vcol[j * ld + d],
// arow[r][d]) over the keys j < n[r] with w[r][j] != 0, in increasing j; rows with
// n[r] = 0 take none. Each key's row of values is loaded once for the block, and the
// block's accumulators stay in registers (NC vectors of columns per row, from col); the
// columns that fill no vector take the same chains one lane at a time.
template <class O, int NC>
KAVRI_INLINE void fast_value_group(float* const* arow, const float* const* w, const std::size_t* n, std::size_t nmax,
                                   const float* vcol, std::size_t ld, std::size_t col) {
    using V = typename O::V;
    constexpr std::size_t W = O::W;
    V acc[kRowBlock][NC];
    for (std::size_t r = 0; r < kRowBlock; ++r)
        for (int c = 0; c < NC; ++c) acc[r][c] = n[r] != 0 ? O::load(arow[r] + col + c * W) : O::zero();
    for (std::size_t j = 0; j < nmax; ++j) {
        V vv[NC];
        for (int c = 0; c < NC; ++c) vv[c] = O::load(vcol + j * ld + col + c * W);
#pragma GCC unroll 4
        for (std::size_t r = 0; r < kRowBlock; ++r) {
            if (j >= n[r] || w[r][j] == 0.0f) continue;
            const V x = O::bcast(w[r][j]);
            for (int c = 0; c < NC; ++c) acc[r][c] = O::fma(x, vv[c], acc[r][c]);
        }
    }
    for (std::size_t r = 0; r < kRowBlock; ++r) {
        if (n[r] == 0) continue;
        for (int c = 0; c < NC; ++c) O::store(arow[r] + col + c * W, acc[r][c]);
    }
}
template <class O>
KAVRI_INLINE void fast_block_values(float* const* arow, const float* const* w, const std::size_t* n,
                                    const float* vcol, std::size_t ld, std::size_t hd) {
    std::size_t nmax = 0;
    for (std::size_t r = 0; r < kRowBlock; ++r) nmax = std::max(nmax, n[r]);
    std::size_t col = 0;
    for (; col + 2 * O::W <= hd; col += 2 * O::W) fast_value_group<O, 2>(arow, w, n, nmax, vcol, ld, col);
    for (; col + O::W <= hd; col += O::W) fast_value_group<O, 1>(arow, w, n, nmax, vcol, ld, col);
    for (; col < hd; ++col) fast_value_group<FastScalar, 1>(arow, w, n, nmax, vcol, ld, col);
}

// The rows of one block of the fast backward (as GradBlock for the exact one): row r < m
// has query q[r], output gradient da[r], dq[r] (head columns, stride ld), probabilities
// p[r], the weights its values saw w[r] and its score gradients ds[r] (as floats, read
// where p[r][j] != 0), over its first n[r] keys; rows from m on have n[r] = 0.
struct FastGradBlock {
    std::size_t n[kRowBlock];
    const float* q[kRowBlock];
    const float* da[kRowBlock];
    float* dq[kRowBlock];
    const float* p[kRowBlock];
    const float* w[kRowBlock];
    const float* ds[kRowBlock];
    const float* kcol;  // [keys, ld] head columns of K, dK and dV
    float* dkcol;
    float* dvcol;
    std::size_t ld;
};

// dV[j] = fma(w[r][j], dA[r], dV[j]) and dK[j] = fma(ds[r][j], Q[r], dK[j]) over the block's
// rows r in increasing order, dQ[r] = fma(ds[r][j], K[j], dQ[r]) over the keys j in
// increasing order: the chains of the row-after-row loops, with each key's rows of K, dK
// and dV loaded and stored once for the block (NC vectors of columns from col).
template <class O, int NC>
KAVRI_INLINE void fast_grad_group(const FastGradBlock& b, std::size_t nmax, std::size_t col) {
    using V = typename O::V;
    constexpr std::size_t W = O::W;
    V dq[kRowBlock][NC], qv[kRowBlock][NC], dav[kRowBlock][NC];
    for (std::size_t r = 0; r < kRowBlock; ++r)
        for (int c = 0; c < NC; ++c) {
            const bool on = b.n[r] != 0;
            dq[r][c] = on ? O::load(b.dq[r] + col + c * W) : O::zero();
            qv[r][c] = on ? O::load(b.q[r] + col + c * W) : O::zero();
            dav[r][c] = on ? O::load(b.da[r] + col + c * W) : O::zero();
        }
    for (std::size_t j = 0; j < nmax; ++j) {
        const std::size_t at = j * b.ld + col;
        V kv[NC], dk[NC], dv[NC];
        for (int c = 0; c < NC; ++c) {
            kv[c] = O::load(b.kcol + at + c * W);
            dk[c] = O::load(b.dkcol + at + c * W);
            dv[c] = O::load(b.dvcol + at + c * W);
        }
#pragma GCC unroll 4
        for (std::size_t r = 0; r < kRowBlock; ++r) {
            if (j >= b.n[r]) continue;
            const float wj = b.w[r][j];
            if (wj != 0.0f) {
                const V x = O::bcast(wj);
                for (int c = 0; c < NC; ++c) dv[c] = O::fma(x, dav[r][c], dv[c]);
            }
            if (b.p[r][j] == 0.0f) continue;
            const V x = O::bcast(b.ds[r][j]);
            for (int c = 0; c < NC; ++c) {
                dk[c] = O::fma(x, qv[r][c], dk[c]);
                dq[r][c] = O::fma(x, kv[c], dq[r][c]);
            }
        }
        for (int c = 0; c < NC; ++c) {
            O::store(b.dkcol + at + c * W, dk[c]);
            O::store(b.dvcol + at + c * W, dv[c]);
        }
    }
    for (std::size_t r = 0; r < kRowBlock; ++r) {
        if (b.n[r] == 0) continue;
        for (int c = 0; c < NC; ++c) O::store(b.dq[r] + col + c * W, dq[r][c]);
    }
}
template <class O>
KAVRI_INLINE void fast_block_grads(const FastGradBlock& b, std::size_t hd) {
    std::size_t nmax = 0;
    for (std::size_t r = 0; r < kRowBlock; ++r) nmax = std::max(nmax, b.n[r]);
    std::size_t col = 0;
    for (; col + O::W <= hd; col += O::W) fast_grad_group<O, 1>(b, nmax, col);
    for (; col < hd; ++col) fast_grad_group<FastScalar, 1>(b, nmax, col);
}

// The softmax of a block of rows under the fast precision, from the float products fs
// (row stride Lp) of rows r < m over their first n[r] keys: s[r] (rows of ws.scores)
// receives the numerators and z[r] their sum.
template <class Rows, class X>
KAVRI_ATTN_INLINE void fast_block_softmax(double* const* s, double* z, const float* fs, std::size_t Lp,
                                          const std::size_t* n, std::size_t m, double scale) {
    for (std::size_t r = 0; r < m; ++r) {
        for (std::size_t j = 0; j < n[r]; ++j) s[r][j] = static_cast<double>(fs[r * Lp + j]);
        fast_softmax_numerators<X>(s[r], n[r], Rows::scaled_max(s[r], n[r], scale));
    }
    block_row_sums(z, s, n, m);
}

// A lambda's body is a function of its own, which does not take the instruction set of
// the function it is written in: forced inline, it is compiled as part of that function.
#define KAVRI_INLINE_LAMBDA __attribute__((always_inline))

// The forward and the backward's recomputation share one loop: per head and block of rows,
// the float score products, the softmax, each row's weights (kept by weight_rows(h, i, s,
// n, z), which returns the weights the values see, or nullptr for a row that takes none)
// and the weighted values of the block. q: [sq, E], k, v: [L, E], a: [sq, E].
template <class O, class Rows, class X, class WeightRows>
KAVRI_ATTN_INLINE void fast_forward_loop(float* a, const float* q, const float* k, const float* v, std::size_t sq,
                                         std::size_t L, std::size_t offset, const Geometry& g, HeadScratch& ws,
                                         WeightRows&& weight_rows) {
    const std::size_t hd = g.hd;
    const std::size_t E = g.E;
    const std::size_t Lp = fast_stride(L);
    float* kt = fast_scratch(ws, Lp, hd);
    float* fs = kt + hd * Lp;
    for (std::size_t h = g.h_begin; h < g.h_end; ++h) {
        const std::size_t col = h * hd;
        transpose_head(kt, Lp, k, L, E, col, hd);
        for (std::size_t i0 = 0; i0 < sq; i0 += kRowBlock) {
            const std::size_t m = std::min(kRowBlock, sq - i0);
            fast_products<O>(fs, Lp, q + i0 * E + col, E, kt, Lp, m, visible_keys(g, offset, i0 + m - 1, L), hd);
            double* srows[kRowBlock] = {};
            std::size_t n[kRowBlock] = {};
            double z[kRowBlock] = {};
            for (std::size_t r = 0; r < m; ++r) {
                srows[r] = ws.scores.data() + r * ws.ld;
                n[r] = visible_keys(g, offset, i0 + r, L);
            }
            fast_block_softmax<Rows, X>(srows, z, fs, Lp, n, m, g.scale);
            float* arows[kRowBlock] = {};
            const float* wrows[kRowBlock] = {};
            std::size_t counts[kRowBlock] = {};
            for (std::size_t r = 0; r < m; ++r) {
                if (z[r] == 0.0) continue;
                const float* w = weight_rows(h, i0 + r, r, srows[r], n[r], z[r]);
                arows[r] = a + (i0 + r) * E + col;
                wrows[r] = w;
                counts[r] = n[r];
            }
            fast_block_values<O>(arows, wrows, counts, v + col, E, hd);
        }
    }
}

template <class O, class Rows, class X>
KAVRI_ATTN_INLINE void fast_attend_body(float* a, const float* q, const float* k, const float* v, std::size_t sq,
                                        std::size_t L, std::size_t offset, const Geometry& g, HeadScratch& ws,
                                        const WeightDropout* drop) {
    const std::size_t Lp = fast_stride(L);
    fast_forward_loop<O, Rows, X>(
        a, q, k, v, sq, L, offset, g, ws,
        [&](std::size_t h, std::size_t i, std::size_t r, double* s, std::size_t n,
            double z) KAVRI_INLINE_LAMBDA -> const float* {
            float* w = ws.fast.data() + g.hd * Lp + kRowBlock * Lp + r * Lp;
            if (drop != nullptr) {
                Rows::drop_keys(s, n, drop->mask, drop->first + (h * sq + i) * L);
                z *= drop->keep;
            }
            std::fill(w, w + n, 0.0f);
            Rows::weights_as_floats(w, s, n, z);
            return w;
        });
}

template <class O, class Rows, class X>
KAVRI_ATTN_INLINE void fast_probabilities_body(float* p, float* a, const float* q, const float* k, const float* v,
                                               std::size_t S, const Geometry& g, HeadScratch& ws,
                                               const WeightDropout* drop, float* pd) {
    fast_forward_loop<O, Rows, X>(
        a, q, k, v, S, S, 0, g, ws,
        [&](std::size_t h, std::size_t i, std::size_t, double* s, std::size_t n,
            double z) KAVRI_INLINE_LAMBDA -> const float* {
            float* prow = p + (h * S + i) * S;
            Rows::weights_as_floats(prow, s, n, z);
            if (drop == nullptr) return prow;
            float* pdrow = pd + (h * S + i) * S;
            Rows::drop_keys(s, n, drop->mask, drop->first + (h * S + i) * S);
            Rows::weights_as_floats(pdrow, s, n, z * drop->keep);
            return pdrow;
        });
}

template <class O, class Rows, class X>
KAVRI_ATTN_INLINE void fast_attention_grad_body(float* dq, float* dk, float* dv, const float* p, const float* q,
                                                const float* k, const float* v, const float* da, std::size_t S,
                                                const Geometry& g, HeadScratch& ws, const float* pd, double keep) {
    const std::size_t hd = g.hd;
    const std::size_t E = g.E;
    const std::size_t Sp = fast_stride(S);
    float* vt = fast_scratch(ws, Sp, hd);
    float* fs = vt + hd * Sp;
    float* dsf = fs + kRowBlock * Sp;
    for (std::size_t h = g.h_begin; h < g.h_end; ++h) {
        const std::size_t col = h * hd;
        transpose_head(vt, Sp, v, S, E, col, hd);
        for (std::size_t i0 = 0; i0 < S; i0 += kRowBlock) {
            const std::size_t m = std::min(kRowBlock, S - i0);
            const std::size_t nmax = visible_keys(g, 0, i0 + m - 1, S);
            fast_products<O>(fs, Sp, da + i0 * E + col, E, vt, Sp, m, nmax, hd);
            FastGradBlock b{};
            b.kcol = k + col;
            b.dkcol = dk + col;
            b.dvcol = dv + col;
            b.ld = E;
            double* dprows[kRowBlock] = {};
            for (std::size_t r = 0; r < m; ++r) {
                const std::size_t i = i0 + r;
                const std::size_t n = visible_keys(g, 0, i, S);
                double* dprow = ws.scores.data() + r * ws.ld;
                for (std::size_t j = 0; j < n; ++j) dprow[j] = static_cast<double>(fs[r * Sp + j]);
                b.n[r] = n;
                b.q[r] = q + i * E + col;
                b.da[r] = da + i * E + col;
                b.dq[r] = dq + i * E + col;
                b.p[r] = p + (h * S + i) * S;
                b.w[r] = b.p[r];
                b.ds[r] = dsf + r * Sp;
                if (pd != nullptr) {
                    b.w[r] = pd + (h * S + i) * S;
                    Rows::kept_gradients(dprow, b.w[r], n, keep);
                }
                dprows[r] = dprow;
            }
            // Sigma of each row in increasing key order, the rows side by side.
            double sigma[kRowBlock] = {};
            for (std::size_t j = 0; j < nmax; ++j) {
#pragma GCC unroll 4
                for (std::size_t r = 0; r < kRowBlock; ++r) {
                    if (r >= m || j >= b.n[r]) continue;
                    const float pj = b.p[r][j];
                    if (pj != 0.0f) sigma[r] += static_cast<double>(pj) * dprows[r][j];
                }
            }
            for (std::size_t r = 0; r < m; ++r) {
                float* dsr = dsf + r * Sp;
                for (std::size_t j = 0; j < b.n[r]; ++j) {
                    const float pj = b.p[r][j];
                    if (pj != 0.0f)
                        dsr[j] = static_cast<float>(((dprows[r][j] - sigma[r]) * static_cast<double>(pj)) * g.scale);
                }
            }
            fast_block_grads<O>(b, hd);
        }
    }
}

void fast_attend_generic(float* a, const float* q, const float* k, const float* v, std::size_t sq, std::size_t L,
                         std::size_t offset, const Geometry& g, HeadScratch& ws, const WeightDropout* drop) {
    fast_attend_body<FastScalar, ScalarRows, ScalarLanes>(a, q, k, v, sq, L, offset, g, ws, drop);
}
KAVRI_FAST_AVX2 void fast_attend_avx2(float* a, const float* q, const float* k, const float* v, std::size_t sq,
                                      std::size_t L, std::size_t offset, const Geometry& g, HeadScratch& ws,
                                      const WeightDropout* drop) {
    fast_attend_body<Fast256, WideRows<Lanes256>, Lanes256>(a, q, k, v, sq, L, offset, g, ws, drop);
}
KAVRI_FAST_AVX512 void fast_attend_avx512(float* a, const float* q, const float* k, const float* v, std::size_t sq,
                                          std::size_t L, std::size_t offset, const Geometry& g, HeadScratch& ws,
                                          const WeightDropout* drop) {
    fast_attend_body<Fast512, WideRows<Lanes512>, Lanes512>(a, q, k, v, sq, L, offset, g, ws, drop);
}

void fast_probabilities_generic(float* p, float* a, const float* q, const float* k, const float* v, std::size_t S,
                                const Geometry& g, HeadScratch& ws, const WeightDropout* drop, float* pd) {
    fast_probabilities_body<FastScalar, ScalarRows, ScalarLanes>(p, a, q, k, v, S, g, ws, drop, pd);
}
KAVRI_FAST_AVX2 void fast_probabilities_avx2(float* p, float* a, const float* q, const float* k, const float* v,
                                             std::size_t S, const Geometry& g, HeadScratch& ws,
                                             const WeightDropout* drop, float* pd) {
    fast_probabilities_body<Fast256, WideRows<Lanes256>, Lanes256>(p, a, q, k, v, S, g, ws, drop, pd);
}
KAVRI_FAST_AVX512 void fast_probabilities_avx512(float* p, float* a, const float* q, const float* k, const float* v,
                                                 std::size_t S, const Geometry& g, HeadScratch& ws,
                                                 const WeightDropout* drop, float* pd) {
    fast_probabilities_body<Fast512, WideRows<Lanes512>, Lanes512>(p, a, q, k, v, S, g, ws, drop, pd);
}

void fast_attention_grad_generic(float* dq, float* dk, float* dv, const float* p, const float* q, const float* k,
                                 const float* v, const float* da, std::size_t S, const Geometry& g, HeadScratch& ws,
                                 const float* pd, double keep) {
    fast_attention_grad_body<FastScalar, ScalarRows, ScalarLanes>(dq, dk, dv, p, q, k, v, da, S, g, ws, pd, keep);
}
KAVRI_FAST_AVX2 void fast_attention_grad_avx2(float* dq, float* dk, float* dv, const float* p, const float* q,
                                              const float* k, const float* v, const float* da, std::size_t S,
                                              const Geometry& g, HeadScratch& ws, const float* pd, double keep) {
    fast_attention_grad_body<Fast256, WideRows<Lanes256>, Lanes256>(dq, dk, dv, p, q, k, v, da, S, g, ws, pd, keep);
}
KAVRI_FAST_AVX512 void fast_attention_grad_avx512(float* dq, float* dk, float* dv, const float* p, const float* q,
                                                  const float* k, const float* v, const float* da, std::size_t S,
                                                  const Geometry& g, HeadScratch& ws, const float* pd,
                                                  double keep) {
    fast_attention_grad_body<Fast512, WideRows<Lanes512>, Lanes512>(dq, dk, dv, p, q, k, v, da, S, g, ws, pd, keep);
}

// The matrix products on their own, for tests.
template <class T, bool kAccumulate>
void matmul_generic(T* c, std::size_t ldc, const T* a, std::size_t lda, const T* b, std::size_t ldb, std::size_t m,
                    std::size_t n, std::size_t p) {
    matmul_scalar<T, kAccumulate>(c, ldc, a, lda, b, ldb, m, n, p);
}

KAVRI_AVX2 void matmul_f64_avx2(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b,
                                std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    ExactProducts<Lanes256>::run(c, ldc, a, lda, b, ldb, m, n, p);
}

KAVRI_AVX2 void matmul_f64_avx2_plain(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b,
                                      std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    matmul_wide<F64Of<Lanes256>, false>(c, ldc, a, lda, b, ldb, m, n, p);
}

KAVRI_AVX512 void matmul_f64_avx512(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b,
                                    std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    ExactProducts<Lanes512>::run(c, ldc, a, lda, b, ldb, m, n, p);
}

KAVRI_AVX2 void matmul_acc_f32_avx2(float* c, std::size_t ldc, const float* a, std::size_t lda, const float* b,
                                    std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    matmul_wide<F32Of<Lanes256>, true>(c, ldc, a, lda, b, ldb, m, n, p);
}

KAVRI_AVX512 void matmul_acc_f32_avx512(float* c, std::size_t ldc, const float* a, std::size_t lda, const float* b,
                                        std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    matmul_wide<F32Of<Lanes512>, true>(c, ldc, a, lda, b, ldb, m, n, p);
}

// Runs the AVX-512, the AVX2 or the generic form of a kernel for `isa`; a set the
// process may not use falls back to the next one down (the SSE2 set runs the generic form).
template <class Avx512, class Avx2, class Generic, class... Args>
void run_on_isa(kernels::Isa isa, Avx512 avx512, Avx2 avx2, Generic generic, Args&&... args) {
    if (isa >= kernels::Isa::Avx512 && kernels::processor_has(kernels::Isa::Avx512)) {
        avx512(std::forward<Args>(args)...);
    } else if (isa >= kernels::Isa::Avx2 && kernels::processor_has(kernels::Isa::Avx2)) {
        avx2(std::forward<Args>(args)...);
    } else {
        generic(std::forward<Args>(args)...);
    }
}

// The fast form of a kernel for `isa`: AVX-512, AVX2 where the processor also has FMA,
// generic otherwise. All three give the same bits (Note [fast attention]).
template <class Avx512, class Avx2, class Generic, class... Args>
void run_fast_on_isa(kernels::Isa isa, Avx512 avx512, Avx2 avx2, Generic generic, Args&&... args) {
    if (isa >= kernels::Isa::Avx512 && kernels::processor_has(kernels::Isa::Avx512) && detail::processor_has_fma()) {
        avx512(std::forward<Args>(args)...);
    } else if (isa >= kernels::Isa::Avx2 && kernels::processor_has(kernels::Isa::Avx2) &&
               detail::processor_has_fma()) {
        avx2(std::forward<Args>(args)...);
    } else {
        generic(std::forward<Args>(args)...);
    }
}

}  // namespace

Geometry make_geometry(std::size_t embed_dim, std::size_t num_heads, bool causal) {
    const std::size_t hd = embed_dim / num_heads;
    return Geometry{embed_dim, num_heads, hd, causal, 1.0 / std::sqrt(static_cast<double>(hd)), 0, num_heads};
}

void widen_rows(double* dst, const float* src, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<double>(src[i]);
}

void attend(kernels::Isa isa, float* a, const float* q, const float* k, const float* v, std::size_t sq,
            std::size_t L, std::size_t offset, const Geometry& g, HeadScratch& ws, const WeightDropout* drop) {
    if (precision() == Precision::Fast) {
        run_fast_on_isa(isa, fast_attend_avx512, fast_attend_avx2, fast_attend_generic, a, q, k, v, sq, L, offset, g,
                        ws, drop);
        return;
    }
    run_on_isa(isa, attend_avx512, attend_avx2, attend_default, a, q, k, v, sq, L, offset, g, ws, drop);
}

void attend(float* a, const float* q, const float* k, const float* v, std::size_t sq, std::size_t L,
            std::size_t offset, const Geometry& g, HeadScratch& ws, const WeightDropout* drop) {
    attend(kernels::preferred_isa(), a, q, k, v, sq, L, offset, g, ws, drop);
}

void probabilities(kernels::Isa isa, float* p, float* a, const float* q, const float* k, const float* v,
                   std::size_t S, const Geometry& g, HeadScratch& ws, const WeightDropout* drop, float* pd) {
    KAVRI_INVARIANT((drop == nullptr) == (pd == nullptr));
    if (precision() == Precision::Fast) {
        run_fast_on_isa(isa, fast_probabilities_avx512, fast_probabilities_avx2, fast_probabilities_generic, p, a, q,
                        k, v, S, g, ws, drop, pd);
        return;
    }
    run_on_isa(isa, probabilities_avx512, probabilities_avx2, probabilities_default, p, a, q, k, v, S, g, ws, drop,
               pd);
}

void probabilities(float* p, float* a, const float* q, const float* k, const float* v, std::size_t S,
                   const Geometry& g, HeadScratch& ws, const WeightDropout* drop, float* pd) {
    probabilities(kernels::preferred_isa(), p, a, q, k, v, S, g, ws, drop, pd);
}

void attend_keeping_probabilities(kernels::Isa isa, float* a, float* p, float* pa, const float* q, const float* k,
                                  const float* v, std::size_t S, const Geometry& g, HeadScratch& ws,
                                  const WeightDropout* drop, float* pd) {
    KAVRI_INVARIANT((drop == nullptr) == (pd == nullptr));
    if (precision() == Precision::Fast) {
        // The forward's loop is the recomputation's (Note [fast attention]): one run gives both.
        probabilities(isa, p, pa, q, k, v, S, g, ws, drop, pd);
        for (std::size_t i = 0; i < S; ++i) {
            const std::size_t at = i * g.E + g.h_begin * g.hd;
            std::memcpy(a + at, pa + at, (g.h_end - g.h_begin) * g.hd * sizeof(float));
        }
        return;
    }
    run_on_isa(isa, attend_keeping_avx512, attend_keeping_avx2, attend_keeping_default, a, p, pa, q, k, v, S, g, ws,
               drop, pd);
}

void attend_keeping_probabilities(float* a, float* p, float* pa, const float* q, const float* k, const float* v,
                                  std::size_t S, const Geometry& g, HeadScratch& ws, const WeightDropout* drop,
                                  float* pd) {
    attend_keeping_probabilities(kernels::preferred_isa(), a, p, pa, q, k, v, S, g, ws, drop, pd);
}

void attention_grad(kernels::Isa isa, float* dq, float* dk, float* dv, const float* p, const float* q,
                    const float* k, const float* v, const float* da, std::size_t S, const Geometry& g,
                    HeadScratch& ws, const float* pd, double keep) {
    if (precision() == Precision::Fast) {
        run_fast_on_isa(isa, fast_attention_grad_avx512, fast_attention_grad_avx2, fast_attention_grad_generic, dq,
                        dk, dv, p, q, k, v, da, S, g, ws, pd, keep);
        return;
    }
    run_on_isa(isa, attention_grad_avx512, attention_grad_avx2, attention_grad_default, dq, dk, dv, p, q, k, v, da, S,
               g, ws, pd, keep);
}

void attention_grad(float* dq, float* dk, float* dv, const float* p, const float* q, const float* k,
                    const float* v, const float* da, std::size_t S, const Geometry& g, HeadScratch& ws,
                    const float* pd, double keep) {
    attention_grad(kernels::preferred_isa(), dq, dk, dv, p, q, k, v, da, S, g, ws, pd, keep);
}

void matmul_f64(kernels::Isa isa, double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b,
                std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    run_on_isa(isa, matmul_f64_avx512, matmul_f64_avx2, matmul_generic<double, false>, c, ldc, a, lda, b, ldb, m, n,
               p);
}

void matmul_f64(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b, std::size_t ldb,
                std::size_t m, std::size_t n, std::size_t p) {
    matmul_f64(kernels::preferred_isa(), c, ldc, a, lda, b, ldb, m, n, p);
}

void matmul_f64_avx2_unfused(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b,
                             std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    matmul_f64_avx2_plain(c, ldc, a, lda, b, ldb, m, n, p);
}

void matmul_acc_f32(kernels::Isa isa, float* c, std::size_t ldc, const float* a, std::size_t lda, const float* b,
                    std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    run_on_isa(isa, matmul_acc_f32_avx512, matmul_acc_f32_avx2, matmul_generic<float, true>, c, ldc, a, lda, b, ldb,
               m, n, p);
}

void matmul_acc_f32(float* c, std::size_t ldc, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                    std::size_t m, std::size_t n, std::size_t p) {
    matmul_acc_f32(kernels::preferred_isa(), c, ldc, a, lda, b, ldb, m, n, p);
}

}  // namespace attention_kernels
}  // namespace kavri
