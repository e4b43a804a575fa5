#pragma once

#include <cstddef>

#include "core/tensor.h"

namespace kavri {

// Scales every row of the last dimension by the inverse of its root mean square, then by
// a per-feature weight: y = x / sqrt(mean(x^2) + eps) * w. No mean is removed and there
// is no shift. Statistics and outputs are computed in double from the float data and
// rounded once per element (Note [rms norm summation order]); the backward node
// recomputes the row statistics from the captured input.
class RMSNorm {
public:
    RMSNorm(std::size_t normalized_shape, float eps);

    void reset_parameters();
    Tensor forward(const Tensor& input) const;

    const Tensor& weight() const { return weight_; }
    Tensor& weight() { return weight_; }
    std::size_t normalized_shape() const { return normalized_shape_; }
    float eps() const { return eps_; }

private:
    std::size_t normalized_shape_;
    float eps_;
    Tensor weight_;  // [normalized_shape], the scale, 1 after reset
};

}  // namespace kavri
