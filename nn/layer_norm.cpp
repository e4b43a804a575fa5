#include "nn/layer_norm.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "autograd/autograd.h"
#include "core/checks.h"
#include "kernels/parallel.h"
#include "nn/init.h"

namespace kavri {

namespace {

// Row statistics of RB rows at once: every row keeps its own sequential double sums
// (index ascending, from 0), and interleaving the independent rows hides the add latency.
// x: [RB, n]; mean, inv: [RB].
template <int RB>
inline void row_statistics(const float* x, std::size_t n, double eps, double* mean, double* inv) {
    const double dn = static_cast<double>(n);
    double sum[RB];
    for (int r = 0; r < RB; ++r) sum[r] = 0.0;
    for (std::size_t j = 0; j < n; ++j)
        for (int r = 0; r < RB; ++r) sum[r] += static_cast<double>(x[r * n + j]);
    for (int r = 0; r < RB; ++r) mean[r] = sum[r] / dn;
    double sq[RB];
    for (int r = 0; r < RB; ++r) sq[r] = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        for (int r = 0; r < RB; ++r) {
            const double d = static_cast<double>(x[r * n + j]) - mean[r];
            sq[r] += d * d;
        }
    }
    for (int r = 0; r < RB; ++r) inv[r] = 1.0 / std::sqrt(sq[r] / dn + eps);
}

// Statistics of `rows` consecutive rows, four at a time.
// x: [rows, n]; mean, inv: [rows].
void all_row_statistics(const float* x, std::size_t rows, std::size_t n, double eps, double* mean, double* inv) {
    std::size_t r = 0;
    for (; r + 4 <= rows; r += 4) row_statistics<4>(x + r * n, n, eps, mean + r, inv + r);
    for (; r < rows; ++r) row_statistics<1>(x + r * n, n, eps, mean + r, inv + r);
}

// out: [rows, n]; input: [rows, n]; weight, bias: [n].
// y_j = float((x_j - mean) * inv * w_j + b_j), left to right in double.
void layer_norm_forward_rows(float* __restrict out, const float* __restrict input, const float* __restrict weight,
                             const float* __restrict bias, std::size_t rows, std::size_t n, double eps) {
    std::vector<double> mean(rows);
    std::vector<double> inv(rows);
    all_row_statistics(input, rows, n, eps, mean.data(), inv.data());
    for (std::size_t r = 0; r < rows; ++r) {
        const float* x = input + r * n;
        float* y = out + r * n;
        const double m = mean[r];
        const double s = inv[r];
        for (std::size_t j = 0; j < n; ++j) {
            y[j] = static_cast<float>((static_cast<double>(x[j]) - m) * s * static_cast<double>(weight[j]) +
                                      static_cast<double>(bias[j]));
        }
    }
}

// Rows are independent outputs (Note [deterministic threads]).
void layer_norm_forward_kernel(float* out, const float* input, const float* weight, const float* bias,
                               std::size_t rows, std::size_t n, double eps) {
    const std::size_t grain = std::max<std::size_t>(4, 16384 / std::max<std::size_t>(1, n));
    parallel::for_ranges(rows, grain, 4, [&](std::size_t b, std::size_t e) {
        layer_norm_forward_rows(out + b * n, input + b * n, weight, bias, e - b, n, eps);
    });
}

// dinput: [rows, n] or null; dweight, dbias: [n] or null (accumulated over rows in
// increasing order); input, grad: [rows, n]; weight: [n].
void layer_norm_backward_kernel(float* __restrict dinput, float* __restrict dweight, float* __restrict dbias,
                                const float* __restrict input, const float* __restrict grad,
                                const float* __restrict weight, std::size_t rows, std::size_t n, double eps) {
    std::vector<double> mean(rows);
    std::vector<double> inv(rows);
    all_row_statistics(input, rows, n, eps, mean.data(), inv.data());
    const double dn = static_cast<double>(n);
    std::vector<double> xhat(n);
    std::vector<double> h(n);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* x = input + r * n;
        const float* g = grad + r * n;
        const double m = mean[r];
        const double s = inv[r];
        for (std::size_t j = 0; j < n; ++j) {
            xhat[j] = (static_cast<double>(x[j]) - m) * s;
            h[j] = static_cast<double>(g[j]) * static_cast<double>(weight[j]);
        }
        double s1 = 0.0;
        double s2 = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            s1 += h[j];
            s2 += h[j] * xhat[j];
        }
        if (dweight != nullptr) {
            for (std::size_t j = 0; j < n; ++j) dweight[j] += static_cast<float>(xhat[j] * static_cast<double>(g[j]));
        }
        if (dbias != nullptr) {
            for (std::size_t j = 0; j < n; ++j) dbias[j] += g[j];
        }
        if (dinput != nullptr) {
            float* dx = dinput + r * n;
            const double scale = s / dn;
            for (std::size_t j = 0; j < n; ++j) {
                dx[j] = static_cast<float>((dn * h[j] - s1 - xhat[j] * s2) * scale);
            }
        }
    }
}

std::shared_ptr<AutogradNode> make_layer_norm_node(const Tensor& input, const Tensor& weight, const Tensor& bias,
                                                   std::size_t n, float eps) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input, weight, bias};
    node->backward = [input, weight, bias, n, eps](const Tensor& grad) {
        if (grad.dtype() != DType::Float32) throw std::runtime_error("LayerNorm backward: gradient must be Float32");
        if (grad.shape() != input.shape()) throw std::runtime_error("LayerNorm backward: gradient shape mismatch");
        if (n == 0 || input.numel() % n != 0) throw std::runtime_error("LayerNorm backward: invalid normalized shape");
        const std::size_t rows = input.numel() / n;
        const bool want_input = input.requires_grad();
        const bool want_weight = weight.requires_grad();
        const bool want_bias = bias.requires_grad();
        Tensor dinput, dweight, dbias;
        if (want_input) dinput = Tensor::zeros(input.shape(), DType::Float32, input.device());
        if (want_weight) dweight = Tensor::zeros(Shape{n}, DType::Float32, weight.device());
        if (want_bias) dbias = Tensor::zeros(Shape{n}, DType::Float32, bias.device());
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
    if (!(eps_ > 0.0f)) throw std::invalid_argument("LayerNorm: eps must be greater than zero");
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
    require_parameter(weight_, Shape{normalized_shape_}, "LayerNorm::reset_parameters", "weight");
    require_parameter(bias_, Shape{normalized_shape_}, "LayerNorm::reset_parameters", "bias");
    fill_constant(weight_, 1.0f);
    fill_constant(bias_, 0.0f);
}

Tensor LayerNorm::forward(const Tensor& input) const {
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
    require_parameter(weight_, Shape{normalized_shape_}, "LayerNorm::forward", "weight");
    require_parameter(bias_, Shape{normalized_shape_}, "LayerNorm::forward", "bias");

    Tensor output = Tensor::zeros(input.shape(), DType::Float32, input.device());
    const std::size_t rows = input.numel() / normalized_shape_;
    if (rows > 0) {
        layer_norm_forward_kernel(output.data_as<float>(), input.data_as<float>(), weight_.data_as<float>(),
                                  bias_.data_as<float>(), rows, normalized_shape_, static_cast<double>(eps_));
    }
    if (input.requires_grad() || weight_.requires_grad() || bias_.requires_grad()) {
        output.set_grad_fn(make_layer_norm_node(input, weight_, bias_, normalized_shape_, eps_));
    }
    return output;
}

}  // namespace kavri
