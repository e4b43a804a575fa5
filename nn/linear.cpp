/*
 * Implements a dense layer y = x W + b on Float32 CPU data, with W stored as [in_features,
 * out_features]. forward checks the input, flattens all leading dimensions into rows and makes one
 * dense_f32 call. When the input, weight or bias wants a gradient, forward attaches a node whose
 * backward computes each wanted gradient with its own kernel and passes it through deliver. The
 * four kernels are thin wrappers over dense_f32, transpose_f32 and add_column_sums_f32. The
 * header's parameter_table keeps named_parameters, parameter_shapes and the forward's checks on
 * the same entries.
 */
#include "nn/linear.h"

#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/block_pool.h"
#include "autograd/autograd.h"
#include "core/checks.h"
#include "kernels/dense.h"
#include "nn/init.h"

namespace kavri {

namespace {

// out: [rows, out_features]; input: [rows, in_features]; weight: [in_features, out_features];
// bias: [out_features] or null.
// out[r][o] = (sum over k of W[k][o] * x[r][k], float, k ascending) + b[o].
void linear_forward_kernel(float* out, const float* input, const float* weight, const float* bias, std::size_t rows,
                           std::size_t in_features, std::size_t out_features) {
    // The two numbers after input are its row and column strides: in_features and 1 for a
    // row-major [rows, in_features] matrix. The weight-gradient kernel passes them swapped to read
    // x transposed.
    dense_f32(out, input, in_features, 1, weight, bias, rows, in_features, out_features);
}

// dinput: [rows, in_features]; grad: [rows, out_features]; weight: [in_features, out_features].
// dinput[r][k] = sum over o of W[k][o] * g[r][o], float, o ascending. The weight is
// transposed once so that the sum walks contiguous rows and vectorises across k.
void linear_backward_input_kernel(float* dinput, const float* grad, const float* weight, std::size_t rows,
                                  std::size_t in_features, std::size_t out_features) {
    // The transposed scratch copy holds in_features * out_features floats and lives only for this
    // call.
    detail::PooledVector<float> weight_t(in_features * out_features);  // [out_features, in_features]
    transpose_f32(weight_t.data(), weight, in_features, out_features);
    dense_f32(dinput, grad, out_features, 1, weight_t.data(), nullptr, rows, out_features, in_features);
}

// dweight: [in_features, out_features]; input: [rows, in_features]; grad: [rows, out_features].
// dweight[k][o] = sum over r of x[r][k] * g[r][o], float, r ascending: A = x^T read through strides.
void linear_backward_weight_kernel(float* dweight, const float* input, const float* grad, std::size_t rows,
                                   std::size_t in_features, std::size_t out_features) {
    // Here the product's row count is in_features and its inner size is rows, so each output
    // element sums over the batch rows.
    dense_f32(dweight, input, 1, in_features, grad, nullptr, in_features, rows, out_features);
}

// dbias: [out_features]; grad: [rows, out_features]. dbias[o] = sum over r of g[r][o], r ascending.
void linear_backward_bias_kernel(float* dbias, const float* grad, std::size_t rows, std::size_t out_features) {
    add_column_sums_f32(dbias, grad, rows, out_features);
}

// This layer's delivery: strict about shape and type, then accumulate and recurse.
void deliver(const Tensor& tensor, const Tensor& gradient) {
    // Every computed gradient passes through here, so its shape and dtype are checked against its
    // tensor before deliver_gradient sees it; tensors that want no gradient are skipped.
    if (!tensor.requires_grad()) return;
    if (gradient.shape() != tensor.shape()) throw std::runtime_error("Linear backward: gradient shape mismatch");
    if (gradient.dtype() != DType::Float32) throw std::runtime_error("Linear backward: gradient must be Float32");
    deliver_gradient(tensor, gradient);
}

std::shared_ptr<AutogradNode> make_linear_node(const Tensor& input, const Tensor& weight, const Tensor& bias,
                                               bool has_bias, std::size_t in_features, std::size_t out_features) {
    auto node = std::make_shared<AutogradNode>();
    // The bias is listed as an input even when has_bias is false; in the backward, has_bias and
    // not the tensor decides whether a bias gradient is made.
    node->inputs = {input, weight, bias};
    node->backward = [input, weight, bias, has_bias, in_features, out_features](const Tensor& grad) {
        if (grad.dtype() != DType::Float32) throw std::runtime_error("Linear backward: gradient must be Float32");
        if (grad.ndim() != input.ndim()) throw std::runtime_error("Linear backward: gradient rank mismatch");
        const auto& gdims = grad.shape().dimensions();
        const auto& xdims = input.shape().dimensions();
        // Every dimension except the last must equal the input's, and the last must be
        // out_features. For example, input [2, 3, 4] with out_features 5 expects a gradient [2, 3,
        // 5].
        for (std::size_t d = 0; d + 1 < gdims.size(); ++d) {
            if (gdims[d] != xdims[d]) throw std::runtime_error("Linear backward: gradient leading dimension mismatch");
        }
        if (gdims.back() != out_features) {
            throw std::runtime_error("Linear backward: gradient output feature dimension mismatch");
        }
        // The constructor refuses a zero in_features, so this division is defined; the example
        // above gives rows = 6.
        const std::size_t rows = input.numel() / in_features;

        if (input.requires_grad()) {
            // dense_f32 overwrites all of dinput (and there is none without rows).
            Tensor dinput = Tensor::uninitialized(input.shape(), DType::Float32, input.device());
            if (rows > 0) {
                linear_backward_input_kernel(dinput.data_as<float>(), grad.data_as<float>(), weight.data_as<float>(),
                                             rows, in_features, out_features);
            }
            deliver(input, dinput);
        }
        if (weight.requires_grad()) {
            // Overwritten in full by a sum over the rows; zero when there are none.
            Tensor dweight = rows > 0 ? Tensor::uninitialized(Shape{in_features, out_features}, DType::Float32,
                                                              weight.device())
                                      : Tensor::zeros(Shape{in_features, out_features}, DType::Float32, weight.device());
            linear_backward_weight_kernel(dweight.data_as<float>(), input.data_as<float>(), grad.data_as<float>(), rows,
                                          in_features, out_features);
            deliver(weight, dweight);
        }
        if (has_bias && bias.requires_grad()) {
            // Unlike dinput and dweight, this buffer starts from zeros before the column sums.
            Tensor dbias = Tensor::zeros(Shape{out_features}, DType::Float32, bias.device());
            linear_backward_bias_kernel(dbias.data_as<float>(), grad.data_as<float>(), rows, out_features);
            deliver(bias, dbias);
        }
    };
    return node;
}

}  // namespace

Linear::Linear(std::size_t in_features, std::size_t out_features, bool has_bias)
    : in_features_(in_features), out_features_(out_features), has_bias_(has_bias) {
    // Zero sizes are refused so that rows = numel / in_features never divides by zero in forward
    // or backward.
    if (in_features_ == 0) throw std::invalid_argument("Linear: in_features must be greater than zero");
    if (out_features_ == 0) throw std::invalid_argument("Linear: out_features must be greater than zero");
    // Tensor::empty suffices because reset_parameters fills the weight and the bias just below.
    weight_ = Tensor::empty(Shape{in_features_, out_features_}, DType::Float32, Device::cpu());
    if (has_bias_) bias_ = Tensor::empty(Shape{out_features_}, DType::Float32, Device::cpu());
    weight_.requires_grad_(true);
    if (has_bias_) bias_.requires_grad_(true);
    reset_parameters();
}

void Linear::reset_parameters() {
    if (weight_.dtype() != DType::Float32) throw std::runtime_error("Linear::reset_parameters: weight must be Float32");
    if (!weight_.device().is_cpu()) {
        throw std::runtime_error("Linear::reset_parameters: only CPU device is currently supported");
    }
    require_parameter(weight_, Shape{in_features_, out_features_}, "Linear::reset_parameters", "weight");
    if (has_bias_) {
        if (bias_.dtype() != DType::Float32) throw std::runtime_error("Linear::reset_parameters: bias must be Float32");
        require_parameter(bias_, Shape{out_features_}, "Linear::reset_parameters", "bias");
    }
    // See Note [seeded initialisation].
    std::mt19937 generator(kLinearInitSeed);
    // Each reset builds a new generator from kLinearInitSeed, so every Linear with the same
    // in_features and out_features starts from identical weights.
    fill_uniform(weight_, generator, linear_init_bound(in_features_, out_features_));
    if (has_bias_) fill_constant(bias_, 0.0f);
}

Tensor Linear::forward(const Tensor& input) const {
    if (input.ndim() == 0) throw std::runtime_error("Linear::forward: input must have at least 1 dimension");
    if (input.dtype() != DType::Float32) throw std::runtime_error("Linear::forward: currently only Float32 is supported");
    if (!input.device().is_cpu()) throw std::runtime_error("Linear::forward: only CPU device is currently supported");
    // Only the last dimension is constrained; leading dimensions are flattened into rows, e.g. [2,
    // 3, 4] with in_features 4 gives 6 rows and an output of [2, 3, out_features].
    const std::size_t last = input.shape().dimensions().back();
    if (last != in_features_) {
        throw std::runtime_error("Linear::forward: input last dimension must be " + std::to_string(in_features_) +
                                 ", got " + std::to_string(last) + " for input shape " + input.shape().to_string());
    }
    parameter_table(in_features_, out_features_, has_bias_, check_parameters(*this, "Linear::forward"));

    std::vector<std::size_t> out_dims = input.shape().dimensions();
    out_dims.back() = out_features_;
    // The kernel overwrites every element (and there is none without rows).
    Tensor output = Tensor::uninitialized(Shape(out_dims), DType::Float32, input.device());
    const std::size_t rows = input.numel() / in_features_;
    if (rows > 0) {
        linear_forward_kernel(output.data_as<float>(), input.data_as<float>(), weight_.data_as<float>(),
                              has_bias_ ? bias_.data_as<float>() : nullptr, rows, in_features_, out_features_);
    }
    // The bias counts only when has_bias is set, as in the backward; when nothing wants a gradient
    // the output carries no graph.
    if (input.requires_grad() || weight_.requires_grad() || (has_bias_ && bias_.requires_grad())) {
        output.set_grad_fn(make_linear_node(input, weight_, bias_, has_bias_, in_features_, out_features_));
    }
    return output;
}

std::vector<NamedParameter> Linear::named_parameters(const std::string& prefix) {
    std::vector<NamedParameter> out;
    parameter_table(in_features_, out_features_, has_bias_, collect_parameters(*this, prefix, out));
    return out;
}

std::vector<ParameterShape> Linear::parameter_shapes(std::size_t in_features, std::size_t out_features, bool has_bias,
                                                   const std::string& prefix) {
    std::vector<ParameterShape> out;
    parameter_table(in_features, out_features, has_bias, collect_shapes(prefix, out));
    return out;
}

}  // namespace kavri
