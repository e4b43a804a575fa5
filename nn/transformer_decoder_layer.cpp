/*
 * Builds one decoder block from DecoderLayerOptions and runs it in post-norm or pre-norm order.
 * The constructor fills exactly one member of each optional pair (GELU or SwiGLU feed-forward,
 * LayerNorm or RMSNorm norms). The private helpers norm_first, norm_second and feed_forward_branch
 * dispatch on whichever member is present, and the throwing accessors guard direct access to the
 * absent kind. The three dropout sites always appear in one fixed order: attention branch,
 * feed-forward branch, then attention weights. train, the counter getters and setters, and advance
 * use that order. named_parameters and parameter_shapes share a separate order: attention,
 * feed_forward, norm1, norm2.
 */
#include "nn/transformer_decoder_layer.h"

#include <stdexcept>
#include <string>

#include "ops/elementwise.h"

namespace kavri {

namespace {
// One epsilon is shared by both norms of whichever kind is built.
constexpr float kNormEps = 1e-5f;

// The block's dropout sites (dropout_site_seed of the block's seed).
constexpr std::uint64_t kAttentionBranchSite = 0;
// Each site index is fed to dropout_site_seed with the block's seed, so the three Dropouts get
// seeds derived from different indices and draw independent masks.
constexpr std::uint64_t kFeedForwardBranchSite = 1;
constexpr std::uint64_t kAttentionWeightSite = 2;

// `kind` names what the layer actually holds. For example, feed_forward() on a SwiGLU layer throws
// "TransformerDecoderLayer::feed_forward: this layer has a SwiGLU feed-forward block".
[[noreturn]] void wrong_kind(const char* accessor, const char* kind) {
    throw std::runtime_error(std::string("TransformerDecoderLayer::") + accessor + ": this layer has " + kind);
}
}  // namespace

TransformerDecoderLayer::TransformerDecoderLayer(std::size_t embed_dim, std::size_t num_heads, std::size_t hidden_dim,
                                                 bool use_bias, const DecoderLayerOptions& options)
    : embed_dim_(embed_dim),
      num_heads_(num_heads),
      hidden_dim_(hidden_dim),
      has_bias_(use_bias),
      options_(options),
      self_attention_(embed_dim, num_heads, use_bias, true),
      attention_branch_dropout_(options.dropout, dropout_site_seed(options.dropout_seed, kAttentionBranchSite)),
      feed_forward_branch_dropout_(options.dropout, dropout_site_seed(options.dropout_seed, kFeedForwardBranchSite)) {
    // Any value other than GELU builds SwiGLU, and below, any norm other than LayerNorm builds
    // RMSNorm. This keeps exactly one member of each pair filled, which the helpers and
    // named_parameters rely on.
    if (options.feed_forward == FeedForwardKind::GELU) {
        feed_forward_.emplace(embed_dim, hidden_dim, use_bias);
    } else {
        swiglu_.emplace(embed_dim, hidden_dim, use_bias);
    }
    if (options.norm == NormKind::LayerNorm) {
        norm1_.emplace(embed_dim, kNormEps);
        norm2_.emplace(embed_dim, kNormEps);
    } else {
        rms_norm1_.emplace(embed_dim, kNormEps);
        rms_norm2_.emplace(embed_dim, kNormEps);
    }
    // Attention options are replaced only when rotary positions or weight dropout are requested;
    // otherwise the attention keeps the options it was constructed with.
    if (options.rotary || options.attention_dropout != 0.0f) {
        AttentionOptions attention;
        attention.rotary = options.rotary;
        attention.dropout = options.attention_dropout;
        attention.dropout_seed = dropout_site_seed(options.dropout_seed, kAttentionWeightSite);
        self_attention_.set_options(attention);
    }
}

// Each accessor pair checks its optional before dereferencing and throws instead of touching an
// empty one.
const FeedForward& TransformerDecoderLayer::feed_forward() const {
    if (!feed_forward_) wrong_kind("feed_forward", "a SwiGLU feed-forward block");
    return *feed_forward_;
}
FeedForward& TransformerDecoderLayer::feed_forward() {
    if (!feed_forward_) wrong_kind("feed_forward", "a SwiGLU feed-forward block");
    return *feed_forward_;
}
const LayerNorm& TransformerDecoderLayer::norm1() const {
    if (!norm1_) wrong_kind("norm1", "RMSNorm norms");
    return *norm1_;
}
LayerNorm& TransformerDecoderLayer::norm1() {
    if (!norm1_) wrong_kind("norm1", "RMSNorm norms");
    return *norm1_;
}
const LayerNorm& TransformerDecoderLayer::norm2() const {
    if (!norm2_) wrong_kind("norm2", "RMSNorm norms");
    return *norm2_;
}
LayerNorm& TransformerDecoderLayer::norm2() {
    if (!norm2_) wrong_kind("norm2", "RMSNorm norms");
    return *norm2_;
}
const SwiGLUFeedForward& TransformerDecoderLayer::swiglu_feed_forward() const {
    if (!swiglu_) wrong_kind("swiglu_feed_forward", "a GELU feed-forward block");
    return *swiglu_;
}
SwiGLUFeedForward& TransformerDecoderLayer::swiglu_feed_forward() {
    if (!swiglu_) wrong_kind("swiglu_feed_forward", "a GELU feed-forward block");
    return *swiglu_;
}
const RMSNorm& TransformerDecoderLayer::rms_norm1() const {
    if (!rms_norm1_) wrong_kind("rms_norm1", "LayerNorm norms");
    return *rms_norm1_;
}
RMSNorm& TransformerDecoderLayer::rms_norm1() {
    if (!rms_norm1_) wrong_kind("rms_norm1", "LayerNorm norms");
    return *rms_norm1_;
}
const RMSNorm& TransformerDecoderLayer::rms_norm2() const {
    if (!rms_norm2_) wrong_kind("rms_norm2", "LayerNorm norms");
    return *rms_norm2_;
}
RMSNorm& TransformerDecoderLayer::rms_norm2() {
    if (!rms_norm2_) wrong_kind("rms_norm2", "LayerNorm norms");
    return *rms_norm2_;
}

// training_ is only recorded for is_training(); the dropouts and the attention keep their own
// mode, so each must be switched here.
void TransformerDecoderLayer::train(bool enabled) {
    training_ = enabled;
    self_attention_.train(enabled);
    attention_branch_dropout_.train(enabled);
    feed_forward_branch_dropout_.train(enabled);
}

// The order matches the indices that set_dropout_call_counts reads, so a saved vector restores
// each counter to its own site.
std::vector<std::uint64_t> TransformerDecoderLayer::dropout_call_counts() const {
    return {attention_branch_dropout_.call_count(), feed_forward_branch_dropout_.call_count(),
            self_attention_.dropout_call_count()};
}

void TransformerDecoderLayer::set_dropout_call_counts(const std::vector<std::uint64_t>& counts) {
    // Exactly three counters are accepted; the decoder's per-layer list must be split into triples
    // before reaching here.
    if (counts.size() != 3) {
        throw std::invalid_argument("TransformerDecoderLayer::set_dropout_call_counts: expected 3 counters, got " +
                                    std::to_string(counts.size()));
    }
    attention_branch_dropout_.set_call_count(counts[0]);
    feed_forward_branch_dropout_.set_call_count(counts[1]);
    self_attention_.set_dropout_call_count(counts[2]);
}

// Lets a caller reach the counter state of `forwards` calls to forward() without running them.
void TransformerDecoderLayer::advance_dropout_calls(std::uint64_t forwards) {
    attention_branch_dropout_.advance(forwards);
    feed_forward_branch_dropout_.advance(forwards);
    self_attention_.advance_dropout_calls(forwards);
}

// The rank check runs first, so dims holds at least two entries when back() and size() - 2 are
// read. For example, [4, 0, 512] fails on sequence length, while a zero batch is not rejected.
void TransformerDecoderLayer::check_input(const Tensor& input, const char* op) const {
    const std::string name(op);
    if (input.ndim() != 2 && input.ndim() != 3) throw std::runtime_error(name + ": input must be 2D or 3D");
    if (input.dtype() != DType::Float32) throw std::runtime_error(name + ": only Float32 is currently supported");
    if (!input.device().is_cpu()) throw std::runtime_error(name + ": only CPU device is currently supported");
    const auto& dims = input.shape().dimensions();
    if (dims.back() != embed_dim_) {
        throw std::runtime_error(name + ": input last dimension must be " + std::to_string(embed_dim_) + ", got " +
                                 std::to_string(dims.back()) + " for input shape " + input.shape().to_string());
    }
    if (dims[dims.size() - 2] == 0) throw std::runtime_error(name + ": sequence length must be greater than zero");
}

// The else branch dereferences rms_norm1_ unchecked; this relies on the constructor filling one of
// the two.
Tensor TransformerDecoderLayer::norm_first(const Tensor& x) const {
    return norm1_ ? norm1_->forward(x) : rms_norm1_->forward(x);
}

Tensor TransformerDecoderLayer::norm_second(const Tensor& x) const {
    return norm2_ ? norm2_->forward(x) : rms_norm2_->forward(x);
}

Tensor TransformerDecoderLayer::feed_forward_branch(const Tensor& x) const {
    return feed_forward_ ? feed_forward_->forward(x) : swiglu_->forward(x);
}

// Dropout::forward returns its input itself when it does not drop (evaluation mode or
// p = 0), so the defined block gets no extra node and keeps its bits.
Tensor TransformerDecoderLayer::forward(const Tensor& input) const {
    check_input(input, "TransformerDecoderLayer::forward");
    // In post-norm, the feed-forward residual is added to the normalised n, and the output is
    // itself normalised.
    if (options_.norm_placement == NormPlacement::Post) {
        const Tensor a = attention_branch_dropout_.forward(self_attention_.forward(input));
        const Tensor n = norm_first(add(input, a));
        const Tensor f = feed_forward_branch_dropout_.forward(feed_forward_branch(n));
        return norm_second(add(n, f));
    }
    // In pre-norm, only the branch inputs are normalised; the returned residual stream gets no
    // norm here.
    const Tensor a = attention_branch_dropout_.forward(self_attention_.forward(norm_first(input)));
    const Tensor h = add(input, a);
    const Tensor f = feed_forward_branch_dropout_.forward(feed_forward_branch(norm_second(h)));
    return add(h, f);
}

// No branch Dropout is called on this path, so the two branch counters do not move.
Tensor TransformerDecoderLayer::forward_cached(const Tensor& input, KVCache& cache) const {
    check_input(input, "TransformerDecoderLayer::forward_cached");
    if (options_.norm_placement == NormPlacement::Post) {
        const Tensor a = self_attention_.forward_cached(input, cache);
        const Tensor n = norm_first(add(input, a));
        const Tensor f = feed_forward_branch(n);
        return norm_second(add(n, f));
    }
    const Tensor h = add(input, self_attention_.forward_cached(norm_first(input), cache));
    return add(h, feed_forward_branch(norm_second(h)));
}

// The pointers are taken from named_parameters, so both lists agree in content and order by
// construction.
std::vector<Tensor*> TransformerDecoderLayer::parameters() { return tensors_of(named_parameters()); }

// The sub-modules in parameter order under their names; parameter_shapes below walks the
// same list for a layer not yet built.
std::vector<NamedParameter> TransformerDecoderLayer::named_parameters(const std::string& prefix) {
    // The attention parameters come first, then feed_forward, then norm1 and norm2. The same
    // "feed_forward." prefix is used for both feed-forward kinds.
    std::vector<NamedParameter> out = self_attention_.named_parameters(prefix + "attention.");
    if (feed_forward_) {
        append_list(out, feed_forward_->named_parameters(prefix + "feed_forward."));
    } else {
        append_list(out, swiglu_->named_parameters(prefix + "feed_forward."));
    }
    if (norm1_) {
        append_list(out, norm1_->named_parameters(prefix + "norm1."));
        append_list(out, norm2_->named_parameters(prefix + "norm2."));
    } else {
        append_list(out, rms_norm1_->named_parameters(prefix + "norm1."));
        append_list(out, rms_norm2_->named_parameters(prefix + "norm2."));
    }
    return out;
}

std::vector<ParameterShape> TransformerDecoderLayer::parameter_shapes(std::size_t embed_dim, std::size_t hidden_dim,
                                                                    bool use_bias, const std::string& prefix,
                                                                    const DecoderLayerOptions& options) {
    // This mirrors named_parameters branch by branch, deciding from `options` the same way the
    // constructor does, so the shapes line up with a layer built from the same options. No head
    // count is passed, so the shapes do not depend on num_heads.
    std::vector<ParameterShape> out = MultiHeadAttention::parameter_shapes(embed_dim, use_bias, prefix + "attention.");
    if (options.feed_forward == FeedForwardKind::GELU) {
        append_list(out, FeedForward::parameter_shapes(embed_dim, hidden_dim, use_bias, prefix + "feed_forward."));
    } else {
        append_list(out, SwiGLUFeedForward::parameter_shapes(embed_dim, hidden_dim, use_bias, prefix + "feed_forward."));
    }
    // The test is options.norm == LayerNorm, matching the constructor's test; a non-LayerNorm
    // value lists RMSNorm shapes, which hold only a weight.
    if (options.norm == NormKind::LayerNorm) {
        append_list(out, LayerNorm::parameter_shapes(embed_dim, prefix + "norm1."));
        append_list(out, LayerNorm::parameter_shapes(embed_dim, prefix + "norm2."));
    } else {
        append_list(out, RMSNorm::parameter_shapes(embed_dim, prefix + "norm1."));
        append_list(out, RMSNorm::parameter_shapes(embed_dim, prefix + "norm2."));
    }
    return out;
}

}  // namespace kavri
