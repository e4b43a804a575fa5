#pragma once

#include <cstddef>

#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/named_parameters.h"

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

    // "weight", after `prefix` (Note [parameter names]).
    std::vector<NamedParameter> named_parameters(const std::string& prefix = "");
    static std::vector<ParameterShape> parameter_shapes(std::size_t normalized_shape, const std::string& prefix = "");

private:
    template <typename Visit>
    static void parameter_table(std::size_t normalized_shape, Visit&& visit) {
        visit("weight", Shape{normalized_shape}, &RMSNorm::weight_);
    }

    std::size_t normalized_shape_;
    float eps_;
    Tensor weight_;  // [normalized_shape], the scale, 1 after reset
};

}  // namespace kavri
