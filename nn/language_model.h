#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/embedding.h"
#include "nn/linear.h"
#include "nn/named_parameters.h"
#include "nn/positional_encoding.h"
#include "nn/transformer_decoder.h"

namespace kavri {

// The seven numbers that fix a LanguageModel's structure, as its constructor takes them.
// They describe the model's parameters without building it (building a large model
// allocates and initialises every tensor); no check is made here, the model's
// constructor rejects impossible numbers.
struct ModelArchitecture {
    std::size_t vocab_size = 0;
    std::size_t max_seq_len = 0;
    std::size_t embed_dim = 0;
    std::size_t num_heads = 0;
    std::size_t hidden_dim = 0;
    std::size_t num_layers = 0;
    bool has_bias = true;

    bool operator==(const ModelArchitecture& other) const;
    bool operator!=(const ModelArchitecture& other) const { return !(*this == other); }

    // The names and shapes of LanguageModel::named_parameters() for a model of these
    // numbers, in the same order (Note [parameter names]).
    std::vector<ParameterShape> parameter_shapes() const;
    // The number of trainable values. Throws std::overflow_error when it exceeds 64 bits.
    std::uint64_t parameter_count() const;
    // Bytes a training run holds per model: the Float32 values, their gradients and
    // `optimizer_buffers` optimiser tensors of the same size per parameter (Adam keeps
    // two moments, SGD one momentum buffer). Throws std::overflow_error past 64 bits.
    std::uint64_t training_memory_bytes(std::size_t optimizer_buffers) const;
};

// Decoder-only transformer language model: token embedding, sinusoidal positions,
// post-norm decoder stack and a dense output head (no weight tying).
class LanguageModel {
public:
    LanguageModel(std::size_t vocab_size, std::size_t max_seq_len, std::size_t embed_dim, std::size_t num_heads,
                  std::size_t hidden_dim, std::size_t num_layers, bool use_bias);
    explicit LanguageModel(const ModelArchitecture& architecture);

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
    ModelArchitecture architecture() const;
    // The number of trainable values (architecture().parameter_count()).
    std::uint64_t parameter_count() const { return architecture().parameter_count(); }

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
    // The same tensors in the same order under their names: "embedding.weight",
    // "decoder.layers.<i>.<attention|feed_forward|norm1|norm2>.<tensor>", "lm_head.weight",
    // ("lm_head.bias"). See Note [parameter names].
    std::vector<NamedParameter> named_parameters();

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
