/*
 * Implements LayerNorm over the last dimension for Float32 CPU tensors. The constructor checks the
 * sizes and sets the scale to one and the shift to zero. forward checks the input and parameters
 * and runs the forward kernel over each row. When the input, weight or bias wants a gradient,
 * forward attaches a node whose backward runs the matching kernel and delivers to each tensor that
 * wants one. The header's parameter_table feeds named_parameters, parameter_shapes and the checks
 * in forward and reset_parameters, so all of them walk the same two entries.
 */
#include "nn/layer_norm.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "autograd/autograd.h"
#include "core/checks.h"
#include "kernels/layer_norm.h"
#include "nn/init.h"

namespace kavri {

namespace {

// Builds the backward node for one forward call. It captures the input, both parameters, n and eps
// by value, so the gradient can be computed after the forward has returned. The kernel gets a null
// pointer for any of the three gradients that no tensor wants.
std::shared_ptr<AutogradNode> make_layer_norm_node(const Tensor& input, const Tensor& weight, const Tensor& bias,
                                                   std::size_t n, float eps) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input, weight, bias};
    node->backward = [input, weight, bias, n, eps](const Tensor& grad) {
        if (grad.dtype() != DType::Float32) throw std::runtime_error("LayerNorm backward: gradient must be Float32");
        if (grad.shape() != input.shape()) throw std::runtime_error("LayerNorm backward: gradient shape mismatch");
        // Repeats the forward's shape rule so a malformed gradient fails before any arithmetic;
        // for example, input [2, 5, 8] with n = 8 gives 10 rows.
        if (n == 0 || input.numel() % n != 0) throw std::runtime_error("LayerNorm backward: invalid normalized shape");
        const std::size_t rows = input.numel() / n;
        const bool want_input = input.requires_grad();
        const bool want_weight = weight.requires_grad();
        const bool want_bias = bias.requires_grad();
        Tensor dinput, dweight, dbias;
        // The kernel writes every row of dinput; the parameter gradients are summed into, from zero.
        if (want_input) dinput = Tensor::uninitialized(input.shape(), DType::Float32, input.device());
        if (want_weight) dweight = Tensor::zeros(Shape{n}, DType::Float32, weight.device());
        if (want_bias) dbias = Tensor::zeros(Shape{n}, DType::Float32, bias.device());
        // An input with a zero-sized leading dimension has no rows: the kernel is not called,
        // dweight and dbias are delivered as zeros and dinput has no elements.
        if (rows > 0) {
            layer_norm_backward_kernel(want_input ? dinput.data_as<float>() : nullptr,
                                       want_weight ? dweight.data_as<float>() : nullptr,
                                       want_bias ? dbias.data_as<float>() : nullptr, input.data_as<float>(),
                                       grad.data_as<float>(), weight.data_as<float>(), rows, n,
                                       static_cast<double>(eps));
        }
        if (want_input) deliver_gradient(input, dinput);
        if (want_weight) deliver_gradient(weight, dweight);
        if (want_bias) deliver_gradient(bias, dbias);
    };
    return node;
}

}  // namespace

LayerNorm::LayerNorm(std::size_t normalized_shape, float eps) : normalized_shape_(normalized_shape), eps_(eps) {
    if (normalized_shape_ == 0) throw std::invalid_argument("LayerNorm: normalized_shape must be greater than zero");
    // Written as !(eps > 0) so that a NaN eps is rejected as well as zero and negative values.
    if (!(eps_ > 0.0f)) throw std::invalid_argument("LayerNorm: eps must be greater than zero");
    // reset_parameters writes these values again; it can also be called on its own later to
    // restore scale 1 and shift 0.
    weight_ = Tensor::ones(Shape{normalized_shape_}, DType::Float32, Device::cpu());
    bias_ = Tensor::zeros(Shape{normalized_shape_}, DType::Float32, Device::cpu());
    weight_.requires_grad_(true);
    bias_.requires_grad_(true);
    reset_parameters();
}

void LayerNorm::reset_parameters() {
    if (weight_.dtype() != DType::Float32) {
        throw std::runtime_error("LayerNorm::reset_parameters: weight must be Float32");
    }
    if (bias_.dtype() != DType::Float32) throw std::runtime_error("LayerNorm::reset_parameters: bias must be Float32");
    parameter_table(normalized_shape_, check_parameters(*this, "LayerNorm::reset_parameters"));
    fill_constant(weight_, 1.0f);
    fill_constant(bias_, 0.0f);
}

Tensor LayerNorm::forward(const Tensor& input) const {
    // A lone [E] vector is refused. Otherwise the kernel sees the input as rows of
    // normalized_shape values, e.g. [4, 16, 64] with normalized_shape 64 is 64 rows.
    if (input.ndim() < 2) throw std::runtime_error("LayerNorm::forward: input must have at least 2 dimensions");
    if (input.dtype() != DType::Float32) throw std::runtime_error("LayerNorm::forward: input must be Float32");
    if (!input.device().is_cpu()) {
        throw std::runtime_error("LayerNorm::forward: only CPU device is currently supported");
    }
    if (weight_.dtype() != DType::Float32 || bias_.dtype() != DType::Float32) {
        throw std::runtime_error("LayerNorm::forward: parameters must be Float32");
    }
    if (input.shape().dimensions().back() != normalized_shape_) {
        throw std::runtime_error("LayerNorm::forward: input last dimension does not match normalized_shape");
    }
    // The same table drives named_parameters, so the entries passed to the check here are exactly
    // the ones named_parameters hands out.
    parameter_table(normalized_shape_, check_parameters(*this, "LayerNorm::forward"));

    Tensor output = Tensor::uninitialized(input.shape(), DType::Float32, input.device());  // every row written
    const std::size_t rows = input.numel() / normalized_shape_;
    if (rows > 0) {
        layer_norm_forward_kernel(output.data_as<float>(), input.data_as<float>(), weight_.data_as<float>(),
                                  bias_.data_as<float>(), rows, normalized_shape_, static_cast<double>(eps_));
    }
    // With all three tensors frozen no node is attached and the output carries no graph.
    if (input.requires_grad() || weight_.requires_grad() || bias_.requires_grad()) {
        output.set_grad_fn(make_layer_norm_node(input, weight_, bias_, normalized_shape_, eps_));
    }
    return output;
}

std::vector<NamedParameter> LayerNorm::named_parameters(const std::string& prefix) {
    std::vector<NamedParameter> out;
    parameter_table(normalized_shape_, collect_parameters(*this, prefix, out));
    return out;
}

std::vector<ParameterShape> LayerNorm::parameter_shapes(std::size_t normalized_shape, const std::string& prefix) {
    std::vector<ParameterShape> out;
    parameter_table(normalized_shape, collect_shapes(prefix, out));
    return out;
}

}  // namespace kavri
