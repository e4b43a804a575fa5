// LayerNorm: checks and messages, forward and backward against the documented double
// loops (bit for bit) and the backward against central differences of a double forward.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "autograd/autograd.h"
#include "nn/layer_norm.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Per-row statistics in double: the mean and the inverse standard deviation 1/sqrt(var + eps).
struct Stats {
    double mean, inv;
};

// A two-pass method. The first pass computes the mean and the second sums squared deviations, each
// summed left to right in double. The variance divides by n, not n-1. For example, [1,2,3] gives
// mean 2, squared sum 2 and variance 2/3.
Stats row_stats(const float* x, std::size_t n, float eps) {
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum = sum + static_cast<double>(x[j]);
    const double mean = sum / static_cast<double>(n);
    double sq = 0.0;
    for (std::size_t j = 0; j < n; ++j) sq = sq + (static_cast<double>(x[j]) - mean) * (static_cast<double>(x[j]) - mean);
    const double var = sq / static_cast<double>(n);
    return {mean, 1.0 / std::sqrt(var + static_cast<double>(eps))};
}

// Computes (x - mean) * inv * w + b entirely in double and rounds to float once per element. Rows
// are taken as x.size() / n.
std::vector<float> reference_forward(const std::vector<float>& x, const std::vector<float>& w,
                                     const std::vector<float>& b, std::size_t n, float eps) {
    std::vector<float> y(x.size());
    for (std::size_t r = 0; r < x.size() / n; ++r) {
        const Stats s = row_stats(&x[r * n], n, eps);
        for (std::size_t j = 0; j < n; ++j) {
            y[r * n + j] = static_cast<float>((static_cast<double>(x[r * n + j]) - s.mean) * s.inv * w[j] + b[j]);
        }
    }
    return y;
}

struct Grads {
    std::vector<float> dx, dw, db;
};

// Per row, xh is the normalized input, h = g*w, s1 = sum(h) and s2 = sum(h*xh). Then dx = (n*h -
// s1 - xh*s2) * inv / n. dw and db accumulate in float, one row after another, so their rounding
// depends on the row order.
Grads reference_backward(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& g,
                         std::size_t n, float eps) {
    const std::size_t rows = x.size() / n;
    Grads out{std::vector<float>(x.size(), 0.0f), std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    for (std::size_t r = 0; r < rows; ++r) {
        const Stats s = row_stats(&x[r * n], n, eps);
        double s1 = 0.0, s2 = 0.0;
        std::vector<double> h(n), xh(n);
        for (std::size_t j = 0; j < n; ++j) {
            xh[j] = (static_cast<double>(x[r * n + j]) - s.mean) * s.inv;
            h[j] = static_cast<double>(g[r * n + j]) * static_cast<double>(w[j]);
            s1 = s1 + h[j];
            s2 = s2 + h[j] * xh[j];
            out.dw[j] = out.dw[j] + static_cast<float>(xh[j] * static_cast<double>(g[r * n + j]));
            out.db[j] = out.db[j] + g[r * n + j];
        }
        for (std::size_t j = 0; j < n; ++j) {
            out.dx[r * n + j] = static_cast<float>((static_cast<double>(n) * h[j] - s1 - xh[j] * s2) *
                                                   (s.inv / static_cast<double>(n)));
        }
    }
    return out;
}

}  // namespace

// LayerNorm(0, 0) reports normalized_shape, so n is checked before eps. NaN must also be rejected.
// New norms start with weight 1 and bias 0.
TEST(LayerNorm, ConstructorChecks) {
    expect_throw<std::invalid_argument>([] { LayerNorm(0, 1e-5f); },
                                        "LayerNorm: normalized_shape must be greater than zero");
    expect_throw<std::invalid_argument>([] { LayerNorm(0, 0.0f); },
                                        "LayerNorm: normalized_shape must be greater than zero", "n first");
    for (float eps : {0.0f, -1e-5f, std::numeric_limits<float>::quiet_NaN()}) {
        expect_throw<std::invalid_argument>([&] { LayerNorm(3, eps); },
                                            "LayerNorm: eps must be greater than zero");
    }
    LayerNorm norm(3, 1e-5f);
    EXPECT_EQ(norm.normalized_shape(), 3u);
    EXPECT_EQ(norm.eps(), 1e-5f);
    expect_bits_equal(norm.weight(), {1.0f, 1.0f, 1.0f}, "weight");
    expect_bits_equal(norm.bias(), {0.0f, 0.0f, 0.0f}, "bias");
}

