// RMSNorm: checks and messages, forward and backward against plain double loops (bit for
// bit), the backward against central differences of a double forward, thread counts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "autograd/autograd.h"
#include "nn/rms_norm.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Sums the squares in double in index order and returns 1 / sqrt(mean square + eps). For example,
// the row [3, 4, 0, 0] has mean square 25 / 4 = 6.25.
double inverse_rms(const float* x, std::size_t n, float eps) {
    double sq = 0.0;
    for (std::size_t j = 0; j < n; ++j) sq = sq + static_cast<double>(x[j]) * static_cast<double>(x[j]);
    return 1.0 / std::sqrt(sq / static_cast<double>(n) + static_cast<double>(eps));
}

// Computes x * inv in double, multiplies by the weight promoted to double, and rounds to float
// once per element. The bit-for-bit test depends on the library using this same order.
std::vector<float> reference_forward(const std::vector<float>& x, const std::vector<float>& w, std::size_t n,
                                     float eps) {
    std::vector<float> y(x.size());
    // x.size() / n rows; the loop assumes x holds whole rows of width n.
    for (std::size_t r = 0; r < x.size() / n; ++r) {
        const double inv = inverse_rms(&x[r * n], n, eps);
        for (std::size_t j = 0; j < n; ++j) y[r * n + j] = static_cast<float>(x[r * n + j] * inv * w[j]);
    }
    return y;
}

// dx has the size of the input, and dw has one entry per column (n).
struct Grads {
    std::vector<float> dx, dw;
};

// Per row: h = g * w, xh = x * inv and s = sum of h * xh; then dx = (n * h - xh * s) * (inv / n).
// dw gathers xh * g over all rows.
Grads reference_backward(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& g,
                         std::size_t n, float eps) {
    Grads out{std::vector<float>(x.size(), 0.0f), std::vector<float>(n, 0.0f)};
    const double dn = static_cast<double>(n);
    for (std::size_t r = 0; r < x.size() / n; ++r) {
        const double inv = inverse_rms(&x[r * n], n, eps);
        std::vector<double> h(n), xh(n);
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            xh[j] = x[r * n + j] * inv;
            h[j] = static_cast<double>(g[r * n + j]) * w[j];
            s = s + h[j] * xh[j];
            // Each row's contribution is rounded to float before it is added to the float total.
            // The row order therefore fixes the bits of dw.
            out.dw[j] = out.dw[j] + static_cast<float>(xh[j] * g[r * n + j]);
        }
        for (std::size_t j = 0; j < n; ++j) {
            // The grouping (n * h - xh * s) * (inv / n) is kept as written, because a different
            // grouping can change the rounded float.
            out.dx[r * n + j] = static_cast<float>((dn * h[j] - xh[j] * s) * (inv / dn));
        }
    }
    return out;
}

}  // namespace

TEST(RMSNorm, ConstructorAndForwardChecks) {
    expect_throw<std::invalid_argument>([] { RMSNorm(0, 1e-5f); },
                                        "RMSNorm: normalized_shape must be greater than zero");
    // A NaN eps fails the greater-than-zero comparison and is refused like 0 and negative values.
    for (float eps : {0.0f, -1e-5f, std::numeric_limits<float>::quiet_NaN()}) {
        expect_throw<std::invalid_argument>([&] { RMSNorm(3, eps); }, "RMSNorm: eps must be greater than zero");
    }
    // A new module starts with weights of all ones that require a gradient.
    RMSNorm norm(3, 1e-5f);
    expect_bits_equal(norm.weight(), {1.0f, 1.0f, 1.0f}, "weight");
    EXPECT_TRUE(norm.weight().requires_grad());
    struct Row {
        Tensor input;
        const char* message;
    };
    // Each bad input is paired with its message: rank 1, Int64 storage, and a last dimension of 4
    // against normalized_shape 3.
    const Row rows[] = {
        {Tensor::zeros(Shape{3}), "RMSNorm::forward: input must have at least 2 dimensions"},
        {Tensor::zeros(Shape{2, 3}, DType::Int64), "RMSNorm::forward: input must be Float32"},
        {Tensor::zeros(Shape{2, 4}), "RMSNorm::forward: input last dimension does not match normalized_shape"},
    };
    for (const Row& row : rows) {
        expect_throw<std::runtime_error>([&] { norm.forward(row.input); }, row.message, row.message);
    }
    // The weight is replaced by a shape-[2] tensor, and forward checks the weight's shape on every
    // call.
    norm.weight() = Tensor::zeros(Shape{2});
    expect_throw<std::runtime_error>([&] { norm.forward(Tensor::zeros(Shape{1, 3})); },
                                     "RMSNorm::forward: weight must be a Float32 tensor of shape [3]");
    RMSNorm fresh(3, 1e-5f);
    // An input with zero rows still passes the checks and keeps its shape {2, 0, 3}.
    EXPECT_EQ(fresh.forward(Tensor::zeros(Shape{2, 0, 3})).shape(), (Shape{2, 0, 3}));
}

