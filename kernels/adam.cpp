/*
 * Implements the Adam parameter update over flat float arrays. It updates each weight together
 * with its first moment m and second moment v from its gradient g. for_step folds the per-step
 * constants into AdamScalars. adam_update then runs either a scalar loop or a 16-wide AVX-512
 * loop, which performs the same operations in the same order, with the scalar routine handling the
 * leftover tail elements.
 */
#include "kernels/adam.h"

#include <immintrin.h>

#include <cmath>

namespace kavri {

// See Note [Adam element update].

AdamScalars AdamScalars::for_step(std::uint64_t step, float beta1, float beta2, float learning_rate, float epsilon) {
    // The step count goes through float for powf; for example, beta1 0.9 at step 1 gives a first
    // bias correction of 0.1, and the correction approaches 1 as the step grows.
    const float t = static_cast<float>(step);
    // Value-initialisation leaves weight_decay and shrink at zero and shrinks false, so for_step
    // alone produces an update without decay or shrinking.
    AdamScalars s{};
    s.beta1 = beta1;
    s.beta2 = beta2;
    s.one_minus_beta1 = 1.0f - beta1;
    s.one_minus_beta2 = 1.0f - beta2;
    s.bias_correction1 = 1.0f - ::powf(beta1, t);
    s.bias_correction2 = 1.0f - ::powf(beta2, t);
    s.learning_rate = learning_rate;
    s.epsilon = epsilon;
    return s;
}

namespace {

inline void adam_element(float& w, float& m, float& v, float g, const AdamScalars& s) {
    float d = g;
    // Decay added to the gradient feeds both moments; shrink scales only the weight the update is
    // subtracted from.
    if (s.weight_decay != 0.0f) d = d + s.weight_decay * w;
    float p = w;
    if (s.shrinks) p = p * s.shrink;
    m = m * s.beta1 + s.one_minus_beta1 * d;
    // The moments are updated in place and then read back for the new weight, so m and v must be
    // writable and must not alias w.
    v = s.one_minus_beta2 * d * d + s.beta2 * v;  // ((1 - beta2) * d) * d
    const float v_hat = v / s.bias_correction2;
    const float u = (m / s.bias_correction1) * s.learning_rate;
    w = p - u / (::sqrtf(v_hat) + s.epsilon);  // epsilon outside the root
}

void adam_generic(float* w, float* m, float* v, const float* g, std::size_t n, const AdamScalars& s) {
    for (std::size_t i = 0; i < n; ++i) adam_element(w[i], m[i], v[i], g[i], s);
}

// GCC 12's square-root intrinsic starts from an "undefined" register it then reports as
// maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// 16 elements per step; each instruction is the scalar operation of the same line above
// (square root and division are correctly rounded in both).
__attribute__((target("avx512f,avx512dq,avx2"))) void adam_avx512(float* w, float* m, float* v, const float* g,
                                                               std::size_t n, const AdamScalars& s) {
    const __m512 beta1 = _mm512_set1_ps(s.beta1);
    const __m512 beta2 = _mm512_set1_ps(s.beta2);
    const __m512 omb1 = _mm512_set1_ps(s.one_minus_beta1);
    const __m512 omb2 = _mm512_set1_ps(s.one_minus_beta2);
    const __m512 bc1 = _mm512_set1_ps(s.bias_correction1);
    const __m512 bc2 = _mm512_set1_ps(s.bias_correction2);
    const __m512 lr = _mm512_set1_ps(s.learning_rate);
    const __m512 eps = _mm512_set1_ps(s.epsilon);
    const __m512 decay = _mm512_set1_ps(s.weight_decay);
    const __m512 shrink = _mm512_set1_ps(s.shrink);
    const bool decays = s.weight_decay != 0.0f;
    std::size_t i = 0;
    // Full 16-element groups only; the remainder falls through to the scalar loop below.
    for (; i + 16 <= n; i += 16) {
        const __m512 wi = _mm512_loadu_ps(w + i);
        __m512 d = _mm512_loadu_ps(g + i);
        if (decays) d = _mm512_add_ps(d, _mm512_mul_ps(decay, wi));
        // The decay and shrink choices are the same for every lane, so they are made per call
        // rather than masked.
        const __m512 p = s.shrinks ? _mm512_mul_ps(wi, shrink) : wi;
        const __m512 mi = _mm512_add_ps(_mm512_mul_ps(_mm512_loadu_ps(m + i), beta1), _mm512_mul_ps(omb1, d));
        const __m512 vi = _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(omb2, d), d),
                                        _mm512_mul_ps(beta2, _mm512_loadu_ps(v + i)));
        // m and v are stored before the weight is computed, matching the scalar order of writes.
        _mm512_storeu_ps(m + i, mi);
        _mm512_storeu_ps(v + i, vi);
        const __m512 v_hat = _mm512_div_ps(vi, bc2);
        const __m512 u = _mm512_mul_ps(_mm512_div_ps(mi, bc1), lr);
        _mm512_storeu_ps(w + i, _mm512_sub_ps(p, _mm512_div_ps(u, _mm512_add_ps(_mm512_sqrt_ps(v_hat), eps))));
    }
    // Up to 15 leftover elements use the scalar routine, so results do not depend on where the
    // vector loop stops.
    for (; i < n; ++i) adam_element(w[i], m[i], v[i], g[i], s);
}

#pragma GCC diagnostic pop

}  // namespace

void adam_update(kernels::Isa isa, float* w, float* m, float* v, const float* g, std::size_t n,
                 const AdamScalars& s) {
    // Requesting AVX-512 on a processor without it falls back to the scalar loop instead of
    // executing unsupported instructions.
    if (isa == kernels::Isa::Avx512 && kernels::processor_has(kernels::Isa::Avx512)) {
        adam_avx512(w, m, v, g, n, s);
    } else {
        adam_generic(w, m, v, g, n, s);
    }
}

void adam_update(float* w, float* m, float* v, const float* g, std::size_t n, const AdamScalars& s) {
    // Chooses the instruction set through preferred_isa, then dispatches through the overload
    // above.
    adam_update(kernels::preferred_isa(), w, m, v, g, n, s);
}

}  // namespace kavri
