#include "kernels/dense.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/block_pool.h"
#include "kernels/isa.h"
#include "core/parallel.h"
#include "kernels/precision.h"

namespace kavri {

namespace {

// GCC vector types: element-wise IEEE operations. Each path uses the widths its
// instruction set holds in one register (a wider generic vector would be split and
// spilled). aligned(4)/may_alias make every load and store an unaligned access that may
// alias the float buffers. See Note [dense summation order].
typedef float f32x2 __attribute__((vector_size(8), aligned(4), may_alias));
typedef float f32x4 __attribute__((vector_size(16), aligned(4), may_alias));
typedef float f32x8 __attribute__((vector_size(32), aligned(4), may_alias));
typedef double f64x2 __attribute__((vector_size(16), aligned(4), may_alias));
typedef double f64x4 __attribute__((vector_size(32), aligned(4), may_alias));

#define KAVRI_ALWAYS_INLINE inline __attribute__((always_inline))

// The vector types cannot be template arguments (their alignment and aliasing
// attributes would be dropped), so each path has its own small traits struct.

// Single-precision accumulation: 16 output columns per tile.
struct SumF32Avx2 {
    using Scalar = float;
    using Vec = f32x8;
    static constexpr int kVecs = 2;
    static constexpr int kLanes = 8;
    static KAVRI_ALWAYS_INLINE void load(Vec& v, const float* p) { v = *reinterpret_cast<const f32x8*>(p); }
};
struct SumF32Sse {
    using Scalar = float;
    using Vec = f32x4;
    static constexpr int kVecs = 4;
    static constexpr int kLanes = 4;
    static KAVRI_ALWAYS_INLINE void load(Vec& v, const float* p) { v = *reinterpret_cast<const f32x4*>(p); }
};


// Double-precision accumulation of widened floats: 8 output columns per tile. The weight
// row is widened while it is loaded; the packed A operand is already double.
struct SumF64Avx2 {
    using Scalar = double;
    using Vec = f64x4;
    static constexpr int kVecs = 2;
    static constexpr int kLanes = 4;
    static KAVRI_ALWAYS_INLINE void load(Vec& v, const float* p) {
        v = __builtin_convertvector(*reinterpret_cast<const f32x4*>(p), f64x4);
    }
};
// The same with one fused instruction per product and sum, for processors with FMA beside
// AVX2; its sums run in sums_f64_fma_avx2 (below, Note [exact fused multiply-add]).
struct SumF64Avx2Fma : SumF64Avx2 {
    static constexpr bool kOwnSums = true;
};

struct SumF64Sse {
    using Scalar = double;
    using Vec = f64x2;
    static constexpr int kVecs = 4;
    static constexpr int kLanes = 2;
    static KAVRI_ALWAYS_INLINE void load(Vec& v, const float* p) {
        v = __builtin_convertvector(*reinterpret_cast<const f32x2*>(p), f64x2);
    }
};

// The fused sums of one tile (Note [exact fused multiply-add]): lanes[i][j] = sum over k
// of ap[k][i] * b[k][j], each step one fused multiply-add in double, k increasing.
// lanes: [MR][NR]; ap: [k_dim][MR]; b: [k_dim, >= NR] with leading dimension ldb. They are
// functions of their own, compiled for FMA, called once per tile: inlined into the
// target-neutral tile template, the intrinsics would not compile, and GCC's builtins
// there leave the accumulators spilled to memory at every step.
template <int MR>
__attribute__((target("avx2,fma"), noinline)) void sums_f64_fma_avx2(double* lanes, const double* ap,
                                                                    const float* b, std::size_t ldb,
                                                                    std::size_t k_dim) {
    __m256d acc[MR][2];
    for (int i = 0; i < MR; ++i)
        for (int v = 0; v < 2; ++v) acc[i][v] = _mm256_setzero_pd();
    for (std::size_t k = 0; k < k_dim; ++k) {
        const float* bk = b + k * ldb;
        const __m256d b0 = _mm256_cvtps_pd(_mm_loadu_ps(bk)), b1 = _mm256_cvtps_pd(_mm_loadu_ps(bk + 4));
        const double* ak = ap + k * MR;
        for (int i = 0; i < MR; ++i) {
            const __m256d x = _mm256_set1_pd(ak[i]);
            acc[i][0] = _mm256_fmadd_pd(b0, x, acc[i][0]);
            acc[i][1] = _mm256_fmadd_pd(b1, x, acc[i][1]);
        }
    }
    for (int i = 0; i < MR; ++i)
        for (int v = 0; v < 2; ++v) _mm256_storeu_pd(lanes + i * 8 + v * 4, acc[i][v]);
}

// Single-precision sums with one fused multiply-add per product (Note [fast precision],
// kernels/precision.h): the tile's outputs out[i][j] = chain over k of
// fma(ap[k][i], b[k][j], .) from +0, plus bias[j] in float when given; only the first
// `rows` rows and `cols` columns are written. ap: [k_dim][MR]; b: [k_dim, >= the tile's
// width] with leading dimension ldb; out: leading dimension ldo. Each path holds the same
// chains, so all give the same bits. They write the tile themselves: going through a
// scratch block costs a fifth of the time of a short sum.
template <int MR>
__attribute__((target("avx2,fma"), noinline)) void tile_f32_fma_avx2(float* out, std::size_t ldo, const float* ap,
                                                                    const float* b, std::size_t ldb,
                                                                    std::size_t k_dim, const float* bias,
                                                                    std::size_t rows, std::size_t cols) {
    __m256 acc[MR][2];
    for (int i = 0; i < MR; ++i)
        for (int v = 0; v < 2; ++v) acc[i][v] = _mm256_setzero_ps();
    for (std::size_t k = 0; k < k_dim; ++k) {
        const float* bk = b + k * ldb;
        const __m256 b0 = _mm256_loadu_ps(bk), b1 = _mm256_loadu_ps(bk + 8);
        const float* ak = ap + k * MR;
        for (int i = 0; i < MR; ++i) {
            const __m256 x = _mm256_set1_ps(ak[i]);
            acc[i][0] = _mm256_fmadd_ps(b0, x, acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(b1, x, acc[i][1]);
        }
    }
    if (rows == MR && cols == 16) {
        const __m256 bias0 = bias != nullptr ? _mm256_loadu_ps(bias) : _mm256_setzero_ps();
        const __m256 bias1 = bias != nullptr ? _mm256_loadu_ps(bias + 8) : _mm256_setzero_ps();
        for (int i = 0; i < MR; ++i) {
            float* row = out + static_cast<std::size_t>(i) * ldo;
            _mm256_storeu_ps(row, bias != nullptr ? _mm256_add_ps(acc[i][0], bias0) : acc[i][0]);
            _mm256_storeu_ps(row + 8, bias != nullptr ? _mm256_add_ps(acc[i][1], bias1) : acc[i][1]);
        }
        return;
    }
    float lanes[MR][16];
    for (int i = 0; i < MR; ++i) {
        _mm256_storeu_ps(lanes[i], acc[i][0]);
        _mm256_storeu_ps(lanes[i] + 8, acc[i][1]);
    }
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) out[i * ldo + j] = bias != nullptr ? lanes[i][j] + bias[j] : lanes[i][j];
}

// The portable form: std::fma rounds once like the vector instructions (a library call
// where the build targets no FMA), so the generic path keeps the same bits, slowly.
template <int MR, int NR>
__attribute__((noinline)) void tile_f32_fma_generic(float* out, std::size_t ldo, const float* ap, const float* b,
                                                    std::size_t ldb, std::size_t k_dim, const float* bias,
                                                    std::size_t rows, std::size_t cols) {
    float acc[MR][NR] = {};
    for (std::size_t k = 0; k < k_dim; ++k) {
        const float* bk = b + k * ldb;
        const float* ak = ap + k * MR;
        for (int i = 0; i < MR; ++i)
            for (int j = 0; j < NR; ++j) acc[i][j] = std::fma(ak[i], bk[j], acc[i][j]);
    }
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) out[i * ldo + j] = bias != nullptr ? acc[i][j] + bias[j] : acc[i][j];
}

struct FastAvx2 {
    using Scalar = float;
    static constexpr int kVecs = 2;
    static constexpr int kLanes = 8;
    static constexpr bool kOwnTile = true;
};
struct FastGeneric {
    using Scalar = float;
    static constexpr int kVecs = 1;
    static constexpr int kLanes = 8;
    static constexpr bool kOwnTile = true;
};

template <class T, class = void>
struct has_own_sums : std::false_type {};
template <class T>
struct has_own_sums<T, std::void_t<decltype(T::kOwnSums)>> : std::true_type {};

template <int MR>
KAVRI_ALWAYS_INLINE void own_sums(SumF64Avx2Fma, double* lanes, const double* ap, const float* b, std::size_t ldb,
                                  std::size_t k_dim) {
    sums_f64_fma_avx2<MR>(lanes, ap, b, ldb, k_dim);
}

template <class T, class = void>
struct has_own_tile : std::false_type {};
template <class T>
struct has_own_tile<T, std::void_t<decltype(T::kOwnTile)>> : std::true_type {};

template <int MR>
KAVRI_ALWAYS_INLINE void own_tile(FastAvx2, float* out, std::size_t ldo, const float* ap, const float* b,
                                  std::size_t ldb, std::size_t k_dim, const float* bias, std::size_t rows,
                                  std::size_t cols) {
    tile_f32_fma_avx2<MR>(out, ldo, ap, b, ldb, k_dim, bias, rows, cols);
}
template <int MR>
KAVRI_ALWAYS_INLINE void own_tile(FastGeneric, float* out, std::size_t ldo, const float* ap, const float* b,
                                  std::size_t ldb, std::size_t k_dim, const float* bias, std::size_t rows,
                                  std::size_t cols) {
    tile_f32_fma_generic<MR, 8>(out, ldo, ap, b, ldb, k_dim, bias, rows, cols);
}

constexpr std::size_t kPanelBytes = 256 * 1024;  // weight panel kept in L2 across row blocks
constexpr std::size_t kChunkBytes = 128 * 1024;  // packed rows of A re-read for every panel
constexpr std::size_t kPackF32Bytes = 1024 * 1024;  // single-precision B packed only beyond this

// B as the tile kernel reads it: the weight in place (floats, widened while loaded when
// the sums are double) or a packed panel already in the sum's precision.
template <class T>
KAVRI_ALWAYS_INLINE void load_b(typename T::Vec& v, const float* p) {
    T::load(v, p);
}

// The tile's sums into a block of lanes in the sum's precision, then rounded into out.
template <class T, int MR, int NR, class B>
KAVRI_ALWAYS_INLINE void tile_through_lanes(float* out, std::size_t ldo, const typename T::Scalar* ap, const B* b,
                                            std::size_t ldb, std::size_t k_dim, const float* bias, std::size_t rows,
                                            std::size_t cols) {
    using Scalar = typename T::Scalar;
    Scalar lanes[MR][NR];
    if constexpr (has_own_sums<T>::value) {
        own_sums<MR>(T{}, &lanes[0][0], ap, b, ldb, k_dim);
    } else {
        using Vec = typename T::Vec;
        Vec acc[MR][T::kVecs];
        for (int i = 0; i < MR; ++i)
            for (int v = 0; v < T::kVecs; ++v) acc[i][v] = Vec{};
        for (std::size_t k = 0; k < k_dim; ++k) {
            const B* bk = b + k * ldb;
            Vec bv[T::kVecs];
            for (int v = 0; v < T::kVecs; ++v) load_b<T>(bv[v], bk + v * T::kLanes);
            const Scalar* ak = ap + k * MR;
            for (int i = 0; i < MR; ++i) {
                const Scalar s = ak[i];
                for (int v = 0; v < T::kVecs; ++v) acc[i][v] += bv[v] * s;
            }
        }
        std::memcpy(lanes, acc, sizeof(lanes));
    }
    for (std::size_t i = 0; i < rows; ++i) {
        float* row = out + i * ldo;
        if (bias != nullptr) {
            // The bias joins the finished sum; never folded into the start value.
            for (std::size_t j = 0; j < cols; ++j) {
                row[j] = static_cast<float>(lanes[i][j] + static_cast<Scalar>(bias[j]));
            }
        } else {
            for (std::size_t j = 0; j < cols; ++j) row[j] = static_cast<float>(lanes[i][j]);
        }
    }
}

// out: [rows, cols] with leading dimension ldo; ap: packed A block [k_dim][MR];
// b: [k_dim, >= tile width] with leading dimension ldb, starting at the tile's first
// column; bias: [cols] starting at the tile's first column, or null.
template <class T, int MR, class B>
KAVRI_ALWAYS_INLINE void tile_kernel(float* out, std::size_t ldo, const typename T::Scalar* ap, const B* b,
                                     std::size_t ldb, std::size_t k_dim, const float* bias, std::size_t rows,
                                     std::size_t cols) {
    constexpr int NR = T::kVecs * T::kLanes;
    if constexpr (has_own_tile<T>::value) {
        own_tile<MR>(T{}, out, ldo, ap, b, ldb, k_dim, bias, rows, cols);
    } else {
        tile_through_lanes<T, MR, NR>(out, ldo, ap, b, ldb, k_dim, bias, rows, cols);
    }
}

// Packs rows [i0, i0 + rows) of A as [k_dim][MR] (rows below MR padded with zeros).
template <class T, int MR>
KAVRI_ALWAYS_INLINE void pack_rows(typename T::Scalar* ap, const float* a, std::size_t a_rs, std::size_t a_cs,
                                   std::size_t i0, std::size_t rows, std::size_t k_dim) {
    using Scalar = typename T::Scalar;
    for (std::size_t k = 0; k < k_dim; ++k) {
        Scalar* dst = ap + k * MR;
        for (int i = 0; i < MR; ++i) {
            dst[i] = static_cast<std::size_t>(i) < rows
                         ? static_cast<Scalar>(a[(i0 + static_cast<std::size_t>(i)) * a_rs + k * a_cs])
                         : Scalar{};
        }
    }
}

// The whole product, tile by tile. kPacked: the weight is first laid out tile by tile
// ([tile][k][NR], zero-padded past the last column, widened to double for double sums),
// so that the micro-kernel streams one contiguous panel and converts nothing in its inner
// loop; otherwise it is read in place, its last partial tile from a zero-padded copy so
// that every tile runs the same full-width code. Read in place, a weight row lies a whole
// row further on at every k; rows of 2 KiB or more over long sums then fall into a few
// cache sets and evict each other, which packing avoids.
template <class T, int MR, bool kPacked>
KAVRI_ALWAYS_INLINE void run_dense(float* out, const float* a, std::size_t a_rs, std::size_t a_cs, const float* b,
                                   const float* bias, std::size_t m, std::size_t k_dim, std::size_t n) {
    using Scalar = typename T::Scalar;
    using BScalar = std::conditional_t<kPacked, Scalar, float>;
    constexpr std::size_t NR = static_cast<std::size_t>(T::kVecs * T::kLanes);
    if (m == 0 || n == 0) return;
    const std::size_t tiles = (n + NR - 1) / NR;
    const std::size_t n_full = n / NR * NR;

    detail::PooledVector<BScalar> b_copy;  // the packed weight, or the padded partial tile
    if constexpr (kPacked) {
        b_copy.assign(tiles * k_dim * NR, BScalar{});
        for (std::size_t k = 0; k < k_dim; ++k) {
            const float* src = b + k * n;
            for (std::size_t t = 0; t < tiles; ++t) {
                BScalar* dst = b_copy.data() + (t * k_dim + k) * NR;
                const std::size_t cols = std::min(NR, n - t * NR);
                for (std::size_t c = 0; c < cols; ++c) dst[c] = static_cast<BScalar>(src[t * NR + c]);
            }
        }
    } else if (n_full < n) {
        b_copy.assign(k_dim * NR, BScalar{});
        for (std::size_t k = 0; k < k_dim; ++k) {
            std::memcpy(b_copy.data() + k * NR, b + k * n + n_full, (n - n_full) * sizeof(float));
        }
    }
    // Where tile t of B starts.
    const BScalar* const b_copied = b_copy.data();
    auto tile_b = [&](std::size_t t) -> const BScalar* {
        if constexpr (kPacked) {
            return b_copied + t * k_dim * NR;
        } else {
            return t * NR >= n_full ? b_copied : b + t * NR;
        }
    };
    // Row stride of tile t of B.
    auto tile_ldb = [&](std::size_t t) { return kPacked || t * NR >= n_full ? NR : n; };

    std::size_t panel_tiles = tiles;
    std::size_t chunk = m;
    if (k_dim > 0) {
        panel_tiles = std::max<std::size_t>(1, kPanelBytes / (k_dim * NR * sizeof(BScalar)));
        chunk = std::max(static_cast<std::size_t>(MR),
                         kChunkBytes / (k_dim * sizeof(Scalar)) / static_cast<std::size_t>(MR) * MR);
    }
    detail::PooledVector<Scalar> a_pack(std::min(chunk, m) * k_dim + MR);

    for (std::size_t ic = 0; ic < m; ic += chunk) {
        const std::size_t ic_end = std::min(m, ic + chunk);
        const std::size_t blocks = (ic_end - ic) / MR;
        const std::size_t tail_begin = ic + blocks * MR;
        // Full row blocks as [k][MR]; each remaining row as [k][1].
        for (std::size_t blk = 0; blk < blocks; ++blk) {
            pack_rows<T, MR>(a_pack.data() + blk * MR * k_dim, a, a_rs, a_cs, ic + blk * MR, MR, k_dim);
        }
        for (std::size_t i = tail_begin; i < ic_end; ++i) {
            pack_rows<T, 1>(a_pack.data() + (i - ic) * k_dim, a, a_rs, a_cs, i, 1, k_dim);
        }
        for (std::size_t tc = 0; tc < tiles; tc += panel_tiles) {
            const std::size_t tc_end = std::min(tiles, tc + panel_tiles);
            for (std::size_t blk = 0; blk < blocks; ++blk) {
                const std::size_t i0 = ic + blk * MR;
                for (std::size_t t = tc; t < tc_end; ++t) {
                    const std::size_t j0 = t * NR;
                    tile_kernel<T, MR>(out + i0 * n + j0, n, a_pack.data() + blk * MR * k_dim, tile_b(t), tile_ldb(t),
                                       k_dim, bias != nullptr ? bias + j0 : nullptr, MR, std::min(NR, n - j0));
                }
            }
            for (std::size_t i = tail_begin; i < ic_end; ++i) {
                for (std::size_t t = tc; t < tc_end; ++t) {
                    const std::size_t j0 = t * NR;
                    tile_kernel<T, 1>(out + i * n + j0, n, a_pack.data() + (i - ic) * k_dim, tile_b(t), tile_ldb(t),
                                      k_dim, bias != nullptr ? bias + j0 : nullptr, 1, std::min(NR, n - j0));
                }
            }
        }
    }
}

}  // namespace