TEST(RMSNorm, KnownRows) {
    RMSNorm norm(4, 1e-6f);
    // [1, 1, 1, 1] has root mean square 1; [3, 4, 0, 0] has mean square 25/4.
    Tensor y = norm.forward(make_tensor(Shape{2, 4}, {1, 1, 1, 1, 3, 4, 0, 0}));
    // The row of ones has mean square 1; eps is the float 1e-6 widened to double, as in the
    // library.
    const double one = 1.0 / std::sqrt(1.0 + static_cast<double>(1e-6f));
    // 1 / sqrt(6.25 + eps) is about 0.4, so the outputs are about 3 * 0.4 = 1.2 and 4 * 0.4 = 1.6.
    const double half = 1.0 / std::sqrt(6.25 + static_cast<double>(1e-6f));
    const float o = static_cast<float>(one);
    expect_bits_equal(y, {o, o, o, o, static_cast<float>(3 * half), static_cast<float>(4 * half), 0.0f, 0.0f},
                      "known rows");
    // A loose check that the fifth output is close to 1.2.
    EXPECT_NEAR(y.data_as<float>()[4], 1.2, 1e-6);
    // A zero row stays zero (no mean, no shift).
    expect_bits_equal(norm.forward(Tensor::zeros(Shape{1, 4})), {0, 0, 0, 0}, "zero row");
}

TEST(RMSNorm, ForwardAndBackwardMatchDoubleLoopsBitForBit) {
    // The widths include n = 1 and odd sizes, and the row counts include a single row.
    for (std::size_t rows : {1, 3, 5, 9}) {
        for (std::size_t n : {1, 2, 7, 33}) {
            SCOPED_TRACE("rows " + std::to_string(rows) + " n " + std::to_string(n));
            RMSNorm norm(n, 1e-5f);
            fill(norm.weight(), random_values(n, 31, 0.5f, 1.5f));
            // The input seed depends on rows, so each row count sees different data.
            Tensor x = random_tensor(Shape{rows, n}, 33 + static_cast<std::uint32_t>(rows), -5.0f, 5.0f);
            x.requires_grad_(true);
            Tensor y = norm.forward(x);
            expect_bits_equal(y, reference_forward(values_of(x), values_of(norm.weight()), n, 1e-5f), "forward");
            const auto g = random_values(rows * n, 7);
            // The random upstream gradient g exercises both the dx and the dw formulas.
            y.backward(make_tensor(Shape{rows, n}, g));
            const Grads ref = reference_backward(values_of(x), values_of(norm.weight()), g, n, 1e-5f);
            expect_bits_equal(x.grad(), ref.dx, "input gradient");
            expect_bits_equal(norm.weight().grad(), ref.dw, "weight gradient");
        }
    }
}

