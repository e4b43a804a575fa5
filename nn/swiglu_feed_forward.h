#pragma once

#include <cstddef>
#include <cstdint>

#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/named_parameters.h"

namespace kavri {

// Seed of the SwiGLU block's weights (Note [seeded initialisation]).
constexpr std::uint32_t kSwiGLUInitSeed = 0x53574947u;  // "SWIG"

// The gated position-wise block of a transformer layer:
//   out = (silu(x W_gate + b_gate) ⊙ (x W_up + b_up)) W_down + b_down
// on every row of a [S, E] or [B, S, E] input (Note [swiglu summation order]). One fused
// forward and one backward node, which stores nothing and recomputes the hidden values
// from the captured input and parameters. Weights are stored input-major, like Linear.
class SwiGLUFeedForward {
public:
    SwiGLUFeedForward(std::size_t embed_dim, std::size_t hidden_dim, bool has_bias);

    // gate, up and down weights from one generator, in this order, uniform in
    // [-b, b] with b = sqrtf(6 / float(E + H)); biases 0.
    void reset_parameters();
    Tensor forward(const Tensor& input) const;

    const Tensor& gate_weight() const { return gate_weight_; }
    Tensor& gate_weight() { return gate_weight_; }
    const Tensor& gate_bias() const { return gate_bias_; }
    Tensor& gate_bias() { return gate_bias_; }
    const Tensor& up_weight() const { return up_weight_; }
    Tensor& up_weight() { return up_weight_; }
    const Tensor& up_bias() const { return up_bias_; }
    Tensor& up_bias() { return up_bias_; }
    const Tensor& down_weight() const { return down_weight_; }
    Tensor& down_weight() { return down_weight_; }
    const Tensor& down_bias() const { return down_bias_; }
    Tensor& down_bias() { return down_bias_; }
    std::size_t embed_dim() const { return embed_dim_; }
    std::size_t hidden_dim() const { return hidden_dim_; }
    bool has_bias() const { return has_bias_; }

    // "gate_weight", "up_weight", "down_weight", ("gate_bias", "up_bias", "down_bias"),
    // after `prefix` (Note [parameter names]): the weights first, then the biases.
    std::vector<NamedParameter> named_parameters(const std::string& prefix = "");
    static std::vector<ParameterShape> parameter_shapes(std::size_t embed_dim, std::size_t hidden_dim, bool has_bias,
                                                      const std::string& prefix = "");

private:
    template <typename Visit>
    static void parameter_table(std::size_t embed_dim, std::size_t hidden_dim, bool has_bias, Visit&& visit) {
        visit("gate_weight", Shape{embed_dim, hidden_dim}, &SwiGLUFeedForward::gate_weight_);
        visit("up_weight", Shape{embed_dim, hidden_dim}, &SwiGLUFeedForward::up_weight_);
        visit("down_weight", Shape{hidden_dim, embed_dim}, &SwiGLUFeedForward::down_weight_);
        if (has_bias) {
            visit("gate_bias", Shape{hidden_dim}, &SwiGLUFeedForward::gate_bias_);
            visit("up_bias", Shape{hidden_dim}, &SwiGLUFeedForward::up_bias_);
            visit("down_bias", Shape{embed_dim}, &SwiGLUFeedForward::down_bias_);
        }
    }

    std::size_t embed_dim_;
    std::size_t hidden_dim_;
    bool has_bias_;
    Tensor gate_weight_;  // [E, H]
    Tensor gate_bias_;    // [H] when has_bias
    Tensor up_weight_;    // [E, H]
    Tensor up_bias_;      // [H] when has_bias
    Tensor down_weight_;  // [H, E]
    Tensor down_bias_;    // [E] when has_bias
};

}  // namespace kavri
