#pragma once

#include <cstddef>

#include "kernels/isa.h"

namespace kavri {

// The Adam update of a run of parameter elements.
//
// Note [Adam element update]
// Per element, in float, left to right, no fused multiply-add:
//   d = g (+ decay * w when decay != 0)
//   m = m * beta1 + (1 - beta1) * d
//   v = (1 - beta2) * d * d + beta2 * v
//   w = w - ((m / bc1) * lr) / (sqrt(v / bc2) + eps)
// Elements are independent, so vector code updates many at once with the same bits.
struct AdamScalars {
    float beta1, beta2, one_minus_beta1, one_minus_beta2;
    float bias_correction1, bias_correction2;  // 1 - beta^t
    float learning_rate, epsilon, weight_decay;
};

// w, m, v: [n] updated in place; g: [n].
void adam_update(float* w, float* m, float* v, const float* g, std::size_t n, const AdamScalars& s);
// The same on a given instruction-set path (tests); a path the processor lacks falls
// back to the generic loop.
void adam_update(kernels::Isa isa, float* w, float* m, float* v, const float* g, std::size_t n,
                 const AdamScalars& s);

}  // namespace kavri
