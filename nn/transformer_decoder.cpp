/*
 * Stacks TransformerDecoderLayer instances and applies them in order, one layer's output feeding
 * the next. The constructor validates the sizes and builds every layer up front, each with its own
 * dropout seed derived from the base seed and the layer index. Dropout counters are exposed as one
 * flat list with three entries per layer, in layer order, and set_dropout_call_counts splits that
 * same layout back into the layers. Parameter names and shapes get a "layers.<i>." prefix per
 * layer, and the static shape listing mirrors the instance names without building any layer.
 */
#include "nn/transformer_decoder.h"

#include <stdexcept>
#include <string>

namespace kavri {

TransformerDecoder::TransformerDecoder(std::size_t embed_dim, std::size_t num_heads, std::size_t hidden_dim,
                                       std::size_t num_layers, bool use_bias, const DecoderLayerOptions& options)
    : embed_dim_(embed_dim), num_heads_(num_heads), hidden_dim_(hidden_dim), num_layers_(num_layers),
      has_bias_(use_bias), options_(options) {
    if (embed_dim == 0) throw std::invalid_argument("TransformerDecoder: embed_dim must be greater than zero");
    if (num_heads == 0) throw std::invalid_argument("TransformerDecoder: num_heads must be greater than zero");
    if (hidden_dim == 0) throw std::invalid_argument("TransformerDecoder: hidden_dim must be greater than zero");
    if (num_layers == 0) throw std::invalid_argument("TransformerDecoder: num_layers must be greater than zero");
    // Each layer splits E into num_heads equal heads; for example, E = 64 with 8 heads gives 8
    // features per head, while 6 heads is rejected.
    if (embed_dim % num_heads != 0) {
        throw std::invalid_argument("TransformerDecoder: embed_dim must be divisible by num_heads");
    }
    // Reserved once and never grown: parameters() hands out pointers into the layers.
    layers_.reserve(num_layers);
    for (std::size_t i = 0; i < num_layers; ++i) {
        // Each layer gets a copy of the options in which only dropout_seed is replaced, derived by
        // dropout_site_seed from the base seed and the layer index.
        DecoderLayerOptions layer_options = options;
        layer_options.dropout_seed = dropout_site_seed(options.dropout_seed, i);
        layers_.emplace_back(embed_dim, num_heads, hidden_dim, use_bias, layer_options);
    }
}

const TransformerDecoderLayer& TransformerDecoder::layer(std::size_t index) const {
    if (index >= layers_.size()) {
        throw std::out_of_range("TransformerDecoder::layer: index " + std::to_string(index) + " out of range for " +
                                std::to_string(layers_.size()) + " layers");
    }
    return layers_[index];
}

// Reuses the bounds-checked const overload; the const_cast only restores the non-constness that
// *this already has here.
TransformerDecoderLayer& TransformerDecoder::layer(std::size_t index) {
    const TransformerDecoder& self = *this;
    return const_cast<TransformerDecoderLayer&>(self.layer(index));
}

Tensor TransformerDecoder::forward(const Tensor& input) const {
    if (input.ndim() != 2 && input.ndim() != 3) {
        throw std::runtime_error("TransformerDecoder::forward: input must be 2D or 3D");
    }
    if (input.dtype() != DType::Float32) {
        throw std::runtime_error("TransformerDecoder::forward: only Float32 is currently supported");
    }
    if (!input.device().is_cpu()) {
        throw std::runtime_error("TransformerDecoder::forward: only CPU device is currently supported");
    }
    const auto& dims = input.shape().dimensions();
    if (dims.back() != embed_dim_) {
        throw std::runtime_error("TransformerDecoder::forward: input last dimension must be " +
                                 std::to_string(embed_dim_) + ", got " + std::to_string(dims.back()) +
                                 " for input shape " + input.shape().to_string());
    }
    // For 3D input a zero batch dimension is not rejected; only the sequence dimension is.
    if (dims[dims.size() - 2] == 0) {
        throw std::runtime_error("TransformerDecoder::forward: sequence length must be greater than zero");
    }
    Tensor h = input;
    // The layers run in index order over the whole stack.
    for (const TransformerDecoderLayer& layer : layers_) h = layer.forward(h);
    return h;
}

void TransformerDecoder::train(bool enabled) {
    for (TransformerDecoderLayer& layer : layers_) layer.train(enabled);
}

// Flattened layer by layer, so with 4 layers the list holds 12 counters and layer 2's occupy
// indices 6, 7 and 8.
std::vector<std::uint64_t> TransformerDecoder::dropout_call_counts() const {
    std::vector<std::uint64_t> counts;
    for (const TransformerDecoderLayer& layer : layers_) {
        for (std::uint64_t count : layer.dropout_call_counts()) counts.push_back(count);
    }
    return counts;
}

void TransformerDecoder::set_dropout_call_counts(const std::vector<std::uint64_t>& counts) {
    // Exactly three counters per layer are required, so a list taken from a decoder with a
    // different layer count is refused before any layer is changed.
    if (counts.size() != 3 * layers_.size()) {
        throw std::invalid_argument("TransformerDecoder::set_dropout_call_counts: expected " +
                                    std::to_string(3 * layers_.size()) + " counters, got " +
                                    std::to_string(counts.size()));
    }
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        layers_[i].set_dropout_call_counts({counts[3 * i], counts[3 * i + 1], counts[3 * i + 2]});
    }
}

void TransformerDecoder::advance_dropout_calls(std::uint64_t forwards) {
    for (TransformerDecoderLayer& layer : layers_) layer.advance_dropout_calls(forwards);
}

// The pointers refer into layers_, so they stay valid only while layers_ is not reallocated.
std::vector<Tensor*> TransformerDecoder::parameters() { return tensors_of(named_parameters()); }

std::vector<NamedParameter> TransformerDecoder::named_parameters(const std::string& prefix) {
    std::vector<NamedParameter> out;
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        // Names take the form prefix + "layers.<i>." + the layer's own name, with the layers
        // listed in index order.
        append_list(out, layers_[i].named_parameters(prefix + "layers." + std::to_string(i) + "."));
    }
    return out;
}

// Produces the same names and order as named_parameters for the same arguments; num_heads is not
// needed because the shape list depends only on the other sizes.
std::vector<ParameterShape> TransformerDecoder::parameter_shapes(std::size_t embed_dim, std::size_t hidden_dim,
                                                               std::size_t num_layers, bool use_bias,
                                                               const std::string& prefix,
                                                               const DecoderLayerOptions& options) {
    std::vector<ParameterShape> out;
    for (std::size_t i = 0; i < num_layers; ++i) {
        append_list(out, TransformerDecoderLayer::parameter_shapes(embed_dim, hidden_dim, use_bias,
                                                             prefix + "layers." + std::to_string(i) + ".", options));
    }
    return out;
}

}  // namespace kavri
