/*
 * Implements the fast float GELU and its slope three times from one loop body. Each of three
 * namespaces defines a lane type (one float, eight AVX2 floats or sixteen AVX-512 floats) with the
 * same primitive operations, names it L and includes kernels/gelu_fast_lanes.inc. As a result, the
 * generic, AVX2 and AVX-512 loops are built from one source. The detail wrappers give each loop an
 * external entry with the matching target attribute, and gelu_fast_paths lists the ones this
 * processor can run. gelu_fast_array and gelu_with_slope_fast_array pick one loop through
 * kernels::path_for_isa.
 */
#include "kernels/gelu.h"

// GCC 12 takes the intrinsics' deliberately undefined pass-through operands
// (_mm512_undefined_*) for uninitialised values once they are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/dense.h"
#include "kernels/isa.h"

namespace kavri {

// See Note [fast GELU].

namespace {

// Coefficients of R for the 16 unit-wide pieces: row j holds the coefficient of u^j, and column i
// belongs to piece i. A row is 16 floats, 64 bytes, so alignas(64) keeps every row on a 64-byte
// boundary. The aligned loads in both lookup functions need this: the AVX-512 one loads a whole
// row, and the AVX2 one loads its two 32-byte halves.
alignas(64) constexpr float kFastR[8][16] = {
    {0x1.66027ap-2f, 0x1.a57056p-3f, 0x1.217252p-3f, 0x1.b396fap-4f, 0x1.5b5acep-4f, 0x1.201faap-4f, 0x1.eba5fep-5f, 0x1.ac6292p-5f, 0x1.7b5f34p-5f, 0x1.545298p-5f, 0x1.34805ap-5f, 0x1.1a1574p-5f, 0x1.03cf06p-5f, 0x1.e18ddcp-6f, 0x1.c0a9c4p-6f, 0x1.a3f60ap-6f},
    {-0x1.cb062ap-3f, -0x1.71c04cp-4f, -0x1.75ab64p-5f, -0x1.b6038ap-6f, -0x1.1be2c6p-6f, -0x1.8b1956p-7f, -0x1.21ae92p-7f, -0x1.b9fa6ap-8f, -0x1.5bcb3ep-8f, -0x1.188feep-8f, -0x1.cdeeacp-9f, -0x1.82bdeep-9f, -0x1.486db4p-9f, -0x1.1a5102p-9f, -0x1.ea79b4p-10f, -0x1.adf8e8p-10f},
    {0x1.e6834p-4f, 0x1.204074p-5f, 0x1.bf39bap-7f, 0x1.a29f0ep-8f, 0x1.bfbaf2p-9f, 0x1.07e3eap-9f, 0x1.4ea508p-10f, 0x1.c0f9d2p-11f, 0x1.3ae804p-11f, 0x1.c9eb5ep-12f, 0x1.56ee3ep-12f, 0x1.073c62p-12f, 0x1.9ca85p-13f, 0x1.494a5p-13f, 0x1.0ade66p-13f, 0x1.b6748ep-14f},
    {-0x1.c1de7ap-5f, -0x1.9980c8p-7f, -0x1.f6278ap-9f, -0x1.7e822ep-10f, -0x1.55bc06p-11f, -0x1.57ff88p-12f, -0x1.7b5fbap-13f, -0x1.c159dp-14f, -0x1.19ba32p-14f, -0x1.72077ep-15f, -0x1.f8ff2ap-16f, -0x1.63dac4p-16f, -0x1.01b37ep-16f, -0x1.7e19d4p-17f, -0x1.2119a2p-17f, -0x1.bd550ap-18f},
    {0x1.759d22p-6f, 0x1.0d3bd2p-8f, 0x1.0ab094p-10f, 0x1.4fa958p-12f, 0x1.fa321ep-14f, 0x1.b63f32p-15f, 0x1.a6715ep-16f, 0x1.bb583cp-17f, 0x1.f24482p-18f, 0x1.282702p-18f, 0x1.70d8d4p-19f, 0x1.ddc8dcp-20f, 0x1.3ffb1cp-20f, 0x1.b92128p-21f, 0x1.37ca92p-21f, 0x1.c28bp-22f},
    {-0x1.1cbccep-7f, -0x1.4bc1b6p-10f, -0x1.0dd9a8p-12f, -0x1.1c019cp-14f, -0x1.6ca1fp-16f, -0x1.11353ep-17f, -0x1.ce7496p-19f, -0x1.af75ecp-20f, -0x1.b3b3fep-21f, -0x1.d5a604p-22f, -0x1.0b4bb8p-22f, -0x1.3e9b3p-23f, -0x1.8b0716p-24f, -0x1.fabbp-25f, -0x1.4ec9e8p-25f, -0x1.c60c62p-26f},
    {0x1.a96122p-9f, 0x1.90d326p-12f, 0x1.0c69fcp-14f, 0x1.d9d9fep-17f, 0x1.03a934p-18f, 0x1.517ca8p-20f, 0x1.f66e4p-22f, 0x1.a14786p-23f, 0x1.7b047ep-24f, 0x1.72c3e8p-25f, 0x1.81f7a2p-26f, 0x1.a78fe6p-27f, 0x1.e6534cp-28f, 0x1.2256d8p-28f, 0x1.66b768p-29f, 0x1.c8b784p-30f},
    {-0x1.1ab222p-10f, -0x1.bc0bfep-14f, -0x1.f47b32p-17f, -0x1.7865eep-19f, -0x1.6424dp-21f, -0x1.94c62ap-23f, -0x1.0a9792p-24f, -0x1.8bf3f4p-26f, -0x1.44949ap-27f, -0x1.20e5ccp-28f, -0x1.139924p-29f, -0x1.16e572p-30f, -0x1.28ed5cp-31f, -0x1.4a597ap-32f, -0x1.7df5aap-33f, -0x1.c8dafep-34f},
};
// Matches the table's 8 rows, degrees 0 to 7.
constexpr int kFastRDegree = 7;
constexpr float kFastPieceLimit = 15.5f;  // the last piece's middle; NaN lanes land here too
constexpr float kFastSaturation = 13.0f;  // from here on the limits (Phi(-13) < 2^-126)

// exp(r) on |r| <= ln 2 / 2: the Taylor polynomial of degree 7 (truncation below 2^-27
// relative).
constexpr int kFastExpDegree = 7;
// Entry k is 1/k! rounded to float, for k from 0 to 7; the first two are exactly 1.
constexpr float kFastExpCoef[kFastExpDegree + 1] = {1.0f,          1.0f,           1.0f / 2.0f,    1.0f / 6.0f,
                                                    1.0f / 24.0f,  1.0f / 120.0f,  1.0f / 720.0f,  1.0f / 5040.0f};
constexpr float kFastLog2e = 1.44269504f;
// ln 2 in two parts: the first has few enough bits that k * kFastLn2Hi is exact.
constexpr float kFastLn2Hi = 0.693359375f;
// kFastLn2Hi is 355/512, nine significant bits, so with a 24-bit significand k * kFastLn2Hi is
// exact for every integer |k| below 2^15. kFastLn2Lo carries the part of ln 2 that the high half
// leaves out.
constexpr float kFastLn2Lo = -2.12194440e-4f;
// exp(-h) for h up to here stays normal after the scaling (k >= -126).
constexpr float kFastExpLimit = 87.0f;
// 1/sqrt(2 pi), the density factor in the slope term of Note [fast GELU].
constexpr float kFastInvSqrt2Pi = 0.398942280f;

// Forces each lane helper into the loop that uses it, so the included body compiles under its
// namespace's target settings without a call per operation.
#define KAVRI_FAST_GELU_INLINE inline __attribute__((always_inline))
#pragma GCC diagnostic ignored "-Wpsabi"

namespace generic_path {

// One float at a time; std::fma rounds once, as the vector instructions do.
struct ScalarLanes {
    using V = float;
    using Mask = bool;
    using Index = int;
    static constexpr std::size_t kWidth = 1;
    static KAVRI_FAST_GELU_INLINE V set1(float v) { return v; }
    static KAVRI_FAST_GELU_INLINE V load(const float* p) { return *p; }
    static KAVRI_FAST_GELU_INLINE void store(float* p, V v) { *p = v; }
    static KAVRI_FAST_GELU_INLINE V mul(V a, V b) { return a * b; }
    static KAVRI_FAST_GELU_INLINE V sub(V a, V b) { return a - b; }
    static KAVRI_FAST_GELU_INLINE V neg(V a) { return -a; }
    static KAVRI_FAST_GELU_INLINE V fma(V a, V b, V c) { return std::fma(a, b, c); }
    // As minps: the second operand when either is NaN.
    static KAVRI_FAST_GELU_INLINE V min(V a, V b) { return a < b ? a : b; }
    static KAVRI_FAST_GELU_INLINE V abs(V a) { return std::fabs(a); }
    // std::nearbyint rounds in the current mode, to nearest-even by default like
    // _MM_FROUND_TO_NEAREST_INT, and raises no inexact flag, matching _MM_FROUND_NO_EXC.
    static KAVRI_FAST_GELU_INLINE V round_nearest(V a) { return std::nearbyint(a); }
    static KAVRI_FAST_GELU_INLINE V truncate(V a) { return std::trunc(a); }
    // Builds 2^k in the exponent field: for k = -3, (-3 + 127) << 23 is the bit pattern of 0.125.
    // Only integral k from -126 to 127 give a normal power of two.
    static KAVRI_FAST_GELU_INLINE V pow2(V k) {
        const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(k) + 127) << 23;
        float out;
        std::memcpy(&out, &bits, sizeof out);
        return out;
    }
    // Truncates toward zero like cvttps, so a non-negative whole-number value becomes that
    // integer.
    static KAVRI_FAST_GELU_INLINE Index index(V whole) { return static_cast<int>(whole); }
    // i must lie in 0 to 15.
    static KAVRI_FAST_GELU_INLINE V lookup(const float* table16, Index i) { return table16[i]; }
    // Both comparisons are false when either operand is NaN, like the ordered, quiet _CMP_LT_OQ
    // and _CMP_GE_OQ of the vector paths.
    static KAVRI_FAST_GELU_INLINE Mask less(V a, V b) { return a < b; }
    static KAVRI_FAST_GELU_INLINE Mask greater_equal(V a, V b) { return a >= b; }
    static KAVRI_FAST_GELU_INLINE V select(Mask m, V if_set, V if_clear) { return m ? if_set : if_clear; }
};

using L = ScalarLanes;
#include "kernels/gelu_fast_lanes.inc"

}  // namespace generic_path

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace avx2_path {

// Eight floats; the 16-entry table is two 8-entry permutes and a blend.
struct Avx2Lanes {
    using V = __m256;
    using Mask = __m256;
    using Index = __m256i;
    static constexpr std::size_t kWidth = 8;
    static KAVRI_FAST_GELU_INLINE V set1(float v) { return _mm256_set1_ps(v); }
    static KAVRI_FAST_GELU_INLINE V load(const float* p) { return _mm256_loadu_ps(p); }
    static KAVRI_FAST_GELU_INLINE void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static KAVRI_FAST_GELU_INLINE V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static KAVRI_FAST_GELU_INLINE V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    // Flips only the sign bit, so neg(0) is -0 and a NaN stays a NaN.
    static KAVRI_FAST_GELU_INLINE V neg(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
    static KAVRI_FAST_GELU_INLINE V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static KAVRI_FAST_GELU_INLINE V min(V a, V b) { return _mm256_min_ps(a, b); }
    // andnot clears the sign bit of a, because the -0.0f mask has only that bit set.
    static KAVRI_FAST_GELU_INLINE V abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static KAVRI_FAST_GELU_INLINE V round_nearest(V a) {
        return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    static KAVRI_FAST_GELU_INLINE V truncate(V a) { return _mm256_round_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static KAVRI_FAST_GELU_INLINE V pow2(V k) {
        // The same exponent-field construction as the scalar pow2, on eight lanes.
        const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(k), _mm256_set1_epi32(127)), 23);
        return _mm256_castsi256_ps(bits);
    }
    static KAVRI_FAST_GELU_INLINE Index index(V whole) { return _mm256_cvttps_epi32(whole); }
    // permutevar8x32 uses only the low three bits of each index, so both halves are read at i mod
    // 8, and the blend takes the upper half where i > 7. For i = 11 both permutes pick entry 3,
    // and the blend keeps table16[8 + 3].
    static KAVRI_FAST_GELU_INLINE V lookup(const float* table16, Index i) {
        const __m256 low = _mm256_permutevar8x32_ps(_mm256_load_ps(table16), i);
        const __m256 high = _mm256_permutevar8x32_ps(_mm256_load_ps(table16 + 8), i);
        const __m256 upper = _mm256_castsi256_ps(_mm256_cmpgt_epi32(i, _mm256_set1_epi32(7)));
        return _mm256_blendv_ps(low, high, upper);
    }
    static KAVRI_FAST_GELU_INLINE Mask less(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static KAVRI_FAST_GELU_INLINE Mask greater_equal(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    // blendv takes if_set where the mask lane's sign bit is set, as it is in the all-ones compare
    // results.
    static KAVRI_FAST_GELU_INLINE V select(Mask m, V if_set, V if_clear) { return _mm256_blendv_ps(if_clear, if_set, m); }
};

using L = Avx2Lanes;
#include "kernels/gelu_fast_lanes.inc"

}  // namespace avx2_path
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx2,fma")
#endif
namespace avx512_path {

// Sixteen floats; the table is one permute.
struct Avx512Lanes {
    using V = __m512;
    using Mask = __mmask16;
    using Index = __m512i;
    static constexpr std::size_t kWidth = 16;
    static KAVRI_FAST_GELU_INLINE V set1(float v) { return _mm512_set1_ps(v); }
    static KAVRI_FAST_GELU_INLINE V load(const float* p) { return _mm512_loadu_ps(p); }
    static KAVRI_FAST_GELU_INLINE void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static KAVRI_FAST_GELU_INLINE V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static KAVRI_FAST_GELU_INLINE V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    // Xor with INT32_MIN flips the sign bit alone, as the AVX2 neg does.
    static KAVRI_FAST_GELU_INLINE V neg(V a) {
        return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN)));
    }
    static KAVRI_FAST_GELU_INLINE V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    static KAVRI_FAST_GELU_INLINE V min(V a, V b) { return _mm512_min_ps(a, b); }
    // And with INT32_MAX clears the sign bit.
    static KAVRI_FAST_GELU_INLINE V abs(V a) {
        return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MAX)));
    }
    static KAVRI_FAST_GELU_INLINE V round_nearest(V a) {
        return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    static KAVRI_FAST_GELU_INLINE V truncate(V a) {
        return _mm512_roundscale_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    }
    static KAVRI_FAST_GELU_INLINE V pow2(V k) {
        const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvttps_epi32(k), _mm512_set1_epi32(127)), 23);
        return _mm512_castsi512_ps(bits);
    }
    static KAVRI_FAST_GELU_INLINE Index index(V whole) { return _mm512_cvttps_epi32(whole); }
    // permutexvar uses the low four bits of each index, so one 64-byte aligned load covers all 16
    // entries.
    static KAVRI_FAST_GELU_INLINE V lookup(const float* table16, Index i) {
        return _mm512_permutexvar_ps(i, _mm512_load_ps(table16));
    }
    static KAVRI_FAST_GELU_INLINE Mask less(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    static KAVRI_FAST_GELU_INLINE Mask greater_equal(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
    // Lanes whose mask bit is set take if_set.
    static KAVRI_FAST_GELU_INLINE V select(Mask m, V if_set, V if_clear) { return _mm512_mask_blend_ps(m, if_clear, if_set); }
};

using L = Avx512Lanes;
#include "kernels/gelu_fast_lanes.inc"

}  // namespace avx512_path
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace

