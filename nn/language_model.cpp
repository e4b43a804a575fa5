#include "nn/language_model.h"

#include <stdexcept>
#include <string>


namespace kavri {

LanguageModel::LanguageModel(std::size_t vocab_size, std::size_t max_seq_len, std::size_t embed_dim,
                             std::size_t num_heads, std::size_t hidden_dim, std::size_t num_layers, bool use_bias)
    : vocab_size_(vocab_size),
      max_seq_len_(max_seq_len),
      embed_dim_(embed_dim),
      num_heads_(num_heads),
      hidden_dim_(hidden_dim),
      num_layers_(num_layers),
      has_bias_(use_bias),
      embedding_(vocab_size, embed_dim),
      positional_encoding_(max_seq_len, embed_dim),
      decoder_(embed_dim, num_heads, hidden_dim, num_layers, use_bias),
      lm_head_(embed_dim, vocab_size, use_bias) {}

LanguageModel::LanguageModel(const ModelArchitecture& a)
    : LanguageModel(a.vocab_size, a.max_seq_len, a.embed_dim, a.num_heads, a.hidden_dim, a.num_layers, a.has_bias) {}

ModelArchitecture LanguageModel::architecture() const {
    ModelArchitecture a;
    a.vocab_size = vocab_size_;
    a.max_seq_len = max_seq_len_;
    a.embed_dim = embed_dim_;
    a.num_heads = num_heads_;
    a.hidden_dim = hidden_dim_;
    a.num_layers = num_layers_;
    a.has_bias = has_bias_;
    return a;
}

Tensor LanguageModel::forward(const Tensor& tokens) const {
    if (tokens.ndim() != 1 && tokens.ndim() != 2) {
        throw std::runtime_error("LanguageModel::forward: input must be 1D [seq] or 2D [batch, seq]");
    }
    if (tokens.dtype() != DType::Int32 && tokens.dtype() != DType::Int64) {
        throw std::runtime_error("LanguageModel::forward: input must use Int32 or Int64 token IDs");
    }
    if (!tokens.device().is_cpu()) {
        throw std::runtime_error("LanguageModel::forward: only CPU device is currently supported");
    }
    const std::size_t seq = tokens.shape().dimensions().back();
    if (seq == 0) throw std::runtime_error("LanguageModel::forward: sequence length must be greater than zero");
    if (seq > max_seq_len_) {
        throw std::out_of_range("LanguageModel::forward: sequence length " + std::to_string(seq) +
                                " exceeds max_seq_len " + std::to_string(max_seq_len_));
    }
    Tensor x = embedding_.forward(tokens);
    x = positional_encoding_.forward(x);
    x = decoder_.forward(x);
    return lm_head_.forward(x);
}

std::vector<Tensor*> LanguageModel::parameters() { return tensors_of(named_parameters()); }

// The members in parameter order under their names; ModelArchitecture::parameter_shapes
// walks the same list for a model not yet built.
std::vector<NamedParameter> LanguageModel::named_parameters() {
    std::vector<NamedParameter> out = embedding_.named_parameters("embedding.");
    append_list(out, decoder_.named_parameters("decoder."));
    append_list(out, lm_head_.named_parameters("lm_head."));
    return out;
}

std::vector<ParameterShape> ModelArchitecture::parameter_shapes() const {
    std::vector<ParameterShape> out = Embedding::parameter_shapes(vocab_size, embed_dim, "embedding.");
    append_list(out, TransformerDecoder::parameter_shapes(embed_dim, hidden_dim, num_layers, has_bias, "decoder."));
    append_list(out, Linear::parameter_shapes(embed_dim, vocab_size, has_bias, "lm_head."));
    return out;
}

bool ModelArchitecture::operator==(const ModelArchitecture& o) const {
    return vocab_size == o.vocab_size && max_seq_len == o.max_seq_len && embed_dim == o.embed_dim &&
           num_heads == o.num_heads && hidden_dim == o.hidden_dim && num_layers == o.num_layers &&
           has_bias == o.has_bias;
}

namespace {

std::uint64_t checked_multiply(std::uint64_t a, std::uint64_t b, const char* op) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        throw std::overflow_error(std::string(op) + ": the model is too large to count in 64 bits");
    }
    return product;
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const char* op) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        throw std::overflow_error(std::string(op) + ": the model is too large to count in 64 bits");
    }
    return sum;
}

std::uint64_t count_values(const std::vector<ParameterShape>& shapes, const char* op) {
    std::uint64_t total = 0;
    for (const ParameterShape& entry : shapes) {
        std::uint64_t values = 1;
        for (std::size_t extent : entry.shape.dimensions()) values = checked_multiply(values, extent, op);
        total = checked_add(total, values, op);
    }
    return total;
}

}  // namespace

std::uint64_t ModelArchitecture::parameter_count() const {
    constexpr const char* kOp = "ModelArchitecture::parameter_count";
    // The decoder layers are identical, so the count is the model without layers plus
    // num_layers times what one layer adds: an absurd layer count is counted (or
    // reported as too large) without listing every layer's tensors.
    ModelArchitecture bare = *this;
    bare.num_layers = 0;
    ModelArchitecture one = *this;
    one.num_layers = 1;
    const std::uint64_t outside = count_values(bare.parameter_shapes(), kOp);
    const std::uint64_t per_layer = count_values(one.parameter_shapes(), kOp) - outside;
    return checked_add(outside, checked_multiply(per_layer, num_layers, kOp), kOp);
}

std::uint64_t ModelArchitecture::training_memory_bytes(std::size_t optimizer_buffers) const {
    constexpr const char* kOp = "ModelArchitecture::training_memory_bytes";
    // The values and their gradients, then the optimiser's buffers, sizeof(float) each.
    const std::uint64_t copies = checked_add(2, optimizer_buffers, kOp);
    return checked_multiply(checked_multiply(parameter_count(), copies, kOp), sizeof(float), kOp);
}

}  // namespace kavri
