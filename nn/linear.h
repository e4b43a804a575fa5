#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/named_parameters.h"

namespace kavri {

// Dense layer y = x·W + b over the last dimension of an input of rank >= 1. The weight
// is stored input-major, [in_features, out_features], so a row vector multiplies it
// without transposition. One fused forward kernel, one backward node.
class Linear {
public:
    Linear(std::size_t in_features, std::size_t out_features, bool has_bias = true);

    void reset_parameters();
    Tensor forward(const Tensor& input) const;

    const Tensor& weight() const { return weight_; }
    Tensor& weight() { return weight_; }
    const Tensor& bias() const { return bias_; }
    Tensor& bias() { return bias_; }
    std::size_t in_features() const { return in_features_; }
    std::size_t out_features() const { return out_features_; }
    bool has_bias() const { return has_bias_; }

    // "weight", ("bias"), each name after `prefix` (Note [parameter names]).
    std::vector<NamedParameter> named_parameters(const std::string& prefix = "");
    static std::vector<ParameterShape> parameter_shapes(std::size_t in_features, std::size_t out_features,
                                                      bool has_bias, const std::string& prefix = "");

private:
    template <typename Visit>
    static void parameter_table(std::size_t in_features, std::size_t out_features, bool has_bias, Visit&& visit) {
        visit("weight", Shape{in_features, out_features}, &Linear::weight_);
        if (has_bias) visit("bias", Shape{out_features}, &Linear::bias_);
    }


    std::size_t in_features_;
    std::size_t out_features_;
    bool has_bias_;
    Tensor weight_;  // [in_features, out_features]
    Tensor bias_;    // [out_features] when has_bias_, otherwise a default tensor that is never read
};

}  // namespace kavri
