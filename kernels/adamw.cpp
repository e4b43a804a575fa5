/*
 * Applies the AdamW step in place to the weights, first moments and second moments of n elements,
 * from their gradients. Each element goes through the same float operations, either one at a time
 * in adamw_element or sixteen at a time in the AVX-512 loop. The AVX-512 loop hands its leftover
 * elements to adamw_element. adamw_update picks the path, and both paths give the same bits.
 */
#include "kernels/adamw.h"

#include <immintrin.h>

#include <cmath>

namespace kavri {

// See Note [AdamW element update].

namespace {

// p is read from the old weight, before m and v change. Without decay, p stays the weight itself
// and is never multiplied.
inline void adamw_element(float& w, float& m, float& v, float g, const AdamWScalars& s) {
    float p = w;
    if (s.decays) p = p * s.shrink;
    m = m * s.beta1 + s.one_minus_beta1 * g;
    // The multiplication order matches the vector path's, which keeps the two paths bit-identical.
    v = s.one_minus_beta2 * g * g + s.beta2 * v;  // ((1 - beta2) * g) * g
    const float v_hat = v / s.bias_correction2;
    const float u = (m / s.bias_correction1) * s.learning_rate;
    w = p - u / (::sqrtf(v_hat) + s.epsilon);  // epsilon outside the root
}

void adamw_generic(float* w, float* m, float* v, const float* g, std::size_t n, const AdamWScalars& s) {
    for (std::size_t i = 0; i < n; ++i) adamw_element(w[i], m[i], v[i], g[i], s);
}

// GCC 12's square-root intrinsic starts from an "undefined" register it then reports as
// maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// 16 elements per step; each instruction is the scalar operation of the same line above
// (square root and division are correctly rounded in both).
__attribute__((target("avx512f,avx512dq,avx2"))) void adamw_avx512(float* w, float* m, float* v, const float* g,
                                                                std::size_t n, const AdamWScalars& s) {
    const __m512 beta1 = _mm512_set1_ps(s.beta1);
    const __m512 beta2 = _mm512_set1_ps(s.beta2);
    const __m512 omb1 = _mm512_set1_ps(s.one_minus_beta1);
    const __m512 omb2 = _mm512_set1_ps(s.one_minus_beta2);
    const __m512 bc1 = _mm512_set1_ps(s.bias_correction1);
    const __m512 bc2 = _mm512_set1_ps(s.bias_correction2);
    const __m512 lr = _mm512_set1_ps(s.learning_rate);
    const __m512 eps = _mm512_set1_ps(s.epsilon);
    const __m512 shrink = _mm512_set1_ps(s.shrink);
    std::size_t i = 0;
    // Whole vectors only: for n = 35, two steps cover elements 0 to 31, and the tail loop does 32
    // to 34.
    for (; i + 16 <= n; i += 16) {
        __m512 p = _mm512_loadu_ps(w + i);
        if (s.decays) p = _mm512_mul_ps(p, shrink);
        const __m512 gi = _mm512_loadu_ps(g + i);
        const __m512 mi = _mm512_add_ps(_mm512_mul_ps(_mm512_loadu_ps(m + i), beta1), _mm512_mul_ps(omb1, gi));
        const __m512 vi = _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(omb2, gi), gi),
                                        _mm512_mul_ps(beta2, _mm512_loadu_ps(v + i)));
        // m and v are stored first; the weight update then reads the register copies, as the
        // scalar form reads its updated references.
        _mm512_storeu_ps(m + i, mi);
        _mm512_storeu_ps(v + i, vi);
        const __m512 v_hat = _mm512_div_ps(vi, bc2);
        const __m512 u = _mm512_mul_ps(_mm512_div_ps(mi, bc1), lr);
        _mm512_storeu_ps(w + i, _mm512_sub_ps(p, _mm512_div_ps(u, _mm512_add_ps(_mm512_sqrt_ps(v_hat), eps))));
    }
    for (; i < n; ++i) adamw_element(w[i], m[i], v[i], g[i], s);
}

#pragma GCC diagnostic pop

}  // namespace

void adamw_update(kernels::Isa isa, float* w, float* m, float* v, const float* g, std::size_t n,
                  const AdamWScalars& s) {
    // Only an explicit Avx512 request on a processor that has it takes the vector loop. Every
    // other value, Avx2 included, runs the generic loop.
    if (isa == kernels::Isa::Avx512 && kernels::processor_has(kernels::Isa::Avx512)) {
        adamw_avx512(w, m, v, g, n, s);
    } else {
        adamw_generic(w, m, v, g, n, s);
    }
}

void adamw_update(float* w, float* m, float* v, const float* g, std::size_t n, const AdamWScalars& s) {
    adamw_update(kernels::preferred_isa(), w, m, v, g, n, s);
}

}  // namespace kavri