TEST(RMSNorm, BackwardMatchesFiniteDifferences) {
    // Shape {2, 3, 6} flattens to 6 rows of width 6.
    const std::size_t n = 6, rows = 6;
    const Shape shape{2, 3, n};
    const float eps = 1e-3f;
    RMSNorm norm(n, eps);
    fill(norm.weight(), random_values(n, 41, 0.5f, 1.5f));
    Tensor x = random_tensor(shape, 43, -2.0f, 2.0f);
    x.requires_grad_(true);
    const auto gv = random_values(shape.numel(), 44);
    norm.forward(x).backward(make_tensor(shape, gv));

    // theta holds the input values first and then the n weights, so the first rows * n finite
    // differences are dx and the rest are dw.
    std::vector<double> theta = to_double(values_of(x));
    const auto wv = values_of(norm.weight());
    theta.insert(theta.end(), wv.begin(), wv.end());
    // The loss is the sum of g * y, whose gradient with respect to x and w is what backward
    // computes with seed g.
    auto loss = [&](const std::vector<double>& p) {
        const double* X = p.data();
        const double* W = X + rows * n;
        double total = 0.0;
        for (std::size_t r = 0; r < rows; ++r) {
            double sq = 0.0;
            for (std::size_t j = 0; j < n; ++j) sq += X[r * n + j] * X[r * n + j];
            // eps is the float 1e-3 widened to double, matching the module's own eps.
            const double inv = 1.0 / std::sqrt(sq / n + eps);
            for (std::size_t j = 0; j < n; ++j) total += gv[r * n + j] * X[r * n + j] * inv * W[j];
        }
        return total;
    };
    const auto fd = central_differences(loss, theta);
    expect_close(values_of(x.grad()), {fd.begin(), fd.begin() + rows * n}, 1e-5, 1e-4, "dx vs FD");
    expect_close(values_of(norm.weight().grad()), {fd.begin() + rows * n, fd.end()}, 1e-5, 1e-4, "dw vs FD");
}

// x does not require a gradient here; only the weight does.
TEST(RMSNorm, BackwardComputesOnlyWhatIsRequired) {
    RMSNorm norm(4, 1e-5f);
    Tensor x = random_tensor(Shape{2, 4}, 51);
    Tensor y = norm.forward(x);
    // A node is built because the weight requires a gradient.
    ASSERT_NE(y.grad_state()->grad_fn, nullptr);
    const auto node = y.grad_state()->grad_fn;
    // Calling the node directly: an Int64 gradient is refused, then a {1, 4} gradient against the
    // {2, 4} output is refused.
    expect_throw<std::runtime_error>([&] { node->backward(Tensor::zeros(Shape{2, 4}, DType::Int64)); },
                                     "RMSNorm backward: gradient must be Float32");
    expect_throw<std::runtime_error>([&] { node->backward(Tensor::zeros(Shape{1, 4})); },
                                     "RMSNorm backward: gradient shape mismatch");
    y.backward(Tensor::ones(Shape{2, 4}));
    EXPECT_TRUE(norm.weight().has_grad());
    // Only the weight receives a gradient; x is left without one.
    EXPECT_FALSE(x.has_grad());
    norm.weight().requires_grad_(false);
    // Once neither the input nor the weight requires a gradient, forward builds no graph.
    EXPECT_FALSE(norm.forward(x).requires_grad());
}

TEST(RMSNorm, ThreadCountsGiveIdenticalBits) {
    // Enough rows and columns for both the row split and the weight-column split.
    const std::size_t rows = 300, n = 160;
    // 300 rows by 160 columns is large enough for both splits named above.
    RMSNorm norm(n, 1e-5f);
    fill(norm.weight(), random_values(n, 71, 0.5f, 1.5f));
    const auto xv = random_values(rows * n, 72, -3.0f, 3.0f);
    const auto gv = random_values(rows * n, 73);
    // expect_same_bits_for_thread_counts runs the lambda, and its output, input gradient and
    // weight gradient must agree bit for bit.
    expect_same_bits_for_thread_counts([&] {
        // The same module's weight is used in every run, so its gradient is cleared first and each
        // run starts from nothing.
        norm.weight().zero_grad();
        Tensor x = make_tensor(Shape{rows, n}, xv, true);
        Tensor y = norm.forward(x);
        y.backward(make_tensor(Shape{rows, n}, gv));
        // output, input gradient, weight gradient
        return std::vector<std::vector<float>>{values_of(y), values_of(x.grad()), values_of(norm.weight().grad())};
    });
}
