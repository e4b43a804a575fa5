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

std::vector<Tensor*> LanguageModel::parameters() {
    std::vector<Tensor*> params;
    params.reserve(num_layers_ * (has_bias_ ? 16 : 10) + (has_bias_ ? 3 : 2));
    params.push_back(&embedding_.weight());
    const std::vector<Tensor*> stack = decoder_.parameters();
    params.insert(params.end(), stack.begin(), stack.end());
    params.push_back(&lm_head_.weight());
    if (has_bias_) params.push_back(&lm_head_.bias());
    return params;
}

}  // namespace kavri
