#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/feed_forward.h"
#include "nn/kv_cache.h"
#include "nn/layer_norm.h"
#include "nn/multi_head_attention.h"
#include "nn/named_parameters.h"

namespace kavri {

// One post-norm decoder block: n = LN1(x + Attn(x)), y = LN2(n + FF(n)), with causal
// self-attention. The feed-forward residual comes from the normalised n, not from x.
class TransformerDecoderLayer {
public:
    TransformerDecoderLayer(std::size_t embed_dim, std::size_t num_heads, std::size_t hidden_dim, bool use_bias);

    const MultiHeadAttention& self_attention() const { return self_attention_; }
    MultiHeadAttention& self_attention() { return self_attention_; }
    const FeedForward& feed_forward() const { return feed_forward_; }
    FeedForward& feed_forward() { return feed_forward_; }
    const LayerNorm& norm1() const { return norm1_; }
    LayerNorm& norm1() { return norm1_; }
    const LayerNorm& norm2() const { return norm2_; }
    LayerNorm& norm2() { return norm2_; }

    std::size_t embed_dim() const { return embed_dim_; }
    std::size_t num_heads() const { return num_heads_; }
    std::size_t hidden_dim() const { return hidden_dim_; }
    bool has_bias() const { return has_bias_; }
    bool is_causal() const { return self_attention_.is_causal(); }

    // input: [S, E] or [B, S, E], Float32, CPU. Returns the input's shape.
    Tensor forward(const Tensor& input) const;
    // The same block with the attention step reading and extending `cache`.
    Tensor forward_cached(const Tensor& input, KVCache& cache) const;

    // Attention weights, attention biases (with bias), feed-forward weights,
    // feed-forward biases (with bias), norm1 weight and bias, norm2 weight and bias.
    // Valid while the layer lives and is not moved.
    std::vector<Tensor*> parameters();
    // The same tensors in the same order, named "attention.*", "feed_forward.*", "norm1.*"
    // and "norm2.*" after `prefix` (Note [parameter names]).
    std::vector<NamedParameter> named_parameters(const std::string& prefix = "");
    static std::vector<ParameterShape> parameter_shapes(std::size_t embed_dim, std::size_t hidden_dim, bool use_bias,
                                                      const std::string& prefix = "");

private:
    void check_input(const Tensor& input, const char* op) const;

    std::size_t embed_dim_;
    std::size_t num_heads_;
    std::size_t hidden_dim_;
    bool has_bias_;
    MultiHeadAttention self_attention_;
    FeedForward feed_forward_;
    LayerNorm norm1_;
    LayerNorm norm2_;
};

}  // namespace kavri
