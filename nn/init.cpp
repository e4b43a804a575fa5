/*
 * Turns raw mt19937 outputs into single-precision uniform values, writes those values or constants
 * into Float32 tensors, computes the per-layer bounds from layer sizes, and checks that a
 * parameter tensor still has its expected type, shape and storage before a layer uses it.
 * fill_uniform spends exactly one generator output per element through uniform_draw, so the stream
 * position after a fill depends only on the element count.
 */
#include "nn/init.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checks.h"

namespace kavri {

float uniform_draw(std::mt19937& generator, float bound) {
    const std::uint32_t x = static_cast<std::uint32_t>(generator());
    // uint32 -> float rounds to nearest even; values within half an ulp of 2^32 round up
    // to 2^32 and would give u = 1, outside the half-open unit interval.
    float u = static_cast<float>(x) * 0x1p-32f;
    if (u >= 1.0f) u = std::nextafter(1.0f, 0.0f);
    // Example: bound 0.5 gives width 1; u = 0.25 gives 0.25 - 0.5 = -0.25, and u = 0 gives exactly
    // -bound.
    const float width = bound + bound;
    const float scaled = width * u;
    return scaled - bound;
}

void fill_uniform(Tensor& tensor, std::mt19937& generator, float bound) {
    KAVRI_INVARIANT(tensor.dtype() == DType::Float32 && tensor.has_storage());
    float* values = tensor.data_as<float>();
    const std::size_t n = tensor.numel();
    for (std::size_t i = 0; i < n; ++i) values[i] = uniform_draw(generator, bound);
}

void fill_constant(Tensor& tensor, float value) {
    KAVRI_INVARIANT(tensor.dtype() == DType::Float32 && tensor.has_storage());
    float* values = tensor.data_as<float>();
    std::fill(values, values + tensor.numel(), value);
}

float linear_init_bound(std::size_t in_features, std::size_t out_features) {
    // Each size is converted to float before the sum, so the rounding follows the formula stated
    // in the header; in 64, out 32 gives sqrtf(6 / 96) = 0.25.
    const float fan_sum = static_cast<float>(in_features) + static_cast<float>(out_features);
    return std::sqrt(6.0f / fan_sum);
}

float embedding_init_bound(std::size_t embedding_dim) {
    return 1.0f / std::sqrt(static_cast<float>(embedding_dim));
}

float feed_forward_init_bound(std::size_t embed_dim, std::size_t hidden_dim) {
    // Unlike linear_init_bound, the sizes are added as integers and converted once; E 4, H 20
    // gives sqrtf(0.25) = 0.5.
    return std::sqrt(6.0f / static_cast<float>(embed_dim + hidden_dim));
}

float attention_init_bound(std::size_t embed_dim) {
    // E 3 gives sqrtf(6 / 6) = 1.
    return std::sqrt(6.0f / static_cast<float>(2 * embed_dim));
}

void require_parameter(const Tensor& tensor, const Shape& shape, const std::string& where, const char* name) {
    if (tensor.dtype() != DType::Float32 || tensor.shape() != shape || !tensor.has_storage()) {
        throw std::runtime_error(where + ": " + name + " must be a Float32 tensor of shape " + shape.to_string());
    }
}

}  // namespace kavri
