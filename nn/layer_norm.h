#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/named_parameters.h"

namespace kavri {

// Normalises every row of the last dimension to zero mean and unit (biased) variance,
// then scales and shifts per feature. Statistics and normalised values are computed in
// double from the float data and rounded to float once per element; the backward node
// recomputes the row statistics from the captured input.
class LayerNorm {
public:
    LayerNorm(std::size_t normalized_shape, float eps);

    void reset_parameters();
    Tensor forward(const Tensor& input) const;

    const Tensor& weight() const { return weight_; }
    Tensor& weight() { return weight_; }
    const Tensor& bias() const { return bias_; }
    Tensor& bias() { return bias_; }
    std::size_t normalized_shape() const { return normalized_shape_; }
    float eps() const { return eps_; }

    // "weight", "bias" (always both), after `prefix` (Note [parameter names]).
    std::vector<NamedParameter> named_parameters(const std::string& prefix = "");
    static std::vector<ParameterShape> parameter_shapes(std::size_t normalized_shape, const std::string& prefix = "");

private:
    template <typename Visit>
    static void parameter_table(std::size_t normalized_shape, Visit&& visit) {
        visit("weight", Shape{normalized_shape}, &LayerNorm::weight_);
        visit("bias", Shape{normalized_shape}, &LayerNorm::bias_);
    }


    std::size_t normalized_shape_;
    float eps_;
    Tensor weight_;  // [normalized_shape], the scale
    Tensor bias_;    // [normalized_shape], the shift
};

}  // namespace kavri
