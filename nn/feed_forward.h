#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/named_parameters.h"

namespace kavri {

// Position-wise transformer block y = GELU(x·W1 + b1)·W2 + b2 over [S, E] or [B, S, E]
// inputs, with the exact (erf) GELU. Projections accumulate in double and round once;
// the backward node keeps nothing from the forward and recomputes the hidden
// pre-activations, once per backward pass (Note [backward pass cache]).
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

    // "input_weight", "output_weight", ("input_bias", "output_bias"), after `prefix`
    // (Note [parameter names]): the weights first, then the biases.
    std::vector<NamedParameter> named_parameters(const std::string& prefix = "");
    static std::vector<ParameterShape> parameter_shapes(std::size_t embed_dim, std::size_t hidden_dim, bool has_bias,
                                                      const std::string& prefix = "");

private:
    template <typename Visit>
    static void parameter_table(std::size_t embed_dim, std::size_t hidden_dim, bool has_bias, Visit&& visit) {
        visit("input_weight", Shape{embed_dim, hidden_dim}, &FeedForward::input_weight_);
        visit("output_weight", Shape{hidden_dim, embed_dim}, &FeedForward::output_weight_);
        if (has_bias) {
            visit("input_bias", Shape{hidden_dim}, &FeedForward::input_bias_);
            visit("output_bias", Shape{embed_dim}, &FeedForward::output_bias_);
        }
    }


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