namespace detail {

// Block heights are chosen so that the accumulators fit the register file: 16 vector
// registers in the AVX2 path (8 accumulators), 16 SSE registers in the generic path.
void dense_f32_generic(float* out, const float* a, std::size_t a_rs, std::size_t a_cs, const float* b,
                       const float* bias, std::size_t m, std::size_t k_dim, std::size_t n) {
    run_dense<SumF32Sse, 2, false>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
}

__attribute__((target("avx2"))) void dense_f32_avx2(float* out, const float* a, std::size_t a_rs,
                                                    std::size_t a_cs, const float* b, const float* bias,
                                                    std::size_t m, std::size_t k_dim, std::size_t n) {
    run_dense<SumF32Avx2, 4, false>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
}

void project_f64_generic(float* out, const float* a, std::size_t a_rs, std::size_t a_cs, const float* b,
                         const float* bias, std::size_t m, std::size_t k_dim, std::size_t n) {
    run_dense<SumF64Sse, 2, false>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
}

__attribute__((target("avx2"))) void project_f64_avx2_unfused(float* out, const float* a, std::size_t a_rs,
                                                              std::size_t a_cs, const float* b, const float* bias,
                                                              std::size_t m, std::size_t k_dim, std::size_t n) {
    run_dense<SumF64Avx2, 4, false>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
}

}  // namespace detail

