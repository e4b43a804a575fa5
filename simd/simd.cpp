#include "simd/simd.h"

#include "simd/isa.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KAVRI_SIMD_X86 1
#endif

namespace kavri::simd {

// Note [row kernel arithmetic]
// Every path computes each element as round(round(alpha * src[i]) + dst[i]): one
// multiply and one add per element, never a fused multiply-add (which would skip the
// first rounding). The paths differ only in how many independent elements one step
// handles, so they give identical bits. The vector paths are compiled for their own
// instruction set through target attributes; the rest of the build stays portable.
// FMA is never enabled in those attributes, and the build uses -ffp-contract=off.

void accumulate_row_scalar(float* dst, const float* src, float alpha, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = dst[i] + alpha * src[i];
}

#ifdef KAVRI_SIMD_X86

namespace {

// Two floats through the low half of an SSE register (movq, no alignment needed).
__attribute__((target("sse2"))) inline void step2(float* dst, const float* src, __m128 a) {
    const __m128 s = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i_u*>(src)));
    const __m128 d = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i_u*>(dst)));
    const __m128 r = _mm_add_ps(d, _mm_mul_ps(a, s));
    _mm_storel_epi64(reinterpret_cast<__m128i_u*>(dst), _mm_castps_si128(r));
}

__attribute__((target("sse2"))) inline void step4(float* dst, const float* src, __m128 a) {
    _mm_storeu_ps(dst, _mm_add_ps(_mm_loadu_ps(dst), _mm_mul_ps(a, _mm_loadu_ps(src))));
}

}  // namespace

__attribute__((target("sse2"))) void accumulate_row_sse2(float* dst, const float* src, float alpha,
                                                          std::size_t n) {
    const __m128 a = _mm_set1_ps(alpha);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) step4(dst + i, src + i, a);
    if (i + 2 <= n) {
        step2(dst + i, src + i, a);
        i += 2;
    }
    if (i < n) dst[i] = dst[i] + alpha * src[i];
}

__attribute__((target("avx2"))) void accumulate_row_avx2(float* dst, const float* src, float alpha,
                                                          std::size_t n) {
    const __m256 a8 = _mm256_set1_ps(alpha);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 r = _mm256_add_ps(_mm256_loadu_ps(dst + i), _mm256_mul_ps(a8, _mm256_loadu_ps(src + i)));
        _mm256_storeu_ps(dst + i, r);
    }
    const __m128 a4 = _mm256_castps256_ps128(a8);
    if (i + 4 <= n) {
        _mm_storeu_ps(dst + i, _mm_add_ps(_mm_loadu_ps(dst + i), _mm_mul_ps(a4, _mm_loadu_ps(src + i))));
        i += 4;
    }
    if (i + 2 <= n) {
        const __m128 s = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i_u*>(src + i)));
        const __m128 d = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i_u*>(dst + i)));
        _mm_storel_epi64(reinterpret_cast<__m128i_u*>(dst + i), _mm_castps_si128(_mm_add_ps(d, _mm_mul_ps(a4, s))));
        i += 2;
    }
    if (i < n) dst[i] = dst[i] + alpha * src[i];
}

#else  // not x86: the vector paths fall back to the scalar loop and are never chosen.

void accumulate_row_sse2(float* dst, const float* src, float alpha, std::size_t n) {
    accumulate_row_scalar(dst, src, alpha, n);
}
void accumulate_row_avx2(float* dst, const float* src, float alpha, std::size_t n) {
    accumulate_row_scalar(dst, src, alpha, n);
}

#endif

bool processor_supports(Backend candidate) {
    switch (candidate) {
        case Backend::Scalar:
            return true;
#ifdef KAVRI_SIMD_X86
        case Backend::SSE2:
            return isa_enabled(Isa::Sse2);
        case Backend::AVX2:
            return isa_enabled(Isa::Avx2);
#endif
        default:
            return false;
    }
}

Backend backend() {
    // The engine's one instruction-set choice (Note [instruction-set choice] in isa.h),
    // itself fixed at its first query: AVX2 from the AVX2 set on, then SSE2, then Scalar.
    switch (active_isa()) {
        case Isa::Avx512:
        case Isa::Avx2:
            return Backend::AVX2;
        case Isa::Sse2:
            return Backend::SSE2;
        default:
            return Backend::Scalar;
    }
}

const char* backend_name() {
    switch (backend()) {
        case Backend::NEON:
            return "NEON";
        case Backend::SSE2:
            return "SSE2";
        case Backend::AVX2:
            return "AVX2";
        default:
            return "Scalar";
    }
}

RowKernel row_kernel() {
    switch (backend()) {
        case Backend::AVX2:
            return &accumulate_row_avx2;
        case Backend::SSE2:
            return &accumulate_row_sse2;
        default:
            return &accumulate_row_scalar;
    }
}

void accumulate_row(float* dst, const float* src, float alpha, std::size_t n) {
    if (n == 0) return;
    row_kernel()(dst, src, alpha, n);
}

}  // namespace kavri::simd
