#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "autograd/autograd.h"
#include "core/tensor.h"
#include "nn/kv_cache.h"
#include "nn/named_parameters.h"

namespace kavri {

// Opt-in attention variants; the defaults are the plain attention.
struct AttentionOptions {
    bool rotary = false;            // rotate queries and keys by position (RotaryEmbedding)
    float rotary_base = 10000.0f;
    float dropout = 0.0f;           // on the attention weights, in training mode only
    std::uint64_t dropout_seed = 0;
};

// Multi-head scaled dot-product self-attention with four square projections
// (weights stored [input feature, output feature], y = x.W + b) and an optional
// causal mask. One fused forward; one backward node that recomputes everything from
// the captured input and parameters, once per backward pass (Note [backward pass cache]).
class MultiHeadAttention {
public:
    MultiHeadAttention(std::size_t embed_dim, std::size_t num_heads, bool use_bias, bool causal);

    void reset_parameters();

    const Tensor& q_weight() const { return q_weight_; }
    Tensor& q_weight() { return q_weight_; }
    const Tensor& k_weight() const { return k_weight_; }
    Tensor& k_weight() { return k_weight_; }
    const Tensor& v_weight() const { return v_weight_; }
    Tensor& v_weight() { return v_weight_; }
    const Tensor& out_weight() const { return out_weight_; }
    Tensor& out_weight() { return out_weight_; }
    const Tensor& q_bias() const { return q_bias_; }
    Tensor& q_bias() { return q_bias_; }
    const Tensor& k_bias() const { return k_bias_; }
    Tensor& k_bias() { return k_bias_; }
    const Tensor& v_bias() const { return v_bias_; }
    Tensor& v_bias() { return v_bias_; }
    const Tensor& out_bias() const { return out_bias_; }
    Tensor& out_bias() { return out_bias_; }

    std::size_t embed_dim() const { return embed_dim_; }
    std::size_t num_heads() const { return num_heads_; }
    std::size_t head_dim() const { return head_dim_; }
    bool has_bias() const { return has_bias_; }
    bool is_causal() const { return causal_; }
    void set_causal(bool causal) { causal_ = causal; }

    void set_options(const AttentionOptions& options);
    const AttentionOptions& options() const { return options_; }
    // Attention-weight dropout runs only in training mode.
    void train(bool enabled) { training_ = enabled; }
    bool is_training() const { return training_; }
    std::uint64_t dropout_call_count() const { return dropout_calls_; }
    void set_dropout_call_count(std::uint64_t calls) { dropout_calls_ = calls; }

    // input: [S, E] or [B, S, E], Float32, CPU. Returns the input's shape.
    Tensor forward(const Tensor& input) const;
    // input: the next S positions, [S, E] or [B, S, E]; appends their keys and values
    // to `cache` and attends over everything cached. Records no autograd node.
    Tensor forward_cached(const Tensor& input, KVCache& cache) const;

    // "q_weight", "k_weight", "v_weight", "out_weight", ("q_bias", "k_bias", "v_bias",
    // "out_bias"), after `prefix` (Note [parameter names]): the weights first, then the biases.
    std::vector<NamedParameter> named_parameters(const std::string& prefix = "");
    static std::vector<ParameterShape> parameter_shapes(std::size_t embed_dim, bool has_bias,
                                                      const std::string& prefix = "");

private:
    template <typename Visit>
    static void parameter_table(std::size_t embed_dim, bool has_bias, Visit&& visit) {
        const Shape square{embed_dim, embed_dim};
        visit("q_weight", square, &MultiHeadAttention::q_weight_);
        visit("k_weight", square, &MultiHeadAttention::k_weight_);
        visit("v_weight", square, &MultiHeadAttention::v_weight_);
        visit("out_weight", square, &MultiHeadAttention::out_weight_);
        if (has_bias) {
            const Shape row{embed_dim};
            visit("q_bias", row, &MultiHeadAttention::q_bias_);
            visit("k_bias", row, &MultiHeadAttention::k_bias_);
            visit("v_bias", row, &MultiHeadAttention::v_bias_);
            visit("out_bias", row, &MultiHeadAttention::out_bias_);
        }
    }


    std::size_t embed_dim_;
    std::size_t num_heads_;
    std::size_t head_dim_ = 0;
    bool has_bias_;
    bool causal_;
    AttentionOptions options_;
    bool training_ = true;
    std::uint64_t dropout_calls_ = 0;
    Tensor q_weight_;
    Tensor k_weight_;
    Tensor v_weight_;
    Tensor out_weight_;
    Tensor q_bias_;
    Tensor k_bias_;
    Tensor v_bias_;
    Tensor out_bias_;
};

// The attention backward node: inputs are the nine tensors in argument order (the bias
// slots hold empty tensors without bias); nothing from the forward is saved. Within one
// backward pass its runs share the recomputed forward values (Note [backward pass cache]).
std::shared_ptr<AutogradNode> make_mha_node(const Tensor& input, const Tensor& q_weight, const Tensor& k_weight,
                                            const Tensor& v_weight, const Tensor& out_weight, const Tensor& q_bias,
                                            const Tensor& k_bias, const Tensor& v_bias, const Tensor& out_bias,
                                            std::size_t num_heads, bool has_bias, bool causal);

}  // namespace kavri