namespace {

__attribute__((target("avx2,fma"))) void project_f64_avx2_fused(float* out, const float* a, std::size_t a_rs,
                                                                std::size_t a_cs, const float* b, const float* bias,
                                                                std::size_t m, std::size_t k_dim, std::size_t n) {
    run_dense<SumF64Avx2Fma, 4, false>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
}

}  // namespace

bool detail::processor_has_fma() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0;
    }();
    return has;
#else
    return false;
#endif
}

namespace detail {

// Both give the same bits (Note [exact fused multiply-add]); the fused one needs FMA,
// which a few processors with AVX2 lack.
void project_f64_avx2(float* out, const float* a, std::size_t a_rs, std::size_t a_cs, const float* b,
                      const float* bias, std::size_t m, std::size_t k_dim, std::size_t n) {
    if (processor_has_fma()) {
        project_f64_avx2_fused(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
    } else {
        project_f64_avx2_unfused(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
    }
}

#define KAVRI_AVX512 __attribute__((target("avx512f,avx512dq,avx2")))

// GCC 12's conversion intrinsics start from an "undefined" register it then reports as
// maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define KAVRI_AVX512_FMA __attribute__((target("avx512f,avx512dq,avx2,fma")))
#define KAVRI_AVX512_STEP KAVRI_AVX512_FMA inline __attribute__((always_inline))

// The arithmetic of one AVX-512 sum, for the shared tile and row loops below: its vector
// type and lanes, how a weight enters it (in place, as floats; packed, in the sum's
// precision), one step s + a * b, and how the finished sum plus bias is rounded into
// float. Masks are 16-lane masks over floats: their 512-bit forms need no AVX-512VL.
//
// Exact double sums of widened floats: each step one fused multiply-add, which keeps the
// bits (Note [exact fused multiply-add]); the bias is added to the finished sum in double.
struct OpsF64 {
    using Scalar = double;
    using Vec = __m512d;
    static constexpr int kLanes = 8;
    static KAVRI_AVX512_STEP Vec zero() { return _mm512_setzero_pd(); }
    static KAVRI_AVX512_STEP Vec load(const double* p) { return _mm512_loadu_pd(p); }
    static KAVRI_AVX512_STEP void store(double* p, Vec v) { _mm512_storeu_pd(p, v); }
    static KAVRI_AVX512_STEP Vec broadcast(double x) { return _mm512_set1_pd(x); }
    // One instruction per 8 columns: GCC's generic vector conversion takes three.
    static KAVRI_AVX512_STEP Vec load_floats(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }
    static KAVRI_AVX512_STEP Vec load_floats(const float* p, __mmask16 m) {
        return _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_maskz_loadu_ps(m, p)));
    }
    static KAVRI_AVX512_STEP Vec step(Vec s, Vec a, Vec b) { return _mm512_fmadd_pd(b, a, s); }
    static KAVRI_AVX512_STEP Vec add(Vec x, Vec y) { return _mm512_add_pd(x, y); }
    static KAVRI_AVX512_STEP void store_floats(float* p, __mmask16 m, Vec v) {
        _mm512_mask_storeu_ps(p, m, _mm512_castps256_ps512(_mm512_cvtpd_ps(v)));
    }
};
// Single-precision sums: kFused false is the exact dense_f32 (the product rounded to float,
// then added, as in the plain loop); kFused true the fast precision's chains
// s = fma(a, b, s) (Note [fast precision], kernels/precision.h).
template <bool kFused>
struct OpsF32 {
    using Scalar = float;
    using Vec = __m512;
    static constexpr int kLanes = 16;
    static KAVRI_AVX512_STEP Vec zero() { return _mm512_setzero_ps(); }
    static KAVRI_AVX512_STEP Vec load(const float* p) { return _mm512_loadu_ps(p); }
    static KAVRI_AVX512_STEP void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
    static KAVRI_AVX512_STEP Vec broadcast(float x) { return _mm512_set1_ps(x); }
    static KAVRI_AVX512_STEP Vec load_floats(const float* p) { return _mm512_loadu_ps(p); }
    static KAVRI_AVX512_STEP Vec load_floats(const float* p, __mmask16 m) { return _mm512_maskz_loadu_ps(m, p); }
    static KAVRI_AVX512_STEP Vec step(Vec s, Vec a, Vec b) {
        if constexpr (kFused) {
            return _mm512_fmadd_ps(b, a, s);
        } else {
            return _mm512_add_ps(s, _mm512_mul_ps(b, a));
        }
    }
    static KAVRI_AVX512_STEP Vec add(Vec x, Vec y) { return _mm512_add_ps(x, y); }
    static KAVRI_AVX512_STEP void store_floats(float* p, __mmask16 m, Vec v) { _mm512_mask_storeu_ps(p, m, v); }
};

// The first `left` lanes of a vector of kLanes (all of them from kLanes on).
template <class Ops>
KAVRI_ALWAYS_INLINE __mmask16 lane_mask(std::size_t left) {
    return left >= static_cast<std::size_t>(Ops::kLanes) ? static_cast<__mmask16>((1u << Ops::kLanes) - 1u)
                                                         : static_cast<__mmask16>((1u << left) - 1u);
}

// The AVX-512 micro-kernel: an MR-row x NV-vector tile of sums held in registers over one
// block of k (Note [dense summation order]). Row i's value at step k of the block is
// ap[i * lda + k * aks]: rows in place or copied ([row][k], aks 1) or packed panels
// ([k][MR], lda 1, aks MR). bp: packed weight tile [kc][NV lanes] in the sum's precision.
// A sum that spans several k blocks is carried in `part` ([MR][NV lanes], the sum's own
// value, exact) from one block to the next in increasing k, so each element is still one
// chain from +0 in k order; the last block adds the bias to the finished sum and rounds
// straight into out (only the first `rows` rows and `cols` columns are written).
template <class Ops, int MR, int NV>
KAVRI_AVX512_FMA __attribute__((noinline)) void tile_avx512(float* out, std::size_t ldo, typename Ops::Scalar* part,
                                                           const typename Ops::Scalar* ap, std::size_t lda,
                                                           std::size_t aks, const typename Ops::Scalar* bp,
                                                           std::size_t kc, const float* bias, std::size_t rows,
                                                           std::size_t cols, bool first, bool last) {
    using Scalar = typename Ops::Scalar;
    using Vec = typename Ops::Vec;
    constexpr int L = Ops::kLanes, NR = L * NV;
    const Scalar* arow[MR];
    for (int i = 0; i < MR; ++i) arow[i] = ap + static_cast<std::size_t>(i) * lda;
    Vec acc[MR][NV];
    for (int i = 0; i < MR; ++i)
        for (int v = 0; v < NV; ++v) acc[i][v] = first ? Ops::zero() : Ops::load(part + i * NR + L * v);
    for (std::size_t k = 0, ak = 0; k < kc; ++k, ak += aks) {
        Vec bv[NV];
        for (int v = 0; v < NV; ++v) bv[v] = Ops::load(bp + L * v);
        for (int i = 0; i < MR; ++i) {
            const Vec x = Ops::broadcast(arow[i][ak]);
            for (int v = 0; v < NV; ++v) acc[i][v] = Ops::step(acc[i][v], x, bv[v]);
        }
        bp += NR;
    }
    if (!last) {
        for (int i = 0; i < MR; ++i)
            for (int v = 0; v < NV; ++v) Ops::store(part + i * NR + L * v, acc[i][v]);
        return;
    }
    __mmask16 masks[NV];
    Vec bias_v[NV];
    for (int v = 0; v < NV; ++v) {
        const std::size_t c0 = static_cast<std::size_t>(L * v);
        masks[v] = lane_mask<Ops>(cols > c0 ? cols - c0 : 0);
        bias_v[v] = bias != nullptr ? Ops::load_floats(bias + c0, masks[v]) : Ops::zero();
    }
    for (int i = 0; i < MR; ++i) {
        if (static_cast<std::size_t>(i) >= rows) break;
        float* row = out + static_cast<std::size_t>(i) * ldo;
        for (int v = 0; v < NV; ++v) {
            // The bias joins the finished sum, never its start.
            Ops::store_floats(row + L * v, masks[v], bias != nullptr ? Ops::add(acc[i][v], bias_v[v]) : acc[i][v]);
        }
    }
}

// Columns [j0, j0 + cols) of one output row, cols <= NV lanes: NV vectors of sums in
// registers while k runs, the weight read in place (masked past `cols` when kMasked), the
// bias added to the finished sums.
template <class Ops, int NV, bool kMasked>
KAVRI_AVX512_STEP void row_block_avx512(float* orow, const float* ai, std::size_t a_cs, const float* b,
                                        const float* bias, std::size_t k_dim, std::size_t n, std::size_t j0,
                                        std::size_t cols) {
    using Vec = typename Ops::Vec;
    constexpr int L = Ops::kLanes;
    __mmask16 masks[NV];
    for (int v = 0; v < NV; ++v) {
        const std::size_t c0 = static_cast<std::size_t>(L * v);
        masks[v] = lane_mask<Ops>(cols > c0 ? cols - c0 : 0);
    }
    Vec acc[NV];
    for (int v = 0; v < NV; ++v) acc[v] = Ops::zero();
    const float* bk = b + j0;
    for (std::size_t k = 0; k < k_dim; ++k, bk += n) {
        const Vec x = Ops::broadcast(static_cast<typename Ops::Scalar>(ai[k * a_cs]));
        for (int v = 0; v < NV; ++v) {
            const Vec bv = kMasked ? Ops::load_floats(bk + L * v, masks[v]) : Ops::load_floats(bk + L * v);
            acc[v] = Ops::step(acc[v], x, bv);
        }
    }
    for (int v = 0; v < NV; ++v) {
        const Vec sum = bias != nullptr ? Ops::add(acc[v], Ops::load_floats(bias + j0 + L * v, masks[v])) : acc[v];
        Ops::store_floats(orow + j0 + L * v, masks[v], sum);
    }
}

// Few rows (generation feeds one token): packing the weight would cost as much as the
// products, so each row reads the weight in place, eight vectors of columns at a time (a
// single row offers only one chain per vector), then one vector at a time, the last
// partial vector masked.
template <class Ops>
KAVRI_AVX512_FMA __attribute__((noinline)) void rows_avx512(float* out, const float* a, std::size_t a_rs,
                                                           std::size_t a_cs, const float* b, const float* bias,
                                                           std::size_t m, std::size_t k_dim, std::size_t n) {
    constexpr std::size_t L = Ops::kLanes;
    for (std::size_t i = 0; i < m; ++i) {
        const float* ai = a + i * a_rs;
        float* orow = out + i * n;
        std::size_t j0 = 0;
        for (; j0 + 8 * L <= n; j0 += 8 * L) row_block_avx512<Ops, 8, false>(orow, ai, a_cs, b, bias, k_dim, n, j0, 8 * L);
        for (; j0 + L <= n; j0 += L) row_block_avx512<Ops, 1, false>(orow, ai, a_cs, b, bias, k_dim, n, j0, L);
        if (j0 < n) row_block_avx512<Ops, 1, true>(orow, ai, a_cs, b, bias, k_dim, n, j0, n - j0);
    }
}

// k steps of one weight tile: 128 keeps a double tile's panel (32 KiB) in L1. The float
// sums, fused or not, take 256 (a 64 KiB panel, from L2 as much as L1): half the carried
// partial sums and tile calls measured faster than a panel wholly in L1 (3-5% at k 512,
// 10-13% at k 1536); the double sums lost as much with 256.
constexpr std::size_t kBlockedK = 128;

// The blocked AVX-512 products: the exact projection's double sums (6 rows x 32 double
// columns), the fast precision's fused float chains and the exact float sums (6 rows x 64
// float columns), each 24 accumulators, enough to cover two units of latency 4.
template <class Ops, std::size_t kKc = kBlockedK>
struct Blocked {
    using Scalar = typename Ops::Scalar;
    static constexpr std::size_t KC = kKc;
    static constexpr std::size_t MR = 6, NR = 4 * Ops::kLanes;
    // 8 floats, widened for double sums.
    static KAVRI_AVX512 KAVRI_ALWAYS_INLINE void widen8(Scalar* dst, const float* src) {
        if constexpr (std::is_same_v<Scalar, double>) {
            _mm512_storeu_pd(dst, _mm512_cvtps_pd(_mm256_loadu_ps(src)));
        } else {
            _mm256_storeu_ps(dst, _mm256_loadu_ps(src));
        }
    }
    // MR adjacent floats, widened for double sums (masked: the 512-bit forms need no AVX-512VL).
    static KAVRI_AVX512 KAVRI_ALWAYS_INLINE void widen_rows(Scalar* dst, const float* src) {
        constexpr __mmask16 kRows = (1u << MR) - 1u;
        if constexpr (std::is_same_v<Scalar, double>) {
            const __m256 x = _mm512_castps512_ps256(_mm512_maskz_loadu_ps(kRows, src));
            _mm512_mask_storeu_pd(dst, static_cast<__mmask8>(kRows), _mm512_cvtps_pd(x));
        } else {
            _mm512_mask_storeu_ps(dst, kRows, _mm512_maskz_loadu_ps(kRows, src));
        }
    }
    static void tile(float* out, std::size_t ldo, Scalar* part, const Scalar* ap, std::size_t lda, std::size_t aks,
                     const Scalar* bp, std::size_t kc, const float* bias, std::size_t rows, std::size_t cols,
                     bool first, bool last) {
        tile_avx512<Ops, 6, 4>(out, ldo, part, ap, lda, aks, bp, kc, bias, rows, cols, first, last);
    }
};

// Rows of one block of k kept in L2 and run over every tile of the weight: a larger chunk
// streams the packed weight fewer times (measured best at 512 KiB, of a 2 MiB L2, for the
// reference shapes).
constexpr std::size_t kBlockedChunkBytes = 512 * 1024;

// Packed buffers start on a cache line: the pool's blocks come from malloc (16-byte
// aligned), and a 64-byte load straddling two lines costs two.
template <class T>
struct LineAligned {
    explicit LineAligned(std::size_t count) : storage(count + 64 / sizeof(T)) {}
    T* data() {
        const auto at = reinterpret_cast<std::uintptr_t>(storage.data());
        return storage.data() + ((64 - at % 64) % 64) / sizeof(T);
    }
    T& operator[](std::size_t i) { return data()[i]; }
    detail::UninitializedPooledVector<T> storage;
};

// The blocked product (Note [dense summation order]) is cut into: the weight packed tile by
// tile ([tile][k][NR], in the sum's precision, zero past the last column), and the
// products over a range of rows and of tiles. When the rows form more than one chunk, the
// whole weight is packed once per call, shared by every thread (each then takes a range of
// rows); otherwise each tile's panel is used once, so it is packed block of k by block of
// k just before its use, into a buffer that stays in L1 (and the threads take ranges of
// tiles, packing only their own).

// Rows [k0, k0 + kc) of tile t of the weight into dst ([kc][NR]).
template <class P>
KAVRI_AVX512 void pack_panel_avx512(typename P::Scalar* dst, const float* b, std::size_t k0, std::size_t kc,
                                    std::size_t n, std::size_t t) {
    using Scalar = typename P::Scalar;
    constexpr std::size_t NR = P::NR;
    const std::size_t j0 = t * NR, cols = std::min(NR, n - j0);
    for (std::size_t k = k0; k < k0 + kc; ++k, dst += NR) {
        const float* src = b + k * n + j0;
        if (cols == NR) {
            for (std::size_t c = 0; c < NR; c += 8) P::widen8(dst + c, src + c);
        } else {
            for (std::size_t c = 0; c < NR; ++c) dst[c] = c < cols ? static_cast<Scalar>(src[c]) : Scalar{};
        }
    }
}

template <class P>
KAVRI_AVX512 void pack_weight_avx512(typename P::Scalar* b_pack, const float* b, std::size_t k_dim, std::size_t n,
                                     std::size_t t_begin, std::size_t t_end) {
    for (std::size_t t = t_begin; t < t_end; ++t) pack_panel_avx512<P>(b_pack + t * k_dim * P::NR, b, 0, k_dim, n, t);
}

// k blocks of equal length, none longer than P::KC.
template <class P>
std::size_t blocked_kc(std::size_t k_dim) {
    const std::size_t k_blocks = (k_dim + P::KC - 1) / P::KC;
    return (k_dim + k_blocks - 1) / k_blocks;
}

// Rows of one chunk: the chunk's rows over one block of k fill kBlockedChunkBytes.
template <class P>
std::size_t blocked_chunk(std::size_t kc_len) {
    const std::size_t blocks = std::max<std::size_t>(1, kBlockedChunkBytes / (kc_len * P::MR * sizeof(typename P::Scalar)));
    return blocks * P::MR;
}

// Rows [0, m) of a (already offset to the range's first row) into out (likewise), tiles
// [t_begin, t_end), against the packed weight b_pack, or when it is null, panels packed
// here from b. The loops run chunk of rows, block of k, tile, row block: the chunk's
// rows over one block of k stay in L2 while every tile's panel for that block ([kc][NR],
// at most 32 KiB) stays in L1 under all the chunk's row blocks. Rows go to the
// micro-kernel in the sum's precision: float rows that lie along one stride are read in
// place; other contiguous rows are copied (widened for double sums) block of k by block of
// k as [row][kc]; a transposed view (x^T of a weight gradient, a_cs != 1) is packed into
// panels [block][kc][MR], filled k by k so that the reads run along its storage; rows past
// the last are zero. A sum spanning several blocks of k carries its partial value, exact,
// in `part` (one [MR][NR] slot per tile and row block of the chunk) from one block to the
// next, in increasing k.
template <class P>
KAVRI_AVX512 void blocked_rows_avx512(float* out, const float* a, std::size_t a_rs, std::size_t a_cs,
                                      const typename P::Scalar* b_pack, const float* b, const float* bias,
                                      std::size_t m, std::size_t k_dim, std::size_t n, std::size_t t_begin,
                                      std::size_t t_end) {
    using Scalar = typename P::Scalar;
    constexpr std::size_t MR = P::MR, NR = P::NR;
    const std::size_t tiles = t_end - t_begin;
    const std::size_t kc_len = blocked_kc<P>(k_dim);
    const std::size_t k_blocks = (k_dim + kc_len - 1) / kc_len;
    const std::size_t chunk = blocked_chunk<P>(kc_len);
    const std::size_t blocks_max = (std::min(chunk, m) + MR - 1) / MR;
    constexpr bool kFloatRows = std::is_same_v<Scalar, float>;
    const bool in_place = kFloatRows && (a_cs == 1 || a_rs == 1);
    const bool panels = !in_place && a_cs != 1;
    // In place, only the chunk's last, partial block is copied, as [row][kc].
    LineAligned<Scalar> a_pack(in_place ? MR * kc_len : blocks_max * MR * kc_len);
    LineAligned<Scalar> part(k_blocks > 1 ? tiles * blocks_max * MR * NR : 0);
    LineAligned<Scalar> panel(b_pack == nullptr ? kc_len * NR : 0);

    for (std::size_t ic = 0; ic < m; ic += chunk) {
        const std::size_t ic_end = std::min(m, ic + chunk);
        const std::size_t rows_in = ic_end - ic;
        const std::size_t blocks = (rows_in + MR - 1) / MR;
        const std::size_t full_blocks = rows_in / MR;
        for (std::size_t k0 = 0; k0 < k_dim; k0 += kc_len) {
            const std::size_t kc = std::min(kc_len, k_dim - k0);
            const bool first = k0 == 0, last = k0 + kc == k_dim;
            if (in_place) {
                if (full_blocks < blocks) {
                    const std::size_t i0 = ic + full_blocks * MR;
                    for (std::size_t i = 0; i < MR; ++i)
                        for (std::size_t k = 0; k < kc; ++k)
                            a_pack[i * kc + k] =
                                i0 + i < ic_end ? static_cast<Scalar>(a[(i0 + i) * a_rs + (k0 + k) * a_cs]) : Scalar{};
                }
            } else if (!panels) {
                for (std::size_t i = ic; i < ic_end; ++i) {
                    const float* src = a + i * a_rs + k0;
                    Scalar* dst = a_pack.data() + (i - ic) * kc;
                    std::size_t k = 0;
                    for (; k + 8 <= kc; k += 8) P::widen8(dst + k, src + k);
                    for (; k < kc; ++k) dst[k] = static_cast<Scalar>(src[k]);
                }
                std::fill(a_pack.data() + rows_in * kc, a_pack.data() + blocks * MR * kc, Scalar{});
            } else {
                for (std::size_t k = 0; k < kc; ++k) {
                    const float* src = a + ic * a_rs + (k0 + k) * a_cs;
                    Scalar* dst = a_pack.data() + k * MR;
                    if (a_rs == 1) {
                        // x^T: the block's MR values of one k lie side by side.
                        for (std::size_t blk = 0; blk < full_blocks; ++blk, src += MR, dst += MR * kc) {
                            P::widen_rows(dst, src);
                        }
                    } else {
                        for (std::size_t blk = 0; blk < full_blocks; ++blk, src += MR * a_rs, dst += MR * kc) {
                            for (std::size_t r = 0; r < MR; ++r) dst[r] = static_cast<Scalar>(src[r * a_rs]);
                        }
                    }
                    if (full_blocks < blocks) {
                        for (std::size_t r = 0; r < MR; ++r) {
                            dst[r] = full_blocks * MR + r < rows_in ? static_cast<Scalar>(src[r * a_rs]) : Scalar{};
                        }
                    }
                }
            }
            // Row stride and k step of the copied rows.
            const std::size_t lda = panels ? 1 : kc, aks = panels ? MR : 1;
            for (std::size_t t = t_begin; t < t_end; ++t) {
                const std::size_t j0 = t * NR, cols = std::min(NR, n - j0);
                const Scalar* bt = b_pack + t * k_dim * NR + k0 * NR;
                if (b_pack == nullptr) {
                    pack_panel_avx512<P>(panel.data(), b, k0, kc, n, t);
                    bt = panel.data();
                }
                Scalar* part_t = part.data() + (t - t_begin) * blocks_max * MR * NR;
                for (std::size_t blk = 0; blk < blocks; ++blk) {
                    const std::size_t i0 = ic + blk * MR;
                    // Where the block's rows start, their row stride and k step.
                    const Scalar* rows_at = a_pack.data() + blk * MR * kc;
                    std::size_t ld = lda, step = aks;
                    if (in_place) {
                        rows_at = a_pack.data();
                        ld = kc;
                        step = 1;
                        if constexpr (kFloatRows) {
                            if (blk < full_blocks) {
                                rows_at = a + i0 * a_rs + k0 * a_cs;
                                ld = a_rs;
                                step = a_cs;
                            }
                        }
                    }
                    P::tile(out + i0 * n + j0, n, part_t + blk * MR * NR, rows_at, ld, step, bt, kc,
                            bias != nullptr ? bias + j0 : nullptr, std::min<std::size_t>(MR, ic_end - i0), cols,
                            first, last);
                }
            }
        }
    }
}

// Rows are independent outputs, and so are columns (Note [deterministic threads]). With
// threads, a call of one chunk splits its tiles, each thread packing its own panels; a
// larger one packs the weight once, its tiles split between the threads, then each thread
// takes a contiguous range of whole row blocks. A range is worth a thread from about 2^17
// products on, and a range of rows from 32 rows.
constexpr std::size_t kMinRowsPerThread = 32;

template <class P>
KAVRI_AVX512 void run_blocked_avx512(float* out, const float* a, std::size_t a_rs, std::size_t a_cs, const float* b,
                                     const float* bias, std::size_t m, std::size_t k_dim, std::size_t n) {
    using Scalar = typename P::Scalar;
    constexpr std::size_t MR = P::MR, NR = P::NR;
    if (m == 0 || n == 0) return;
    if (k_dim == 0) {
        // The empty sum +0, plus the bias (a bias of -0 gives +0, as the sum's own add would).
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) out[i * n + j] = bias != nullptr ? 0.0f + bias[j] : 0.0f;
        return;
    }
    const std::size_t tiles = (n + NR - 1) / NR;
    const bool threaded = num_threads() > 1 && m * k_dim * n >= (std::size_t{1} << 18);
    const std::size_t grain = std::max<std::size_t>(kMinRowsPerThread, (std::size_t{1} << 17) / (k_dim * n));
    if (m <= blocked_chunk<P>(blocked_kc<P>(k_dim))) {
        if (threaded && tiles >= 2) {
            parallel::for_ranges(tiles, 1, 1, [&](std::size_t t0, std::size_t t1) {
                blocked_rows_avx512<P>(out, a, a_rs, a_cs, nullptr, b, bias, m, k_dim, n, t0, t1);
            });
        } else if (threaded && m >= 2 * grain) {
            // A single tile: its few panels are packed by each thread.
            parallel::for_ranges(m, grain, MR, [&](std::size_t r0, std::size_t r1) {
                blocked_rows_avx512<P>(out + r0 * n, a + r0 * a_rs, a_rs, a_cs, nullptr, b, bias, r1 - r0, k_dim, n,
                                       0, tiles);
            });
        } else {
            blocked_rows_avx512<P>(out, a, a_rs, a_cs, nullptr, b, bias, m, k_dim, n, 0, tiles);
        }
        return;
    }
    // Every element written by the packing: full columns from the weight, the rest zero.
    LineAligned<Scalar> b_pack(tiles * k_dim * NR);
    if (!threaded || m < 2 * grain) {
        pack_weight_avx512<P>(b_pack.data(), b, k_dim, n, 0, tiles);
        blocked_rows_avx512<P>(out, a, a_rs, a_cs, b_pack.data(), b, bias, m, k_dim, n, 0, tiles);
        return;
    }
    parallel::for_ranges(tiles, 1, 1, [&](std::size_t t0, std::size_t t1) {
        pack_weight_avx512<P>(b_pack.data(), b, k_dim, n, t0, t1);
    });
    parallel::for_ranges(m, grain, MR, [&](std::size_t r0, std::size_t r1) {
        blocked_rows_avx512<P>(out + r0 * n, a + r0 * a_rs, a_rs, a_cs, b_pack.data(), b, bias, r1 - r0, k_dim, n,
                               0, tiles);
    });
}

