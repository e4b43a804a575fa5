#pragma once

#include <cstdint>

#include "core/tensor.h"

namespace kavri {

// Negative log-likelihood of integer targets under a softmax over the last dimension of
// [S, V] or [B, S, V] logits, summed or averaged over the positions whose target is not
// ignore_index. The loss is computed in double with the row maximum subtracted first;
// the backward node writes softmax minus one-hot directly, in single precision.
class CrossEntropyLoss {
public:
    CrossEntropyLoss(std::int64_t ignore_index, bool reduction_mean);

    // Returns a 0-dimensional Float32 tensor.
    Tensor forward(const Tensor& logits, const Tensor& targets) const;

    std::int64_t ignore_index() const { return ignore_index_; }
    bool reduction_mean() const { return reduction_mean_; }

private:
    std::int64_t ignore_index_;
    bool reduction_mean_;
};

}  // namespace kavri
