#pragma once

#include <cstddef>
#include <vector>

#include "core/tensor.h"
#include "nn/embedding.h"
#include "nn/linear.h"
#include "nn/positional_encoding.h"
#include "nn/transformer_decoder.h"

namespace kavri {

// Decoder-only transformer language model: token embedding, sinusoidal positions,
// post-norm decoder stack and a dense output head (no weight tying).
class LanguageModel {
public:
    LanguageModel(std::size_t vocab_size, std::size_t max_seq_len, std::size_t embed_dim, std::size_t num_heads,
                  std::size_t hidden_dim, std::size_t num_layers, bool use_bias);

    const Embedding& embedding() const { return embedding_; }
    Embedding& embedding() { return embedding_; }
    const PositionalEncoding& positional_encoding() const { return positional_encoding_; }
    PositionalEncoding& positional_encoding() { return positional_encoding_; }
    const TransformerDecoder& decoder() const { return decoder_; }
    TransformerDecoder& decoder() { return decoder_; }
    const Linear& lm_head() const { return lm_head_; }
    Linear& lm_head() { return lm_head_; }

    std::size_t vocab_size() const { return vocab_size_; }
    std::size_t max_seq_len() const { return max_seq_len_; }
    std::size_t embed_dim() const { return embed_dim_; }
    std::size_t num_heads() const { return num_heads_; }
    std::size_t hidden_dim() const { return hidden_dim_; }
    std::size_t num_layers() const { return num_layers_; }
    bool has_bias() const { return has_bias_; }

    // tokens: [S] or [B, S], Int32 or Int64 ids, CPU. Returns logits [S, V] or [B, S, V].
    Tensor forward(const Tensor& tokens) const;

    // Note [canonical parameter order]
    // embedding weight; per decoder layer 0..L-1: q, k, v, out weights, (q, k, v, out
    // biases), feed-forward input and output weights, (their biases), norm1 weight and
    // bias, norm2 weight and bias; lm_head weight; (lm_head bias). Bracketed entries only
    // with bias: 16 L + 3 entries with bias, 10 L + 2 without. Optimisers, checkpoints and
    // the weights file all follow this order. The pointers stay valid while the model
    // lives and is not moved.
    std::vector<Tensor*> parameters();

private:
    std::size_t vocab_size_;
    std::size_t max_seq_len_;
    std::size_t embed_dim_;
    std::size_t num_heads_;
    std::size_t hidden_dim_;
    std::size_t num_layers_;
    bool has_bias_;
    Embedding embedding_;
    PositionalEncoding positional_encoding_;
    TransformerDecoder decoder_;
    Linear lm_head_;
};

}  // namespace kavri
