#pragma once

#include <cstddef>

namespace kavri {

// The gated feed-forward block out = (silu(x W1 + b1) ⊙ (x W3 + b3)) W2 + b2, forward and
// backward (W1 the gate, W3 the up and W2 the down projection).
//
// Note [swiglu summation order]
// The three projections are double-summed (Note [dense summation order]): each output
// element is float(double(b) + the sum over k, in increasing k, of exact double
// products). The hidden value h = float(silu(a) * double(u)) with silu(a) = a / (1 +
// exp(-a)), all in double from the float gate a and up u, rounded once. In the backward
// every gradient is summed in float in increasing index order, as in the GELU block: the
// bias and weight gradients over rows; the hidden gradient dh over the output columns;
// the input gradient over the gate columns and then on over the up columns, one sum
// through [W1 | W3]. The two pre-activation gradients are rounded once from double:
//   da = float(double(dh) * double(u) * silu'(a)),  du = float(double(dh) * silu(a)),
// silu'(a) = sigma * (1 + a * (1 - sigma)), sigma = 1 / (1 + exp(-a)).

// silu(a) in double, as the forward uses it.
double swiglu_silu(float a);
// silu'(a) in double.
double swiglu_silu_derivative(float a);

// The gate and up projections run as one product over the weights side by side:
// w13: [E, 2H], row k holding W1's row k then W3's row k; b13: [2H], b1 then b3. Each
// output column is its own sum, so the joint product gives each projection's bits.
// w13: [E, 2H]; w1, w3: [E, H]; b13: [2H] or null; b1, b3: [H] or null (then b13 unused).
void swiglu_join_weights(float* w13, const float* w1, const float* w3, std::size_t embed, std::size_t hidden_dim);
void swiglu_join_biases(float* b13, const float* b1, const float* b3, std::size_t hidden_dim);

// gate_up: [rows, 2H], row r the gate's H pre-activations then the up's; hidden: [rows, H];
// input: [rows, E]; w13: [E, 2H], b13: [2H] or null as above. Overwrites gate_up and
// hidden with h = float(silu(gate) * up).
void swiglu_hidden_kernel(float* gate_up, float* hidden, const float* input, const float* w13, const float* b13,
                          std::size_t rows, std::size_t embed, std::size_t hidden_dim);

// out: [rows, E]; input: [rows, E]; w1, w3: [E, H]; b1, b3: [H] or null; w2: [H, E]; b2: [E] or null.
void swiglu_forward_kernel(float* out, const float* input, const float* w1, const float* b1, const float* w3,
                           const float* b3, const float* w2, const float* b2, std::size_t rows, std::size_t embed,
                           std::size_t hidden_dim);

// Gradients of one backward call, each overwritten; every gradient pointer may be null.
// dinput: [rows, E]; dw1, dw3: [E, H]; db1, db3: [H]; dw2: [H, E]; db2: [E];
// input: [rows, E]; grad: [rows, E]; gate_up: [rows, 2H] and hidden: [rows, H] from
// swiglu_hidden_kernel; w2_t: [E, H] (W2 transposed); w13_t: [2H, E] (W1 transposed over W3
// transposed).
void swiglu_backward_kernel(float* dinput, float* dw1, float* db1, float* dw3, float* db3, float* dw2, float* db2,
                            const float* input, const float* grad, const float* gate_up, const float* hidden,
                            const float* w2_t, const float* w13_t, std::size_t rows, std::size_t embed,
                            std::size_t hidden_dim);

}  // namespace kavri