#pragma GCC diagnostic pop

KAVRI_AVX512 void dense_f32_avx512(float* out, const float* a, std::size_t a_rs, std::size_t a_cs, const float* b,
                                   const float* bias, std::size_t m, std::size_t k_dim, std::size_t n) {
    // Packing the weight pays off once it serves a full block of rows.
    if (m < 8) {
        rows_avx512<OpsF32<false>>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
    } else {
        run_blocked_avx512<Blocked<OpsF32<false>, 256>>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
    }
}

KAVRI_AVX512 void project_f64_avx512(float* out, const float* a, std::size_t a_rs, std::size_t a_cs,
                                     const float* b, const float* bias, std::size_t m, std::size_t k_dim,
                                     std::size_t n) {
    if (m < 8) {
        rows_avx512<OpsF64>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
    } else {
        run_blocked_avx512<Blocked<OpsF64>>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
    }
}

// Fast precision (Note [fast precision]). The generic path's block is small: its sums are
// library calls, not registers.
void dense_fast_f32_generic(float* out, const float* a, std::size_t a_rs, std::size_t a_cs, const float* b,
                            const float* bias, std::size_t m, std::size_t k_dim, std::size_t n) {
    run_dense<FastGeneric, 2, false>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
}

__attribute__((target("avx2,fma"))) void dense_fast_f32_avx2(float* out, const float* a, std::size_t a_rs,
                                                             std::size_t a_cs, const float* b, const float* bias,
                                                             std::size_t m, std::size_t k_dim, std::size_t n) {
    if (k_dim * n * sizeof(float) > kPackF32Bytes) {
        run_dense<FastAvx2, 6, true>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
    } else {
        run_dense<FastAvx2, 6, false>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
    }
}

