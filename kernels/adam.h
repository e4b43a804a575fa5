#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/isa.h"

namespace kavri {

// The Adam and AdamW update of a run of parameter elements.
//
// Note [Adam element update]
// Per element, in float, left to right, no fused multiply-add:
//   d = g (+ decay * w when Adam's coupled decay != 0)
//   p = w (* shrink when AdamW's group decays)
//   m = m * beta1 + (1 - beta1) * d
//   v = (1 - beta2) * d * d + beta2 * v
//   w = p - ((m / bc1) * lr) / (sqrt(v / bc2) + eps)
// Adam adds its L2 decay to the gradient. AdamW decouples it in the order
// torch.optim.AdamW uses: the weight is first shrunk, then the Adam step is applied to
// the shrunk weight; shrink = float(1 - double(lr) * double(decay)) is formed once per
// step and group, in double and rounded once. The moment part is the same for both, so
// AdamW without decay moves every weight by the same bits as Adam without decay.
// Elements are independent, so vector code updates many at once with the same bits.
struct AdamScalars {
    float beta1, beta2, one_minus_beta1, one_minus_beta2;
    float bias_correction1, bias_correction2;  // 1 - beta^t
    float learning_rate, epsilon;
    float weight_decay = 0.0f;  // Adam's, added to the gradient
    float shrink = 1.0f;        // AdamW's, 1 - lr * decay
    bool shrinks = false;       // AdamW's group decay != 0

    // The step's constants; the bias corrections in float, as 1 - beta^t.
    static AdamScalars for_step(std::uint64_t step, float beta1, float beta2, float learning_rate, float epsilon);
};

// w, m, v: [n] updated in place; g: [n].
void adam_update(float* w, float* m, float* v, const float* g, std::size_t n, const AdamScalars& s);
// The same on a given instruction-set path (tests); a path the processor lacks falls
// back to the generic loop.
void adam_update(kernels::Isa isa, float* w, float* m, float* v, const float* g, std::size_t n,
                 const AdamScalars& s);

}  // namespace kavri
