#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "core/tensor.h"

namespace kavri {

// Note [seeded initialisation]
// Every randomly initialised layer creates a fresh std::mt19937 inside its
// reset_parameters(), seeded with the constant of its kind, and fills its weights in
// storage order, one generator output per element, the stream continuing from one
// tensor to the next. No global generator exists: equal layers start bit-identical and
// reset_parameters() restores the construction values. Biases and LayerNorm parameters
// are constants and never consume draws.
constexpr std::uint32_t kLinearInitSeed = 0x4B415652u;              // "KAVR"
constexpr std::uint32_t kEmbeddingInitSeed = 0x4B415652u;           // "KAVR"
constexpr std::uint32_t kFeedForwardInitSeed = 0x46464E4Cu;         // "FFNL"
constexpr std::uint32_t kMultiHeadAttentionInitSeed = 0x4D484153u;  // "MHAS"

// One uniform value in [-bound, bound] from exactly one 32-bit generator output, in
// single precision: u = float(x) * 2^-32 (clamped below 1), value = (bound + bound) * u - bound.
// Equal to std::uniform_real_distribution<float>(-bound, bound) of libstdc++.
float uniform_draw(std::mt19937& generator, float bound);

// tensor: any shape, Float32 with storage. One draw per element in storage order.
void fill_uniform(Tensor& tensor, std::mt19937& generator, float bound);
// tensor: any shape, Float32 with storage.
void fill_constant(Tensor& tensor, float value);

// Bounds, in single precision.
float linear_init_bound(std::size_t in_features, std::size_t out_features);  // sqrtf(6 / (float(in) + float(out)))
float embedding_init_bound(std::size_t embedding_dim);                       // 1 / sqrtf(float(dim))
float feed_forward_init_bound(std::size_t embed_dim, std::size_t hidden_dim);  // sqrtf(6 / float(E + H))
float attention_init_bound(std::size_t embed_dim);                           // sqrtf(6 / float(2 * E))

// Guard for parameter tensors reachable through the layers' mutable accessors: a
// tensor replaced by one of another shape or type must fail cleanly instead of being
// read or written out of bounds. Throws std::runtime_error
// where + ": " + name + " must be a Float32 tensor of shape " + shape.
void require_parameter(const Tensor& tensor, const Shape& shape, const std::string& where, const char* name);

}  // namespace kavri
