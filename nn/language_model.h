#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/dropout.h"
#include "nn/embedding.h"
#include "nn/layer_norm.h"
#include "nn/learned_positional_embedding.h"
#include "nn/linear.h"
#include "nn/named_parameters.h"
#include "nn/positional_encoding.h"
#include "nn/rms_norm.h"
#include "nn/transformer_decoder.h"

namespace kavri {

// How token positions reach the model: a fixed sinusoidal table added to the embeddings,
// a trained table added the same way, or rotary positions applied to queries and keys
// inside attention (nothing added).
enum class PositionKind : std::uint8_t { Sinusoidal = 0, Learned = 1, Rotary = 2 };

// The seven numbers that fix a LanguageModel's size, as its constructor takes them, and
// the variant of its structure. The defaults of the variant fields are the defined model
// (post-norm LayerNorm blocks, sinusoidal positions, GELU, separate head, no dropout).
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

    NormPlacement norm_placement = NormPlacement::Post;  // Pre adds "final_norm" before the head
    NormKind norm = NormKind::LayerNorm;
    PositionKind positions = PositionKind::Sinusoidal;
    FeedForwardKind feed_forward = FeedForwardKind::GELU;
    bool tie_embeddings = false;     // the head multiplies by the embedding table's transpose
    // Dropout is not structure: it changes no parameter, so files of models that differ
    // only here load into each other.
    float dropout = 0.0f;            // embeddings' output and each residual branch
    float attention_dropout = 0.0f;  // attention weights
    std::uint64_t dropout_seed = 0;

    // Whether the structure is the defined model's (dropout aside): such a model keeps
    // the defined initialisation and writes the defined files byte for byte.
    bool has_defined_structure() const;
    // "norm_placement=pre norm=rms positions=rotary feed_forward=swiglu tied=yes" style
    // summary of the structure, for messages.
    std::string structure_description() const;
    // The options each decoder block is built with.
    DecoderLayerOptions layer_options() const;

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

// Names of the variant values, as the command line, config.json and messages spell them.
const char* to_string(NormPlacement value);    // "post", "pre"
const char* to_string(NormKind value);         // "layer", "rms"
const char* to_string(PositionKind value);     // "sinusoidal", "learned", "rotary"
const char* to_string(FeedForwardKind value);  // "gelu", "swiglu"
// The inverse; std::invalid_argument naming the accepted spellings for anything else.
NormPlacement parse_norm_placement(const std::string& name);
NormKind parse_norm_kind(const std::string& name);
PositionKind parse_position_kind(const std::string& name);
FeedForwardKind parse_feed_forward_kind(const std::string& name);

// Seed of the variants' initialisation (Note [variant initialisation]).
constexpr std::uint32_t kVariantInitSeed = 0x4B565449u;  // "KVTI"
constexpr float kVariantInitStd = 0.02f;

// Decoder-only transformer language model: token embedding, positions, decoder stack
// and an output head. The defined model has sinusoidal positions, post-norm blocks and
// a dense head of its own; the variants of ModelArchitecture change these parts.
class LanguageModel {
public:
    LanguageModel(std::size_t vocab_size, std::size_t max_seq_len, std::size_t embed_dim, std::size_t num_heads,
                  std::size_t hidden_dim, std::size_t num_layers, bool use_bias);
    explicit LanguageModel(const ModelArchitecture& architecture);

    const Embedding& embedding() const { return embedding_; }
    Embedding& embedding() { return embedding_; }
    // The sinusoidal table; a std::runtime_error for a model with other positions.
    const PositionalEncoding& positional_encoding() const;
    PositionalEncoding& positional_encoding();
    // The learned table; a std::runtime_error for a model with other positions.
    const LearnedPositionalEmbedding& learned_positions() const;
    LearnedPositionalEmbedding& learned_positions();
    const TransformerDecoder& decoder() const { return decoder_; }
    TransformerDecoder& decoder() { return decoder_; }
    // The dense head; a std::runtime_error for a model with tied embeddings.
    const Linear& lm_head() const;
    Linear& lm_head();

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
    // In training mode the dropout sites draw fresh masks (their counters advance).
    Tensor forward(const Tensor& tokens) const;

