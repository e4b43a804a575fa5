#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/dropout.h"
#include "nn/feed_forward.h"
#include "nn/kv_cache.h"
#include "nn/layer_norm.h"
#include "nn/multi_head_attention.h"
#include "nn/named_parameters.h"
#include "nn/rms_norm.h"
#include "nn/swiglu_feed_forward.h"

namespace kavri {

// Where a block normalises: after each residual sum (post) or at the entry of each
// branch, the residual stream itself left unnormalised (pre; the model then adds one
// final norm before its head).
enum class NormPlacement : std::uint8_t { Post = 0, Pre = 1 };
enum class NormKind : std::uint8_t { LayerNorm = 0, RMSNorm = 1 };
enum class FeedForwardKind : std::uint8_t { GELU = 0, SwiGLU = 1 };

// The variant of one decoder block; the defaults are the post-norm LayerNorm/GELU block
// without dropout.
struct DecoderLayerOptions {
    NormPlacement norm_placement = NormPlacement::Post;
    NormKind norm = NormKind::LayerNorm;
    FeedForwardKind feed_forward = FeedForwardKind::GELU;
    bool rotary = false;             // rotary positions inside attention
    float dropout = 0.0f;            // on the output of each residual branch, training only
    float attention_dropout = 0.0f;  // on the attention weights, training only
    std::uint64_t dropout_seed = 0;  // the block's sites use dropout_site_seed(dropout_seed, 0, 1, 2)
};

// One decoder block with causal self-attention. The defined block is post-norm:
// n = LN1(x + Attn(x)), y = LN2(n + FF(n)); the feed-forward residual comes from the
// normalised n, not from x. The pre-norm block is h = x + Attn(N1(x)), y = h + FF(N2(h)).
// With dropout, each branch's output passes a Dropout (training mode only) before its
// residual sum.
class TransformerDecoderLayer {
public:
    TransformerDecoderLayer(std::size_t embed_dim, std::size_t num_heads, std::size_t hidden_dim, bool use_bias,
                            const DecoderLayerOptions& options = DecoderLayerOptions());

    const MultiHeadAttention& self_attention() const { return self_attention_; }
    MultiHeadAttention& self_attention() { return self_attention_; }
    // The GELU block and the LayerNorms; a std::runtime_error for a block of the other kind.
    const FeedForward& feed_forward() const;
    FeedForward& feed_forward();
    const LayerNorm& norm1() const;
    LayerNorm& norm1();
    const LayerNorm& norm2() const;
    LayerNorm& norm2();
    // The SwiGLU block and the RMSNorms; a std::runtime_error for a block of the other kind.
    const SwiGLUFeedForward& swiglu_feed_forward() const;
    SwiGLUFeedForward& swiglu_feed_forward();
    const RMSNorm& rms_norm1() const;
    RMSNorm& rms_norm1();
    const RMSNorm& rms_norm2() const;
    RMSNorm& rms_norm2();

    std::size_t embed_dim() const { return embed_dim_; }
    std::size_t num_heads() const { return num_heads_; }
    std::size_t hidden_dim() const { return hidden_dim_; }
    bool has_bias() const { return has_bias_; }
    bool is_causal() const { return self_attention_.is_causal(); }
    const DecoderLayerOptions& options() const { return options_; }

    // Training mode (the default) lets the dropouts drop; evaluation mode passes values through.
    void train(bool enabled);
    bool is_training() const { return training_; }
    // The dropout sites' call counters: attention branch, feed-forward branch, attention weights.
    std::vector<std::uint64_t> dropout_call_counts() const;
    void set_dropout_call_counts(const std::vector<std::uint64_t>& counts);
    // Moves every counter as `forwards` calls of forward() would.
    void advance_dropout_calls(std::uint64_t forwards);

    // input: [S, E] or [B, S, E], Float32, CPU. Returns the input's shape.
    Tensor forward(const Tensor& input) const;
    // The same block with the attention step reading and extending `cache`; never drops.
    Tensor forward_cached(const Tensor& input, KVCache& cache) const;

    // Attention weights, attention biases (with bias), feed-forward weights,
    // feed-forward biases (with bias), norm1 weight and bias, norm2 weight and bias (an
    // RMSNorm has only its weight). Valid while the layer lives and is not moved.
    std::vector<Tensor*> parameters();
    // The same tensors in the same order, named "attention.*", "feed_forward.*", "norm1.*"
    // and "norm2.*" after `prefix` (Note [parameter names]).
    std::vector<NamedParameter> named_parameters(const std::string& prefix = "");
    static std::vector<ParameterShape> parameter_shapes(std::size_t embed_dim, std::size_t hidden_dim, bool use_bias,
                                                      const std::string& prefix = "",
                                                      const DecoderLayerOptions& options = DecoderLayerOptions());

private:
    void check_input(const Tensor& input, const char* op) const;
    Tensor norm_first(const Tensor& x) const;
    Tensor norm_second(const Tensor& x) const;
    Tensor feed_forward_branch(const Tensor& x) const;

    std::size_t embed_dim_;
    std::size_t num_heads_;
    std::size_t hidden_dim_;
    bool has_bias_;
    DecoderLayerOptions options_;
    bool training_ = true;
    MultiHeadAttention self_attention_;
    // Exactly one of each pair is built, as the options say.
    std::optional<FeedForward> feed_forward_;
    std::optional<SwiGLUFeedForward> swiglu_;
    std::optional<LayerNorm> norm1_;
    std::optional<LayerNorm> norm2_;
    std::optional<RMSNorm> rms_norm1_;
    std::optional<RMSNorm> rms_norm2_;
    // A forward in training mode draws a fresh mask per call: the counters move even
    // though the forward does not change the parameters.
    mutable Dropout attention_branch_dropout_;
    mutable Dropout feed_forward_branch_dropout_;
};

}  // namespace kavri
