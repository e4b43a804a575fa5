#pragma once

#include <cstddef>

#include "kernels/isa.h"

namespace kavri {

// The AdamW update of a run of parameter elements.
//
// Note [AdamW element update]
// The weight decay is decoupled from the moments, in the order torch.optim.AdamW uses:
// the weight is first shrunk, then the Adam step is applied to the shrunk weight.
// Per element, in float, left to right, no fused multiply-add:
//   w = w * shrink                      (only when the group's decay is not 0)
//   m = m * beta1 + (1 - beta1) * g
//   v = (1 - beta2) * g * g + beta2 * v
//   w = w - ((m / bc1) * lr) / (sqrt(v / bc2) + eps)
// shrink = float(1 - double(lr) * double(decay)) is formed once per step and group, in
// double and rounded once. The moment part is Adam's exactly (Note [Adam element
// update]), so AdamW without decay moves every weight by the same bits as Adam without
// decay. Elements are independent, so vector code updates many at once with the same bits.
struct AdamWScalars {
    float beta1, beta2, one_minus_beta1, one_minus_beta2;
    float bias_correction1, bias_correction2;  // 1 - beta^t
    float learning_rate, epsilon;
    float shrink;  // 1 - lr * decay
    bool decays;   // decay != 0
};

// w, m, v: [n] updated in place; g: [n].
void adamw_update(float* w, float* m, float* v, const float* g, std::size_t n, const AdamWScalars& s);
// The same on a given instruction-set path (tests); a path the processor lacks falls
// back to the generic loop.
void adamw_update(kernels::Isa isa, float* w, float* m, float* v, const float* g, std::size_t n,
                  const AdamWScalars& s);

}  // namespace kavri
