#pragma once

#include <cstddef>

#include "core/tensor.h"

namespace kavri {

// Fixed sinusoidal position signal added to a sequence of embeddings: the table is
// computed once at construction and never trained; forward adds its first S rows to an
// input [..., S, embedding_dim] through the broadcasting add, whose node passes the
// gradient to the input unchanged.
class PositionalEncoding {
public:
    PositionalEncoding(std::size_t max_seq_len, std::size_t embedding_dim);

    Tensor forward(const Tensor& input) const;

    std::size_t max_seq_len() const { return max_seq_len_; }
    std::size_t embedding_dim() const { return embedding_dim_; }
    const Tensor& encoding() const { return encoding_; }

private:
    std::size_t max_seq_len_;
    std::size_t embedding_dim_;
    Tensor encoding_;  // [max_seq_len, embedding_dim], requires_grad false
};

}  // namespace kavri
