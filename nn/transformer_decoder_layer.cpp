#include "nn/transformer_decoder_layer.h"

#include <stdexcept>
#include <string>

#include "ops/elementwise.h"

namespace kavri {

namespace {
constexpr float kNormEps = 1e-5f;
}  // namespace

TransformerDecoderLayer::TransformerDecoderLayer(std::size_t embed_dim, std::size_t num_heads, std::size_t hidden_dim,
                                                 bool use_bias)
    : embed_dim_(embed_dim),
      num_heads_(num_heads),
      hidden_dim_(hidden_dim),
      has_bias_(use_bias),
      self_attention_(embed_dim, num_heads, use_bias, true),
      feed_forward_(embed_dim, hidden_dim, use_bias),
      norm1_(embed_dim, kNormEps),
      norm2_(embed_dim, kNormEps) {}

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

Tensor TransformerDecoderLayer::forward(const Tensor& input) const {
    check_input(input, "TransformerDecoderLayer::forward");
    const Tensor a = self_attention_.forward(input);
    const Tensor n = norm1_.forward(add(input, a));
    const Tensor f = feed_forward_.forward(n);
    return norm2_.forward(add(n, f));
}

Tensor TransformerDecoderLayer::forward_cached(const Tensor& input, KVCache& cache) const {
    check_input(input, "TransformerDecoderLayer::forward_cached");
    const Tensor a = self_attention_.forward_cached(input, cache);
    const Tensor n = norm1_.forward(add(input, a));
    const Tensor f = feed_forward_.forward(n);
    return norm2_.forward(add(n, f));
}

std::vector<Tensor*> TransformerDecoderLayer::parameters() { return tensors_of(named_parameters()); }

// The sub-modules in parameter order under their names; parameter_shapes below walks the
// same list for a layer not yet built.
std::vector<NamedParameter> TransformerDecoderLayer::named_parameters(const std::string& prefix) {
    std::vector<NamedParameter> out = self_attention_.named_parameters(prefix + "attention.");
    append_list(out, feed_forward_.named_parameters(prefix + "feed_forward."));
    append_list(out, norm1_.named_parameters(prefix + "norm1."));
    append_list(out, norm2_.named_parameters(prefix + "norm2."));
    return out;
}

std::vector<ParameterShape> TransformerDecoderLayer::parameter_shapes(std::size_t embed_dim, std::size_t hidden_dim,
                                                                    bool use_bias, const std::string& prefix) {
    std::vector<ParameterShape> out = MultiHeadAttention::parameter_shapes(embed_dim, use_bias, prefix + "attention.");
    append_list(out, FeedForward::parameter_shapes(embed_dim, hidden_dim, use_bias, prefix + "feed_forward."));
    append_list(out, LayerNorm::parameter_shapes(embed_dim, prefix + "norm1."));
    append_list(out, LayerNorm::parameter_shapes(embed_dim, prefix + "norm2."));
    return out;
}

}  // namespace kavri
