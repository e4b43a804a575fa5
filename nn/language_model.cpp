/*
 * Builds a language model from a ModelArchitecture: token embedding, an optional sinusoidal or
 * learned position table (rotary leaves positions to the attention layers), embedding dropout, a
 * stack of decoder layers, an optional final norm, and either its own output Linear or a head tied
 * to the embedding table. forward runs a whole sequence at once, while embed and project split the
 * same path so a caller can push positions through the layers' caches in pieces at a given offset.
 * named_parameters and ModelArchitecture::parameter_shapes list parameters in the same order,
 * which lets parameter_count and training_memory_bytes size a model without building it. The enum
 * names and parsers map each structure choice to and from text.
 */
#include "nn/language_model.h"

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "nn/tied_output_head.h"
#include "ops/elementwise.h"

namespace {
// A suffix longer than text is rejected before compare, whose start position would otherwise lie
// past the end and throw std::out_of_range.
bool ends_with(const std::string& text, const char* suffix) {
    const std::size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}
}  // namespace


namespace kavri {

namespace {

// The model's dropout sites (dropout_site_seed of the model's seed): the embeddings'
// output, and the decoder, whose blocks derive their own sites from its seed.
constexpr std::uint64_t kEmbeddingDropoutSite = 0;
constexpr std::uint64_t kDecoderDropoutSite = 1;

DecoderLayerOptions decoder_options(const ModelArchitecture& a) {
    DecoderLayerOptions options = a.layer_options();
    // layer_options() carries the model's own dropout seed; it is replaced here by the decoder's
    // site seed, from which the blocks derive theirs.
    options.dropout_seed = dropout_site_seed(a.dropout_seed, kDecoderDropoutSite);
    return options;
}

// The position members are built in declaration order, before the decoder, so that
// impossible sizes are reported in the defined order (embedding, positions, decoder, head).
std::optional<PositionalEncoding> sinusoidal_table(const ModelArchitecture& a) {
    if (a.positions != PositionKind::Sinusoidal) return std::nullopt;
    // Built in place with max_seq_len rows of embed_dim; for any other kind the member stays
    // empty.
    return std::optional<PositionalEncoding>(std::in_place, a.max_seq_len, a.embed_dim);
}

std::optional<LearnedPositionalEmbedding> learned_table(const ModelArchitecture& a) {
    if (a.positions != PositionKind::Learned) return std::nullopt;
    return std::optional<LearnedPositionalEmbedding>(std::in_place, a.max_seq_len, a.embed_dim);
}

void check_dropout(float p, const char* name) {
    // The range test is negated so that NaN, which fails every comparison, throws too; 1.0 and
    // -0.1 throw, 0.0 passes.
    if (!(p >= 0.0f && p < 1.0f)) {
        throw std::invalid_argument(std::string("LanguageModel: ") + name + " must be in [0, 1)");
    }
}

}  // namespace

// Fields of ModelArchitecture beyond these seven take their default values.
LanguageModel::LanguageModel(std::size_t vocab_size, std::size_t max_seq_len, std::size_t embed_dim,
                             std::size_t num_heads, std::size_t hidden_dim, std::size_t num_layers, bool use_bias)
    : LanguageModel(ModelArchitecture{vocab_size, max_seq_len, embed_dim, num_heads, hidden_dim, num_layers,
                                      use_bias}) {}

LanguageModel::LanguageModel(const ModelArchitecture& a)
    : vocab_size_(a.vocab_size),
      max_seq_len_(a.max_seq_len),
      embed_dim_(a.embed_dim),
      num_heads_(a.num_heads),
      hidden_dim_(a.hidden_dim),
      num_layers_(a.num_layers),
      has_bias_(a.has_bias),
      architecture_(a),
      embedding_(a.vocab_size, a.embed_dim),
      positional_encoding_(sinusoidal_table(a)),
      learned_positions_(learned_table(a)),
      decoder_((check_dropout(a.dropout, "dropout"), check_dropout(a.attention_dropout, "attention_dropout"),
                a.embed_dim),
               a.num_heads, a.hidden_dim, a.num_layers, a.has_bias, decoder_options(a)),
      embedding_dropout_(a.dropout, dropout_site_seed(a.dropout_seed, kEmbeddingDropoutSite)) {
    // A final norm exists only with pre-norm placement, LayerNorm or RMSNorm with epsilon 1e-5;
    // with post-norm placement project() feeds the decoder output straight to the head.
    if (a.norm_placement == NormPlacement::Pre) {
        if (a.norm == NormKind::LayerNorm) {
            final_norm_.emplace(a.embed_dim, 1e-5f);
        } else {
            final_rms_norm_.emplace(a.embed_dim, 1e-5f);
        }
    }
    // Untied models get their own Linear; a tied model with bias gets a separate zero-initialised
    // bias of vocab_size that takes gradients; a tied model without bias adds no member.
    if (!a.tie_embeddings) {
        lm_head_.emplace(a.embed_dim, a.vocab_size, a.has_bias);
    } else if (a.has_bias) {
        tied_head_bias_ = Tensor::zeros(Shape{a.vocab_size}, DType::Float32, Device::cpu());
        tied_head_bias_.requires_grad_(true);
    }
    // Runs only after every member exists, so named_parameters() reaches each tensor it
    // overwrites.
    if (!a.has_defined_structure()) initialise_variant();
}

// Note [variant initialisation]
// A model of the defined structure keeps each layer's own seeded uniform initialisation.
// Every other structure is initialised as GPT-style small models are: one mt19937
// seeded with kVariantInitSeed walks named_parameters() in order and fills every matrix
// and table (rank 2) from N(0, 0.02), the output projection of each residual branch
// (attention out_weight, feed-forward output/down weight) scaled by 1 / sqrt(2 L);
// biases stay 0 and norm weights 1. A normal value takes two generator outputs
// (Box-Muller in double: u1 = (x1 + 1) * 2^-32, u2 = x2 * 2^-32,
// z = sqrt(-2 ln u1) cos(2 pi u2)), rounded once to float after scaling.
void LanguageModel::initialise_variant() {
    std::mt19937 generator(kVariantInitSeed);
    // With 4 layers the factor is 1 / sqrt(8), about 0.354, applied only to the residual output
    // projections.
    const double residual_scale = 1.0 / std::sqrt(2.0 * static_cast<double>(num_layers_));
    for (const NamedParameter& entry : named_parameters()) {
        Tensor& t = *entry.tensor;
        // Vectors such as biases and norm weights keep their constructor values and consume no
        // draws, so the stream depends only on the order and sizes of the rank-2 tensors.
        if (t.ndim() != 2) continue;
        const bool residual_output = ends_with(entry.name, ".attention.out_weight") ||
                                     ends_with(entry.name, ".feed_forward.output_weight") ||
                                     ends_with(entry.name, ".feed_forward.down_weight");
        const double std = static_cast<double>(kVariantInitStd) * (residual_output ? residual_scale : 1.0);
        float* values = t.data_as<float>();
        for (std::size_t i = 0; i < t.numel(); ++i) {
            // Adding 1 keeps u1 in (0, 1], so the logarithm below stays finite: x1 = 0 gives u1 =
            // 2^-32 instead of log(0).
            const double u1 = (static_cast<double>(generator()) + 1.0) * 0x1p-32;
            const double u2 = static_cast<double>(generator()) * 0x1p-32;
            const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
            // The standard deviation is applied in double and the product rounded once to float.
            values[i] = static_cast<float>(z * std);
        }
    }
}

const PositionalEncoding& LanguageModel::positional_encoding() const {
    if (!positional_encoding_) {
        throw std::runtime_error(std::string("LanguageModel::positional_encoding: this model has ") +
                                 to_string(architecture_.positions) + " positions");
    }
    return *positional_encoding_;
}
PositionalEncoding& LanguageModel::positional_encoding() {
    // The non-const overload reuses the const lookup and its error; the const_cast only undoes
    // constness this object already lacks.
    const LanguageModel& self = *this;
    return const_cast<PositionalEncoding&>(self.positional_encoding());
}
const LearnedPositionalEmbedding& LanguageModel::learned_positions() const {
    if (!learned_positions_) {
        throw std::runtime_error(std::string("LanguageModel::learned_positions: this model has ") +
                                 to_string(architecture_.positions) + " positions");
    }
    return *learned_positions_;
}
LearnedPositionalEmbedding& LanguageModel::learned_positions() {
    const LanguageModel& self = *this;
    return const_cast<LearnedPositionalEmbedding&>(self.learned_positions());
}
const Linear& LanguageModel::lm_head() const {
    if (!lm_head_) throw std::runtime_error("LanguageModel::lm_head: this model's head is the embedding table");
    return *lm_head_;
}
Linear& LanguageModel::lm_head() {
    const LanguageModel& self = *this;
    return const_cast<Linear&>(self.lm_head());
}

ModelArchitecture LanguageModel::architecture() const {
    ModelArchitecture a = architecture_;
    return a;
}

void LanguageModel::train(bool enabled) {
    training_ = enabled;
    // The flag and both dropout holders are switched together; the decoder passes the setting on
    // to its blocks.
    embedding_dropout_.train(enabled);
    decoder_.train(enabled);
}

std::vector<std::uint64_t> LanguageModel::dropout_call_counts() const {
    // The embedding's counter comes first, then the decoder's in its own order;
    // set_dropout_call_counts expects exactly this layout.
    std::vector<std::uint64_t> counts{embedding_dropout_.call_count()};
    for (std::uint64_t count : decoder_.dropout_call_counts()) counts.push_back(count);
    return counts;
}

void LanguageModel::set_dropout_call_counts(const std::vector<std::uint64_t>& counts) {
    // One embedding counter plus three per layer: 2 layers need 7 counters.
    const std::size_t expected = 1 + 3 * num_layers_;
    if (counts.size() != expected) {
        throw std::invalid_argument("LanguageModel::set_dropout_call_counts: expected " + std::to_string(expected) +
                                    " counters, got " + std::to_string(counts.size()));
    }
    // The decoder is set first, so if it throws the embedding counter is left unchanged.
    decoder_.set_dropout_call_counts(std::vector<std::uint64_t>(counts.begin() + 1, counts.end()));
    embedding_dropout_.set_call_count(counts[0]);
}

void LanguageModel::advance_dropout_calls(std::uint64_t forwards) {
    embedding_dropout_.advance(forwards);
    decoder_.advance_dropout_calls(forwards);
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
    // The last dimension is the sequence length for both [seq] and [batch, seq].
    const std::size_t seq = tokens.shape().dimensions().back();
    if (seq == 0) throw std::runtime_error("LanguageModel::forward: sequence length must be greater than zero");
    if (seq > max_seq_len_) {
        throw std::out_of_range("LanguageModel::forward: sequence length " + std::to_string(seq) +
                                " exceeds max_seq_len " + std::to_string(max_seq_len_));
    }
    Tensor x = embedding_.forward(tokens);
    if (positional_encoding_) {
        x = positional_encoding_->forward(x);
    } else if (learned_positions_) {
        x = learned_positions_->forward(x);
    }
    // Returns x itself when it does not drop (the defined model: no extra node).
    x = embedding_dropout_.forward(x);
    x = decoder_.forward(x);
    return project(x);
}

Tensor LanguageModel::add_positions(const Tensor& x, std::size_t position_offset) const {
    if (learned_positions_) return learned_positions_->forward(x, position_offset);
    if (!positional_encoding_) return x;  // rotary: the attention rotates queries and keys
    // The rows of the sinusoidal table for these positions, added as the full forward
    // adds them (the embedding is the first operand).
    const std::size_t count = x.shape().dimensions()[0];
    Tensor positions = Tensor::empty(Shape{count, embed_dim_}, DType::Float32, Device::cpu());
    // Example: offset 5 with E 8 starts the copy at float 40, row 5 of the table; embed's check
    // keeps offset + count within max_seq_len rows.
    std::memcpy(positions.data(), positional_encoding_->encoding().data_as<float>() + position_offset * embed_dim_,
                count * embed_dim_ * sizeof(float));
    return add(x, positions);
}

Tensor LanguageModel::embed(const Tensor& tokens, std::size_t position_offset) const {
    if (tokens.ndim() != 1) throw std::runtime_error("LanguageModel::embed: token ids must be 1D [seq]");
    const std::size_t count = tokens.shape().dimensions()[0];
    // Written without adding offset and count so the sum cannot overflow: max 16, offset 10, count
    // 7 gives 7 > 6 and throws; count 6 passes.
    if (position_offset > max_seq_len_ || count > max_seq_len_ - position_offset) {
        throw std::out_of_range("LanguageModel::embed: positions exceed max_seq_len " + std::to_string(max_seq_len_));
    }
    return add_positions(embedding_.forward(tokens), position_offset);
}

Tensor LanguageModel::project(const Tensor& hidden) const {
    Tensor x = hidden;
    // At most one of the two final norms exists, so at most one runs.
    if (final_norm_) x = final_norm_->forward(x);
    if (final_rms_norm_) x = final_rms_norm_->forward(x);
    if (lm_head_) return lm_head_->forward(x);
    // The tied head reads the embedding table itself, so gradients from the head and from the
    // embedding reach the same tensor.
    return tied_output_head_forward(x, embedding_.weight(), tied_head_bias_, has_bias_);
}

std::vector<Tensor*> LanguageModel::parameters() { return tensors_of(named_parameters()); }

// The members in parameter order under their names; ModelArchitecture::parameter_shapes
// walks the same list for a model not yet built.
std::vector<NamedParameter> LanguageModel::named_parameters() {
    // The order here must stay in step with ModelArchitecture::parameter_shapes, and
    // initialise_variant draws its values in this order.
    std::vector<NamedParameter> out = embedding_.named_parameters("embedding.");
    if (learned_positions_) append_list(out, learned_positions_->named_parameters("positions."));
    append_list(out, decoder_.named_parameters("decoder."));
    if (final_norm_) append_list(out, final_norm_->named_parameters("final_norm."));
    if (final_rms_norm_) append_list(out, final_rms_norm_->named_parameters("final_norm."));
    if (lm_head_) {
        append_list(out, lm_head_->named_parameters("lm_head."));
    } else if (has_bias_) {
        // Tied with bias: the separate bias is listed under the same name parameter_shapes gives
        // it.
        out.push_back(NamedParameter{"lm_head.bias", &tied_head_bias_});
    }
    return out;
}

std::vector<ParameterShape> ModelArchitecture::parameter_shapes() const {
    std::vector<ParameterShape> out = Embedding::parameter_shapes(vocab_size, embed_dim, "embedding.");
    if (positions == PositionKind::Learned) {
        append_list(out, LearnedPositionalEmbedding::parameter_shapes(max_seq_len, embed_dim, "positions."));
    }
    append_list(out, TransformerDecoder::parameter_shapes(embed_dim, hidden_dim, num_layers, has_bias, "decoder.",
                                                          layer_options()));
    if (norm_placement == NormPlacement::Pre) {
        append_list(out, norm == NormKind::LayerNorm ? LayerNorm::parameter_shapes(embed_dim, "final_norm.")
                                                     : RMSNorm::parameter_shapes(embed_dim, "final_norm."));
    }
    if (!tie_embeddings) {
        append_list(out, Linear::parameter_shapes(embed_dim, vocab_size, has_bias, "lm_head."));
    } else if (has_bias) {
        out.push_back(ParameterShape{"lm_head.bias", Shape{vocab_size}});
    }
    return out;
}

bool ModelArchitecture::operator==(const ModelArchitecture& o) const {
    // Every field takes part, the dropout rates compared exactly as floats, so two architectures
    // differing only in dropout_seed are unequal.
    return vocab_size == o.vocab_size && max_seq_len == o.max_seq_len && embed_dim == o.embed_dim &&
           num_heads == o.num_heads && hidden_dim == o.hidden_dim && num_layers == o.num_layers &&
           has_bias == o.has_bias && norm_placement == o.norm_placement && norm == o.norm &&
           positions == o.positions && feed_forward == o.feed_forward && tie_embeddings == o.tie_embeddings &&
           dropout == o.dropout && attention_dropout == o.attention_dropout && dropout_seed == o.dropout_seed;
}

bool ModelArchitecture::has_defined_structure() const {
    // Only post-norm LayerNorm with sinusoidal positions, GELU and an untied head counts as
    // defined; any other combination gets the variant initialisation.
    return norm_placement == NormPlacement::Post && norm == NormKind::LayerNorm &&
           positions == PositionKind::Sinusoidal && feed_forward == FeedForwardKind::GELU && !tie_embeddings;
}

std::string ModelArchitecture::structure_description() const {
    return std::string("norm_placement=") + to_string(norm_placement) + " norm=" + to_string(norm) +
           " positions=" + to_string(positions) + " feed_forward=" + to_string(feed_forward) +
           " tie_embeddings=" + (tie_embeddings ? "yes" : "no");
}

DecoderLayerOptions ModelArchitecture::layer_options() const {
    DecoderLayerOptions options;
    options.norm_placement = norm_placement;
    options.norm = norm;
    options.feed_forward = feed_forward;
    options.rotary = positions == PositionKind::Rotary;
    options.dropout = dropout;
    options.attention_dropout = attention_dropout;
    options.dropout_seed = dropout_seed;
    return options;
}

const char* to_string(NormPlacement value) { return value == NormPlacement::Pre ? "pre" : "post"; }
const char* to_string(NormKind value) { return value == NormKind::RMSNorm ? "rms" : "layer"; }
const char* to_string(PositionKind value) {
    switch (value) {
        case PositionKind::Learned: return "learned";
        case PositionKind::Rotary: return "rotary";
        // Sinusoidal and any value outside the three named ones print as "sinusoidal".
        default: return "sinusoidal";
    }
}
const char* to_string(FeedForwardKind value) { return value == FeedForwardKind::SwiGLU ? "swiglu" : "gelu"; }

NormPlacement parse_norm_placement(const std::string& name) {
    if (name == "post") return NormPlacement::Post;
    if (name == "pre") return NormPlacement::Pre;
    throw std::invalid_argument("norm placement must be 'post' or 'pre', got '" + name + "'");
}
NormKind parse_norm_kind(const std::string& name) {
    if (name == "layer") return NormKind::LayerNorm;
    if (name == "rms") return NormKind::RMSNorm;
    throw std::invalid_argument("norm must be 'layer' or 'rms', got '" + name + "'");
}
PositionKind parse_position_kind(const std::string& name) {
    if (name == "sinusoidal") return PositionKind::Sinusoidal;
    if (name == "learned") return PositionKind::Learned;
    if (name == "rotary") return PositionKind::Rotary;
    throw std::invalid_argument("positions must be 'sinusoidal', 'learned' or 'rotary', got '" + name + "'");
}
FeedForwardKind parse_feed_forward_kind(const std::string& name) {
    if (name == "gelu") return FeedForwardKind::GELU;
    if (name == "swiglu") return FeedForwardKind::SwiGLU;
    throw std::invalid_argument("feed-forward must be 'gelu' or 'swiglu', got '" + name + "'");
}

namespace {

std::uint64_t checked_multiply(std::uint64_t a, std::uint64_t b, const char* op) {
    std::uint64_t product = 0;
    // The GCC and Clang builtin stores the wrapped product and returns true when it does not fit
    // in 64 bits.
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
        // A shape [3, 4] counts 12 values; an empty dimension list counts 1.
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
    // Example: outside 1000 and a one-layer model of 1500 give per_layer 500; with 6 layers the
    // total is 1000 + 6 * 500 = 4000.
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
