/*
 * Reduces a whole Float32 CPU tensor to a rank-0 tensor by sum, mean, max or min. Each forward
 * computes its value with one sequential scan and, when the input requires gradients, attaches an
 * autograd node. The node factories capture the input in a closure whose backward function spreads
 * the scalar gradient back over the input's shape: to every element for sum, divided by the
 * element count for mean, and only to the positions equal to the extreme for max and min. Mean,
 * max and min refuse empty inputs, while sum of an empty tensor yields 0.
 */
#include "ops/reduction.h"

#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "ops/elementwise.h"

namespace kavri {

namespace {

// x: [n]. Sequential single-precision sum from 0 in element order (never reassociated).
float sum_values(const float* x, std::size_t n) {
    // Starting from +0.0f, an empty input returns 0. Order matters: [1e8, 1, -1e8] yields 0
    // because 1e8 + 1 rounds back to 1e8 in float.
    float acc = 0.0f;
    for (std::size_t i = 0; i < n; ++i) acc += x[i];
    return acc;
}

// x: [n], n > 0. The first element wins until a later one compares strictly better, so
// a NaN in front stays and a later NaN never replaces the running value.
float max_value(const float* x, std::size_t n) {
    float m = x[0];
    for (std::size_t i = 1; i < n; ++i)
        if (m < x[i]) m = x[i];
    return m;
}

// Mirror of max_value with the comparison reversed, so the first of equal minima is kept and NaN
// placement behaves the same way. It also needs n > 0, which min checks before calling.
float min_value(const float* x, std::size_t n) {
    float m = x[0];
    for (std::size_t i = 1; i < n; ++i)
        if (x[i] < m) m = x[i];
    return m;
}

// Rank-0 (empty Shape) Float32 tensor on the input's device holding value; zeros allocates the
// single element before it is overwritten.
Tensor scalar_result(float value, const Tensor& input) {
    Tensor result = Tensor::zeros(Shape(), DType::Float32, input.device());
    *result.data_as<float>() = value;
    return result;
}

// Records the single input and the backward closure; the closure is later given the result's
// gradient.
std::shared_ptr<AutogradNode> unary_node(const Tensor& input, std::function<void(const Tensor&)> backward) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input};
    node->backward = std::move(backward);
    return node;
}

// Backward functions; x is the node's copy of the input, g the result's gradient.

void sum_backward(const Tensor& x, const Tensor& g) {
    if (!x.requires_grad()) return;
    // Multiplying ones of x's shape by the rank-0 g gives each element the gradient g; for
    // example, x of shape [2, 3] with g = 5 receives a [2, 3] tensor of 5s.
    backward_tensor(x, mul(Tensor::ones(x.shape(), DType::Float32, x.device()), g));
}

void mean_backward(const Tensor& x, const Tensor& g) {
    if (!x.requires_grad()) return;
    // The count goes into a rank-0 tensor so the division by numel can use div. For example, 4
    // elements with g = 2 give each element 0.5. numel is never 0 here, because mean refuses empty
    // inputs.
    Tensor count = Tensor::zeros(Shape(), DType::Float32, x.device());
    *count.data_as<float>() = static_cast<float>(x.numel());
    backward_tensor(x, div(mul(Tensor::ones(x.shape(), DType::Float32, x.device()), g), count));
}

// The extreme value is found again from x's current elements instead of being stored;
// ties share the gradient equally, and a NaN extreme matches nothing.
template <float (*Extreme)(const float*, std::size_t)>
void extreme_backward(const Tensor& x, const Tensor& g, const char* op) {
    // These checks run before the requires_grad early return, so a gradient that is not scalar or
    // not Float32 CPU is refused even when x would receive nothing.
    if (g.numel() != 1) throw std::runtime_error(std::string(op) + " backward: expected scalar gradient");
    require_float32_cpu(g, (std::string(op) + " backward").c_str());
    if (!x.requires_grad()) return;
    const float* xv = x.data_as<float>();
    const std::size_t n = x.numel();
    KAVRI_INVARIANT(n > 0);  // the forward refused empty inputs and shapes never change
    const float m = Extreme(xv, n);
    std::size_t ties = 0;
    // For example, with max and x = [2, 5, 5]: m = 5 and ties = 2, so g = 1 gives each 5 a share
    // of 0.5 and the 2 nothing.
    for (std::size_t i = 0; i < n; ++i) ties += xv[i] == m ? 1 : 0;
    const float share = *g.data_as<float>() / static_cast<float>(ties);
    Tensor contribution = Tensor::zeros(x.shape(), DType::Float32, x.device());
    float* c = contribution.data_as<float>();
    for (std::size_t i = 0; i < n; ++i)
        if (xv[i] == m) c[i] = share;
    backward_tensor(x, contribution);
}

}  // namespace

std::shared_ptr<AutogradNode> make_sum_node(const Tensor& input) {
    if (!input.requires_grad()) return nullptr;
    // The closure holds its own Tensor copy of input, which the backward function receives as x.
    return unary_node(input, [input](const Tensor& g) { sum_backward(input, g); });
}

std::shared_ptr<AutogradNode> make_mean_node(const Tensor& input) {
    if (!input.requires_grad()) return nullptr;
    return unary_node(input, [input](const Tensor& g) { mean_backward(input, g); });
}

std::shared_ptr<AutogradNode> make_max_node(const Tensor& input) {
    if (!input.requires_grad()) return nullptr;
    return unary_node(input, [input](const Tensor& g) { extreme_backward<max_value>(input, g, "max"); });
}

std::shared_ptr<AutogradNode> make_min_node(const Tensor& input) {
    if (!input.requires_grad()) return nullptr;
    return unary_node(input, [input](const Tensor& g) { extreme_backward<min_value>(input, g, "min"); });
}

Tensor sum(const Tensor& input) {
    require_float32_cpu(input, "sum");
    Tensor result = scalar_result(sum_values(input.data_as<float>(), input.numel()), input);
    // make_sum_node would also return null here; the check skips set_grad_fn entirely for inputs
    // without gradients.
    if (input.requires_grad()) result.set_grad_fn(make_sum_node(input));
    return result;
}

Tensor mean(const Tensor& input) {
    require_float32_cpu(input, "mean");
    const std::size_t n = input.numel();
    // Refused before summing, since the empty sum 0 divided by n = 0 would give NaN.
    if (n == 0) throw std::runtime_error("mean: cannot calculate mean of empty tensor");
    const float total = sum_values(input.data_as<float>(), n);
    // The float sum is divided by n converted to float; for example, [1, 2, 3, 4] gives 10 / 4 =
    // 2.5.
    Tensor result = scalar_result(total / static_cast<float>(n), input);
    if (input.requires_grad()) result.set_grad_fn(make_mean_node(input));
    return result;
}

Tensor max(const Tensor& input) {
    require_float32_cpu(input, "max");
    const std::size_t n = input.numel();
    if (n == 0) throw std::runtime_error("max: cannot calculate maximum of empty tensor");
    Tensor result = scalar_result(max_value(input.data_as<float>(), n), input);
    if (input.requires_grad()) result.set_grad_fn(make_max_node(input));
    return result;
}

Tensor min(const Tensor& input) {
    require_float32_cpu(input, "min");
    const std::size_t n = input.numel();
    if (n == 0) throw std::runtime_error("min: cannot calculate minimum of empty tensor");
    Tensor result = scalar_result(min_value(input.data_as<float>(), n), input);
    if (input.requires_grad()) result.set_grad_fn(make_min_node(input));
    return result;
}

}  // namespace kavri