// reset_parameters checks the weight dtype before the bias dtype.
TEST(LayerNorm, ResetAndForwardChecksInOrder) {
    {
        LayerNorm norm(3, 1e-5f);
        norm.weight() = Tensor::zeros(Shape{3}, DType::Int32);
        norm.bias() = Tensor::zeros(Shape{3}, DType::Int32);
        expect_throw<std::runtime_error>([&] { norm.reset_parameters(); },
                                         "LayerNorm::reset_parameters: weight must be Float32");
        norm.weight() = Tensor::zeros(Shape{3});
        expect_throw<std::runtime_error>([&] { norm.reset_parameters(); },
                                         "LayerNorm::reset_parameters: bias must be Float32");
        expect_throw<std::runtime_error>([&] { norm.forward(Tensor::zeros(Shape{1, 3})); },
                                         "LayerNorm::forward: parameters must be Float32");
        // Input width 4 mismatches, yet the parameter dtype message wins, so parameters are
        // checked before the input.
        expect_throw<std::runtime_error>([&] { norm.forward(Tensor::zeros(Shape{1, 4})); },
                                         "LayerNorm::forward: parameters must be Float32", "before width");
        norm.bias() = Tensor::zeros(Shape{2});
        expect_throw<std::runtime_error>([&] { norm.forward(Tensor::zeros(Shape{1, 3})); },
                                         "LayerNorm::forward: bias must be a Float32 tensor of shape [3]");
    }
    LayerNorm norm(3, 1e-5f);
    struct Row {
        Tensor input;
        const char* message;
    };
    // A default Tensor and 1D tensors of any dtype fail the rank check first. Then dtype is
    // checked, then width.
    const Row rows[] = {
        {Tensor(), "LayerNorm::forward: input must have at least 2 dimensions"},
        {Tensor::zeros(Shape{3}), "LayerNorm::forward: input must have at least 2 dimensions"},
        {Tensor::zeros(Shape{3}, DType::Int64), "LayerNorm::forward: input must have at least 2 dimensions"},
        {Tensor::zeros(Shape{2, 3}, DType::Int64), "LayerNorm::forward: input must be Float32"},
        {Tensor::zeros(Shape{2, 4}), "LayerNorm::forward: input last dimension does not match normalized_shape"},
    };
    for (const Row& row : rows) {
        expect_throw<std::runtime_error>([&] { norm.forward(row.input); }, row.message, row.message);
    }
    // Zero rows are allowed: [2, 0, 3] returns an empty tensor of the same shape.
    EXPECT_EQ(norm.forward(Tensor::zeros(Shape{1, 3})).shape(), (Shape{1, 3}));
    EXPECT_EQ(norm.forward(Tensor::zeros(Shape{2, 0, 3})).shape(), (Shape{2, 0, 3}));
}

TEST(LayerNorm, KnownRows) {
    LayerNorm norm(3, 1e-5f);
    // [1, 2, 3]: mean 2, biased variance 2/3.
    Tensor y = norm.forward(make_tensor(Shape{1, 3}, {1.0f, 2.0f, 3.0f}));
    // inv = 1/sqrt(2/3 + eps), about 1.2247, which is close to sqrt(3/2). The middle output is
    // exactly 0 because x - mean is 0.
    const double inv = 1.0 / std::sqrt(2.0 / 3.0 + static_cast<double>(1e-5f));
    expect_bits_equal(y, {static_cast<float>(-inv), 0.0f, static_cast<float>(inv)}, "[1, 2, 3]");
    EXPECT_NEAR(y.data_as<float>()[2], 1.2247, 1e-4);
    // A constant row normalises to the bias.
    fill(norm.bias(), {0.5f, -0.25f, 2.0f});
    expect_bits_equal(norm.forward(make_tensor(Shape{1, 3}, {7.0f, 7.0f, 7.0f})),
                      {0.5f, -0.25f, 2.0f}, "constant row");
}

TEST(LayerNorm, ForwardMatchesDoubleLoopBitForBit) {
    // Row counts around the four-row interleaving of the statistics.
    for (std::size_t rows : {1, 3, 4, 5, 9}) {
        // Width 1 always has zero variance, so each output equals the bias. The seed changes with
        // the row count, giving each case different data.
        for (std::size_t n : {1, 2, 7, 33}) {
            LayerNorm norm(n, 1e-5f);
            fill(norm.weight(), random_values(n, 31, 0.5f, 1.5f));
            fill(norm.bias(), random_values(n, 32));
            Tensor x = random_tensor(Shape{rows, n}, 33 + static_cast<std::uint32_t>(rows), -5.0f, 5.0f);
            expect_bits_equal(norm.forward(x),
                              reference_forward(values_of(x), values_of(norm.weight()),
                                                values_of(norm.bias()), n, 1e-5f),
                              "rows " + std::to_string(rows) + " n " + std::to_string(n));
        }
    }
}