namespace detail {

void gelu_fast_generic(float* out, const float* in, std::size_t n) { generic_path::fast_gelu_loop(out, in, n); }

void gelu_with_slope_fast_generic(float* act, float* slope, const float* pre, std::size_t n) {
    generic_path::fast_gelu_slope_loop(act, slope, pre, n);
}

// The target attribute matches the namespace's, so the inlined loop compiles with AVX2 and FMA. It
// may run only where the processor has both, which gelu_fast_paths and gelu_fast_array check
// before choosing it.
__attribute__((target("avx2,fma"))) void gelu_fast_avx2(float* out, const float* in, std::size_t n) {
    avx2_path::fast_gelu_loop(out, in, n);
}

__attribute__((target("avx2,fma"))) void gelu_with_slope_fast_avx2(float* act, float* slope, const float* pre,
                                                                   std::size_t n) {
    avx2_path::fast_gelu_slope_loop(act, slope, pre, n);
}

// Likewise compiled for AVX-512, and it may run only where kernels::processor_has allows that set.
__attribute__((target("avx512f,avx512dq,avx2,fma"))) void gelu_fast_avx512(float* out, const float* in,
                                                                             std::size_t n) {
    avx512_path::fast_gelu_loop(out, in, n);
}

__attribute__((target("avx512f,avx512dq,avx2,fma"))) void gelu_with_slope_fast_avx512(float* act, float* slope,
                                                                                        const float* pre,
                                                                                        std::size_t n) {
    avx512_path::fast_gelu_slope_loop(act, slope, pre, n);
}

// Returns the 8 by 16 coefficient table itself.
const float (*gelu_fast_table())[16] { return kFastR; }

// The generic path is always first. AVX2 is added only when both AVX2 and FMA are present, and
// AVX-512 whenever kernels::processor_has allows it, so a test can compare each entry against the
// first.
std::vector<FastGeluPath> gelu_fast_paths() {
    std::vector<FastGeluPath> paths = {{"gelu_fast_generic", gelu_fast_generic, gelu_with_slope_fast_generic}};
    if (kernels::processor_has(kernels::Isa::Avx2) && detail::processor_has_fma()) {
        paths.push_back({"gelu_fast_avx2", gelu_fast_avx2, gelu_with_slope_fast_avx2});
    }
    if (kernels::processor_has(kernels::Isa::Avx512)) {
        paths.push_back({"gelu_fast_avx512", gelu_fast_avx512, gelu_with_slope_fast_avx512});
    }
    return paths;
}

}  // namespace detail

// The AVX2 path needs the fused multiply-add as well; without it, the generic loop.
void gelu_fast_array(float* out, const float* in, std::size_t n) {
    using detail::gelu_fast_generic;
    // When the processor lacks FMA, path_for_isa gets the generic loop in the AVX2 slot, so a
    // process whose set is AVX2 runs the generic loop; by Note [fast GELU] the bits are the same.
    kernels::path_for_isa(gelu_fast_generic, detail::processor_has_fma() ? detail::gelu_fast_avx2 : gelu_fast_generic,
                         detail::gelu_fast_avx512)(out, in, n);
}

void gelu_with_slope_fast_array(float* act, float* slope, const float* pre, std::size_t n) {
    using detail::gelu_with_slope_fast_generic;
    kernels::path_for_isa(gelu_with_slope_fast_generic,
                         detail::processor_has_fma() ? detail::gelu_with_slope_fast_avx2 : gelu_with_slope_fast_generic,
                         detail::gelu_with_slope_fast_avx512)(act, slope, pre, n);
}

}  // namespace kavri