KAVRI_AVX512 void dense_fast_f32_avx512(float* out, const float* a, std::size_t a_rs, std::size_t a_cs,
                                        const float* b, const float* bias, std::size_t m, std::size_t k_dim,
                                        std::size_t n) {
    if (m < 6) {
        rows_avx512<OpsF32<true>>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
    } else {
        run_blocked_avx512<Blocked<OpsF32<true>, 256>>(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
    }
}

std::vector<FastPath> fast_paths() {
    std::vector<FastPath> paths = {{"dense_fast_f32_generic", dense_fast_f32_generic}};
    if (kernels::processor_has(kernels::Isa::Avx2) && processor_has_fma()) {
        paths.push_back({"dense_fast_f32_avx2", dense_fast_f32_avx2});
    }
    if (kernels::processor_has(kernels::Isa::Avx512)) {
        paths.push_back({"dense_fast_f32_avx512", dense_fast_f32_avx512});
    }
    return paths;
}

std::vector<DensePath> dense_paths() {
    std::vector<DensePath> paths = {{"dense_f32_generic", dense_f32_generic, "project_f64_generic", project_f64_generic}};
    if (kernels::processor_has(kernels::Isa::Avx2)) {
        paths.push_back({"dense_f32_avx2", dense_f32_avx2, "project_f64_avx2", project_f64_avx2});
        // What a processor with AVX2 but without FMA runs.
        paths.push_back({"dense_f32_avx2", dense_f32_avx2, "project_f64_avx2_unfused", project_f64_avx2_unfused});
    }
    if (kernels::processor_has(kernels::Isa::Avx512)) {
        paths.push_back({"dense_f32_avx512", dense_f32_avx512, "project_f64_avx512", project_f64_avx512});
    }
    return paths;
}

}  // namespace detail