TEST(LayerNorm, BackwardMatchesDocumentedLoopsAndFiniteDifferences) {
    const std::size_t n = 6;
    // Normalizes over the last dimension of [2, 3, 6], giving 2 x 3 = 6 rows of width 6.
    const Shape shape{2, 3, n};
    const std::size_t rows = 6;
    const float eps = 1e-3f;
    LayerNorm norm(n, eps);
    fill(norm.weight(), random_values(n, 41, 0.5f, 1.5f));
    fill(norm.bias(), random_values(n, 42));
    Tensor x = random_tensor(shape, 43, -2.0f, 2.0f);
    x.requires_grad_(true);
    const auto gv = random_values(shape.numel(), 44);
    norm.forward(x).backward(make_tensor(shape, gv));

    const auto xv = values_of(x);
    const auto wv = values_of(norm.weight());
    const auto bv = values_of(norm.bias());
    const Grads ref = reference_backward(xv, wv, gv, n, eps);
    expect_bits_equal(x.grad(), ref.dx, "input gradient");
    expect_bits_equal(norm.weight().grad(), ref.dw, "weight gradient");
    expect_bits_equal(norm.bias().grad(), ref.db, "bias gradient");

    // Each row of the input gradient sums to zero.
    for (std::size_t r = 0; r < rows; ++r) {
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) s += x.grad().data_as<float>()[r * n + j];
        EXPECT_NEAR(s, 0.0, 1e-5) << "row " << r;
    }

    // theta packs x, then w, then b as doubles. The loss sum(g * y) has exactly the backward's
    // gradients for upstream g, and the finite differences are sliced back in the same order.
    std::vector<double> theta = to_double(xv);
    theta.insert(theta.end(), wv.begin(), wv.end());
    theta.insert(theta.end(), bv.begin(), bv.end());
    auto loss = [&](const std::vector<double>& p) {
        const double* X = p.data();
        const double* W = X + rows * n;
        const double* B = W + n;
        double total = 0.0;
        for (std::size_t r = 0; r < rows; ++r) {
            double mean = 0.0, var = 0.0;
            for (std::size_t j = 0; j < n; ++j) mean += X[r * n + j];
            mean /= n;
            for (std::size_t j = 0; j < n; ++j) var += (X[r * n + j] - mean) * (X[r * n + j] - mean);
            var /= n;
            const double inv = 1.0 / std::sqrt(var + eps);
            for (std::size_t j = 0; j < n; ++j) total += gv[r * n + j] * ((X[r * n + j] - mean) * inv * W[j] + B[j]);
        }
        return total;
    };
    const auto fd = central_differences(loss, theta);
    expect_close(values_of(x.grad()), {fd.begin(), fd.begin() + rows * n}, 1e-5, 1e-4, "dx vs FD");
    expect_close(values_of(norm.weight().grad()), {fd.begin() + rows * n, fd.end() - n}, 1e-5, 1e-4,
                 "dw vs FD");
    expect_close(values_of(norm.bias().grad()), {fd.end() - n, fd.end()}, 1e-5, 1e-4, "db vs FD");
}

// x has no gradient and the bias is frozen, so only the weight should receive one. The node still
// lists three inputs.
TEST(LayerNorm, BackwardComputesOnlyWhatIsRequired) {
    LayerNorm norm(4, 1e-5f);
    norm.bias().requires_grad_(false);
    Tensor x = random_tensor(Shape{2, 4}, 51);
    Tensor y = norm.forward(x);
    ASSERT_NE(y.grad_state()->grad_fn, nullptr);
    EXPECT_EQ(y.grad_state()->grad_fn->inputs.size(), 3u);
    y.backward(Tensor::ones(Shape{2, 4}));
    EXPECT_TRUE(norm.weight().has_grad());
    EXPECT_FALSE(norm.bias().has_grad());
    EXPECT_FALSE(x.has_grad());
    // With no input needing a gradient, forward builds no graph.
    norm.weight().requires_grad_(false);
    EXPECT_FALSE(norm.forward(x).requires_grad());
}

// The backward node checks dtype before shape: [1, 3] mismatches the [2, 3] output.
TEST(LayerNorm, BackwardChecksInOrder) {
    LayerNorm norm(3, 1e-5f);
    Tensor y = norm.forward(Tensor::zeros(Shape{2, 3}));
    const auto node = y.grad_state()->grad_fn;
    expect_throw<std::runtime_error>([&] { node->backward(Tensor::zeros(Shape{1, 3}, DType::Int64)); },
                                     "LayerNorm backward: gradient must be Float32");
    expect_throw<std::runtime_error>([&] { node->backward(Tensor::zeros(Shape{1, 3})); },
                                     "LayerNorm backward: gradient shape mismatch");
    // A correctly shaped zero gradient still sets the weight gradient.
    node->backward(Tensor::zeros(Shape{2, 3}));
    EXPECT_TRUE(norm.weight().has_grad());
}