    // The two ends of the cached (inference) path, never dropping: token ids [S] at
    // positions position_offset .. position_offset + S - 1 to the first block's input
    // [S, E]; and the last block's output [.., E] to logits (final norm, head).
    Tensor embed(const Tensor& tokens, std::size_t position_offset) const;
    Tensor project(const Tensor& hidden) const;

    // Training mode (the default, as in torch) lets the dropout sites drop; evaluation
    // mode passes values through. Evaluation and generation never drop whatever the mode.
    void train(bool enabled);
    bool is_training() const { return training_; }
    // The dropout sites' call counters: the embeddings' site, then three per block
    // (attention branch, feed-forward branch, attention weights). A checkpoint stores them
    // so that a resumed run repeats the masks.
    std::vector<std::uint64_t> dropout_call_counts() const;
    void set_dropout_call_counts(const std::vector<std::uint64_t>& counts);
    // Moves every counter as `forwards` training forwards would (a site that does not drop
    // keeps its count): a process that runs the j-th batch of a step on its own starts
    // from the masks one process would use there (Note [data-parallel steps]).
    void advance_dropout_calls(std::uint64_t forwards);

    // Note [canonical parameter order]
    // embedding weight; per decoder layer 0..L-1: q, k, v, out weights, (q, k, v, out
    // biases), feed-forward input and output weights, (their biases), norm1 weight and
    // bias, norm2 weight and bias; lm_head weight; (lm_head bias). Bracketed entries only
    // with bias: 16 L + 3 entries with bias, 10 L + 2 without. Optimisers, checkpoints and
    // the weights file all follow this order. Variants: learned positions add
    // "positions.weight" after the embedding; a SwiGLU block lists gate, up and down
    // weights then (their biases); an RMSNorm has only its weight; pre-norm adds
    // "final_norm.*" after the decoder; tied embeddings drop "lm_head.weight" (a bias
    // stays "lm_head.bias"). The pointers stay valid while the model
    // lives and is not moved.
    std::vector<Tensor*> parameters();
    // The same tensors in the same order under their names: "embedding.weight",
    // "decoder.layers.<i>.<attention|feed_forward|norm1|norm2>.<tensor>", "lm_head.weight",
    // ("lm_head.bias"). See Note [parameter names].
    std::vector<NamedParameter> named_parameters();

private:
    void initialise_variant();
    Tensor add_positions(const Tensor& x, std::size_t position_offset) const;

    std::size_t vocab_size_;
    std::size_t max_seq_len_;
    std::size_t embed_dim_;
    std::size_t num_heads_;
    std::size_t hidden_dim_;
    std::size_t num_layers_;
    bool has_bias_;
    ModelArchitecture architecture_;
    bool training_ = true;
    Embedding embedding_;
    std::optional<PositionalEncoding> positional_encoding_;
    std::optional<LearnedPositionalEmbedding> learned_positions_;
    TransformerDecoder decoder_;
    std::optional<LayerNorm> final_norm_;
    std::optional<RMSNorm> final_rms_norm_;
    std::optional<Linear> lm_head_;
    Tensor tied_head_bias_;  // [V], tied embeddings with bias only
    mutable Dropout embedding_dropout_;
};

// Puts a model in evaluation mode for its lifetime and restores the mode it found.
class EvaluationModeGuard {
public:
    explicit EvaluationModeGuard(LanguageModel& model) : model_(model), was_training_(model.is_training()) {
        model_.train(false);
    }
    ~EvaluationModeGuard() { model_.train(was_training_); }
    EvaluationModeGuard(const EvaluationModeGuard&) = delete;
    EvaluationModeGuard& operator=(const EvaluationModeGuard&) = delete;

private:
    LanguageModel& model_;
    bool was_training_;
};

}  // namespace kavri