namespace {

// Every path gives the same bits (Note [dense summation order]).
detail::DenseFn chosen_f32() {
    return kernels::path_for_isa(detail::dense_f32_generic, detail::dense_f32_avx2, detail::dense_f32_avx512);
}

detail::DenseFn chosen_f64() {
    return kernels::path_for_isa(detail::project_f64_generic, detail::project_f64_avx2, detail::project_f64_avx512);
}

detail::DenseFn chosen_fast() {
    // A few processors with AVX2 lack FMA: they take the generic path's std::fma.
    return kernels::path_for_isa(
        detail::dense_fast_f32_generic,
        detail::processor_has_fma() ? detail::dense_fast_f32_avx2 : detail::dense_fast_f32_generic,
        detail::dense_fast_f32_avx512);
}

// Rows are independent outputs: with threads, each takes a contiguous block of whole
// 8-row tiles (Note [deterministic threads]). A block is worth a thread from about
// 2^17 products on, and from 32 rows (kMinRowsPerThread): on these paths every thread
// packs the whole weight for itself, so a few rows (a prompt) are done sooner by one
// thread. The AVX-512 paths split their rows themselves, around one weight packed by all.
void run_rows(detail::DenseFn fn, float* out, const float* a, std::size_t a_rs, std::size_t a_cs, const float* b,
              const float* bias, std::size_t m, std::size_t k_dim, std::size_t n) {
    const std::size_t per_row = std::max<std::size_t>(1, k_dim * n);
    const std::size_t grain = std::max<std::size_t>(detail::kMinRowsPerThread, (std::size_t{1} << 17) / per_row);
    const bool splits_itself =
        fn == detail::dense_f32_avx512 || fn == detail::project_f64_avx512 || fn == detail::dense_fast_f32_avx512;
    if (num_threads() == 1 || m < 2 * grain || splits_itself) {
        fn(out, a, a_rs, a_cs, b, bias, m, k_dim, n);
        return;
    }
    parallel::for_ranges(m, grain, 8, [&](std::size_t r0, std::size_t r1) {
        fn(out + r0 * n, a + r0 * a_rs, a_rs, a_cs, b, bias, r1 - r0, k_dim, n);
    });
}

}  // namespace

