#pragma once

#include <cstddef>

#include "core/tensor.h"

namespace kavri {

// The projected keys and values one attention layer has produced so far, [L, E] or
// [B, L, E], positions in order of arrival. An inference-only structure: appends copy,
// nothing here records autograd nodes. A layer with rotary positions stores its keys
// already rotated at their positions, so a cached key is never turned again.
class KVCache {
public:
    KVCache() = default;

    void clear();
    // key, value: [S, E] or [B, S, E], Float32, CPU, identical shapes.
    void append(const Tensor& key, const Tensor& value);

    const Tensor& key() const;
    const Tensor& value() const;
    bool empty() const { return !initialized_; }
    bool initialized() const { return initialized_; }
    std::size_t sequence_length() const { return sequence_length_; }
    std::size_t batch_size() const { return batch_size_; }
    std::size_t embed_dim() const { return embed_dim_; }

private:
    Tensor key_;
    Tensor value_;
    bool initialized_ = false;
    std::size_t batch_size_ = 0;
    std::size_t sequence_length_ = 0;
    std::size_t embed_dim_ = 0;
};

}  // namespace kavri
