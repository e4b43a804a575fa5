#pragma once

#include <cstddef>

#include "core/tensor.h"

namespace kavri {

// Rotary position embedding (Note [rotary angles]): rotates each (even, odd) feature pair
// of every head of a query or key row by position * base^(-2i / head_dim). No parameters.
// Applied to queries and keys inside attention; for a key/value cache the new rows are
// rotated with position_offset = the number of cached positions, and the cache keeps the
// rotated keys, so the cached and the full forward agree bit for bit.
class RotaryEmbedding {
public:
    explicit RotaryEmbedding(std::size_t head_dim, float base = 10000.0f);

    // input: [S, E] or [B, S, E] with E a multiple of head_dim (E / head_dim heads); row s
    // has position position_offset + s. Returns a new tensor of the input's shape.
    Tensor forward(const Tensor& input, std::size_t position_offset = 0) const;

    std::size_t head_dim() const { return head_dim_; }
    float base() const { return base_; }

private:
    std::size_t head_dim_;
    float base_;
};

}  // namespace kavri
