#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/named_parameters.h"
#include "nn/transformer_decoder_layer.h"

namespace kavri {

// A stack of identical decoder layers run in index order; no norm or projection of its own.
class TransformerDecoder {
public:
    // Layer i gets `options` with dropout_seed = dropout_site_seed(options.dropout_seed, i),
    // so every block draws its own masks.
    TransformerDecoder(std::size_t embed_dim, std::size_t num_heads, std::size_t hidden_dim, std::size_t num_layers,
                       bool use_bias, const DecoderLayerOptions& options = DecoderLayerOptions());

    std::size_t embed_dim() const { return embed_dim_; }
    std::size_t num_heads() const { return num_heads_; }
    std::size_t hidden_dim() const { return hidden_dim_; }
    std::size_t num_layers() const { return num_layers_; }
    bool has_bias() const { return has_bias_; }
    const DecoderLayerOptions& options() const { return options_; }

    // Every layer's mode and dropout counters (three per layer, in layer order).
    void train(bool enabled);
    std::vector<std::uint64_t> dropout_call_counts() const;
    void set_dropout_call_counts(const std::vector<std::uint64_t>& counts);
    void advance_dropout_calls(std::uint64_t forwards);

    const TransformerDecoderLayer& layer(std::size_t index) const;
    TransformerDecoderLayer& layer(std::size_t index);

    // input: [S, E] or [B, S, E], Float32, CPU. Returns the input's shape.
    Tensor forward(const Tensor& input) const;
    // Every layer's parameters() in index order; valid while the decoder lives and is not moved.
    std::vector<Tensor*> parameters();
    // The same tensors in the same order, layer i's named "layers.<i>.*" after `prefix`
    // (Note [parameter names]).
    std::vector<NamedParameter> named_parameters(const std::string& prefix = "");
    static std::vector<ParameterShape> parameter_shapes(std::size_t embed_dim, std::size_t hidden_dim,
                                                      std::size_t num_layers, bool use_bias,
                                                      const std::string& prefix = "",
                                                      const DecoderLayerOptions& options = DecoderLayerOptions());

private:
    std::size_t embed_dim_;
    std::size_t num_heads_;
    std::size_t hidden_dim_;
    std::size_t num_layers_;
    bool has_bias_;
    DecoderLayerOptions options_;
    std::vector<TransformerDecoderLayer> layers_;
};

}  // namespace kavri