void dense_f32(float* out, const float* a, std::size_t a_row_stride, std::size_t a_col_stride, const float* b,
               const float* bias, std::size_t m, std::size_t k_dim, std::size_t n) {
    run_rows(precision() == Precision::Fast ? chosen_fast() : chosen_f32(), out, a, a_row_stride, a_col_stride, b,
             bias, m, k_dim, n);
}

void project_f64(float* out, const float* a, std::size_t a_row_stride, std::size_t a_col_stride, const float* b,
                 const float* bias, std::size_t m, std::size_t k_dim, std::size_t n) {
    run_rows(precision() == Precision::Fast ? chosen_fast() : chosen_f64(), out, a, a_row_stride, a_col_stride, b,
             bias, m, k_dim, n);
}

void dense_fast_f32(float* out, const float* a, std::size_t a_row_stride, std::size_t a_col_stride, const float* b,
                    const float* bias, std::size_t m, std::size_t k_dim, std::size_t n) {
    run_rows(chosen_fast(), out, a, a_row_stride, a_col_stride, b, bias, m, k_dim, n);
}

namespace {

void add_column_sums_range(float* __restrict out, const float* __restrict a, std::size_t m, std::size_t n,
                           std::size_t c0, std::size_t c1) {
    for (std::size_t i = 0; i < m; ++i) {
        const float* row = a + i * n;
        for (std::size_t j = c0; j < c1; ++j) out[j] += row[j];
    }
}

}  // namespace

