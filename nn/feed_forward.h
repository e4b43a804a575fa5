#pragma once

#include <cstddef>

#include "core/tensor.h"

namespace kavri {

// Position-wise transformer block y = GELU(x·W1 + b1)·W2 + b2 over [S, E] or [B, S, E]
// inputs, with the exact (erf) GELU. Projections accumulate in double and round once;
// the backward node stores nothing and recomputes the hidden pre-activations.
class FeedForward {
public:
    FeedForward(std::size_t embed_dim, std::size_t hidden_dim, bool has_bias);

    void reset_parameters();
    Tensor forward(const Tensor& input) const;

    const Tensor& input_weight() const { return input_weight_; }
    Tensor& input_weight() { return input_weight_; }
    const Tensor& input_bias() const { return input_bias_; }
    Tensor& input_bias() { return input_bias_; }
    const Tensor& output_weight() const { return output_weight_; }
    Tensor& output_weight() { return output_weight_; }
    const Tensor& output_bias() const { return output_bias_; }
    Tensor& output_bias() { return output_bias_; }
    std::size_t embed_dim() const { return embed_dim_; }
    std::size_t hidden_dim() const { return hidden_dim_; }
    bool has_bias() const { return has_bias_; }

private:
    std::size_t embed_dim_;
    std::size_t hidden_dim_;
    bool has_bias_;
    Tensor input_weight_;   // [E, H]
    Tensor input_bias_;     // [H] when has_bias_, otherwise a default tensor
    Tensor output_weight_;  // [H, E]
    Tensor output_bias_;    // [E] when has_bias_, otherwise a default tensor
};

// gelu(v) = float((v * 0.5) * (erf(v / sqrt 2) + 1)), in double.
float gelu(float value);
// gelu'(v) = float(Phi(v) + v * phi(v)) = float(0.5 * (erf(v / sqrt 2) + 1) + (exp(-0.5 v^2) / sqrt(2 pi)) * v), in double.
float gelu_derivative(float value);

}  // namespace kavri