// Columns are independent outputs: with threads each takes a range of them, and every
// column is still summed over the rows in increasing order (Note [deterministic threads]).
void add_column_sums_f32(float* out, const float* a, std::size_t m, std::size_t n) {
    if (num_threads() == 1 || m * n < (std::size_t{1} << 16)) {
        add_column_sums_range(out, a, m, n, 0, n);
        return;
    }
    const std::size_t grain = std::max<std::size_t>(16, (std::size_t{1} << 15) / std::max<std::size_t>(1, m));
    parallel::for_ranges(n, grain, 16,
                         [&](std::size_t c0, std::size_t c1) { add_column_sums_range(out, a, m, n, c0, c1); });
}

namespace {

// Columns [c_begin, c_end) of src, that is rows [c_begin, c_end) of dst.
void transpose_columns(float* __restrict dst, const float* __restrict src, std::size_t rows, std::size_t cols,
                       std::size_t c_begin, std::size_t c_end) {
    constexpr std::size_t kBlock = 16;
    for (std::size_t r0 = 0; r0 < rows; r0 += kBlock) {
        const std::size_t r1 = std::min(rows, r0 + kBlock);
        for (std::size_t c0 = c_begin; c0 < c_end; c0 += kBlock) {
            const std::size_t c1 = std::min(c_end, c0 + kBlock);
            for (std::size_t r = r0; r < r1; ++r)
                for (std::size_t c = c0; c < c1; ++c) dst[c * rows + r] = src[r * cols + c];
        }
    }
}

}  // namespace

// A weight's transpose before each gradient product: large ones are copied by several
// threads, each a block of dst's rows.
void transpose_f32(float* dst, const float* src, std::size_t rows, std::size_t cols) {
    if (num_threads() == 1 || rows * cols < (std::size_t{1} << 16)) {
        transpose_columns(dst, src, rows, cols, 0, cols);
        return;
    }
    const std::size_t grain = std::max<std::size_t>(16, (std::size_t{1} << 15) / std::max<std::size_t>(1, rows));
    parallel::for_ranges(cols, grain, 16,
                         [&](std::size_t c0, std::size_t c1) { transpose_columns(dst, src, rows, cols, c0, c1); });
}

}  // namespace kavri
