// Linear: constructor and forward checks, forward against a plain float loop (bit for
// bit), backward against plain loops in the documented order (bit for bit) and against
// double-precision central differences, delivery order and accumulation.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "autograd/autograd.h"
#include "nn/linear.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// y[r][o] = (sum_k W[k][o] * x[r][k], float, k ascending) + b[o].
std::vector<float> reference_forward(const std::vector<float>& x, const std::vector<float>& w,
                                     const std::vector<float>* b, std::size_t rows, std::size_t in, std::size_t out) {
    // The weight is read as an in × out row-major matrix, with W[k][o] at k * out + o, matching
    // the layer's [in, out] weight shape; x and y are rows of length in and out.
    std::vector<float> y(rows * out);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t o = 0; o < out; ++o) {
            // The accumulator starts at +0 and adds each rounded product in ascending k. The bias
            // is added once after the full sum, never as the starting value, because the two
            // orders can round differently and the comparison is bit for bit.
            float s = 0.0f;
            for (std::size_t k = 0; k < in; ++k) s = s + w[k * out + o] * x[r * in + k];
            y[r * out + o] = b ? s + (*b)[o] : s;
        }
    return y;
}

// Reference gradients for input (rows × in), weight (in × out) and bias (out), in the same
// row-major layouts as the forward.
struct Grads {
    std::vector<float> dx, dw, db;
};

// The documented backward loops, literally.
Grads reference_backward(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& g,
                         std::size_t rows, std::size_t in, std::size_t out) {
    // All three start at zero because dw and db are built by repeated addition; starting from +0
    // also fixes the bits of a sum over zero rows.
    Grads r{std::vector<float>(rows * in, 0.0f), std::vector<float>(in * out, 0.0f), std::vector<float>(out, 0.0f)};
    // dx[i][k] is row i of g times row k of W, summed over o ascending, i.e. g multiplied by the
    // transposed weight.
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t k = 0; k < in; ++k) {
            float s = 0.0f;
            for (std::size_t o = 0; o < out; ++o) s = s + w[k * out + o] * g[i * out + o];
            r.dx[i * in + k] = s;
        }
    // Each dw element receives one rounded product per row, added in ascending row order; the k
    // and o loops only pick the element, so the bits depend on row order alone.
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t k = 0; k < in; ++k)
            for (std::size_t o = 0; o < out; ++o) r.dw[k * out + o] = r.dw[k * out + o] + x[i * in + k] * g[i * out + o];
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t o = 0; o < out; ++o) r.db[o] = r.db[o] + g[i * out + o];
    return r;
}

}  // namespace

TEST(Linear, ConstructorChecks) {
    expect_throw<std::invalid_argument>([] { Linear(0, 3, true); },
                                        "Linear: in_features must be greater than zero");
    // With both sizes zero the in_features message is the one reported, so in_features is checked
    // first.
    expect_throw<std::invalid_argument>([] { Linear(0, 0, true); },
                                        "Linear: in_features must be greater than zero", "in first");
    expect_throw<std::invalid_argument>([] { Linear(3, 0, false); },
                                        "Linear: out_features must be greater than zero");
    Linear layer(4, 3, false);
    EXPECT_EQ(layer.in_features(), 4u);
    EXPECT_EQ(layer.out_features(), 3u);
    EXPECT_FALSE(layer.has_bias());
    EXPECT_EQ(layer.weight().shape(), (Shape{4, 3}));
    EXPECT_FALSE(layer.bias().has_storage());
}

// Each block swaps in a tensor of the wrong dtype or shape through the writable accessor and
// expects reset_parameters to refuse it rather than fill it.
TEST(Linear, ResetParametersChecks) {
    {
        Linear layer(4, 3, true);
        layer.weight() = Tensor::zeros(Shape{4, 3}, DType::Int32);
        expect_throw<std::runtime_error>([&] { layer.reset_parameters(); },
                                         "Linear::reset_parameters: weight must be Float32");
    }
    {
        Linear layer(4, 3, true);
        layer.bias() = Tensor::zeros(Shape{3}, DType::Int64);
        expect_throw<std::runtime_error>([&] { layer.reset_parameters(); },
                                         "Linear::reset_parameters: bias must be Float32");
    }
    {
        // A replaced tensor of another shape fails instead of being written out of bounds.
        Linear layer(4, 3, true);
        // This tensor is Float32 but holds 2 values instead of 12, so the shape check rather than
        // the dtype check must catch it.
        layer.weight() = Tensor::zeros(Shape{2});
        expect_throw<std::runtime_error>([&] { layer.reset_parameters(); },
                                         "Linear::reset_parameters: weight must be a Float32 tensor of shape [4, 3]");
        // forward runs the same weight check, so the bad tensor is refused there as well.
        expect_throw<std::runtime_error>([&] { layer.forward(Tensor::zeros(Shape{1, 4})); },
                                         "Linear::forward: weight must be a Float32 tensor of shape [4, 3]");
    }
}

// Rows that break several rules at once pin the check order. The rank-0 Int64 tensor reports rank,
// so rank comes first; the [2, 3] Int32 tensor reports dtype, so dtype comes before the
// last-dimension check.
TEST(Linear, ForwardChecksInOrder) {
    Linear layer(4, 3, true);
    struct Row {
        Tensor input;
        const char* message;
    };
    const Row rows[] = {
        {Tensor(), "Linear::forward: input must have at least 1 dimension"},
        {Tensor::zeros(Shape{}, DType::Int64), "Linear::forward: input must have at least 1 dimension"},
        {Tensor::zeros(Shape{2, 4}, DType::Int64), "Linear::forward: currently only Float32 is supported"},
        {Tensor::zeros(Shape{2, 3}, DType::Int32), "Linear::forward: currently only Float32 is supported"},
        {Tensor::zeros(Shape{2, 3}), "Linear::forward: input last dimension must be 4, got 3 for input shape [2, 3]"},
        {Tensor::zeros(Shape{0}), "Linear::forward: input last dimension must be 4, got 0 for input shape [0]"},
    };
    for (const Row& row : rows) {
        expect_throw<std::runtime_error>([&] { layer.forward(row.input); }, row.message, row.message);
    }
}

TEST(Linear, ForwardMatchesPlainLoopBitForBit) {
    struct Case {
        Shape input_shape;
        Shape output_shape;
        std::size_t in, out;
        bool bias;
    };
    // Cases cover a rank-1 input (one row, rank-1 output), extra leading dimensions that pass
    // through to the output, a layer without bias, and inputs with zero rows.
    const Case cases[] = {
        {Shape{4}, Shape{3}, 4, 3, true},
        {Shape{2, 5, 4}, Shape{2, 5, 3}, 4, 3, true},
        {Shape{7, 33}, Shape{7, 17}, 33, 17, false},
        {Shape{3, 2, 40}, Shape{3, 2, 19}, 40, 19, true},
        {Shape{0, 4}, Shape{0, 3}, 4, 3, true},
        {Shape{2, 0, 4}, Shape{2, 0, 3}, 4, 3, false},
    };
    for (const Case& c : cases) {
        Linear layer(c.in, c.out, c.bias);
        // The bias gets nonzero values so its addition is exercised; a freshly built layer adds
        // nothing, as the zero-input check below shows.
        if (c.bias) fill(layer.bias(), random_values(c.out, 3, -2.0f, 2.0f));
        Tensor x = random_tensor(c.input_shape, 17, -3.0f, 3.0f);
        Tensor y = layer.forward(x);
        ASSERT_EQ(y.shape(), c.output_shape);
        EXPECT_EQ(y.dtype(), DType::Float32);
        const auto bias = c.bias ? values_of(layer.bias()) : std::vector<float>();
        // Leading dimensions flatten into rows: [2, 5, 4] gives 40 / 4 = 10 rows, and [0, 4] gives
        // 0 rows and an empty reference.
        expect_bits_equal(y,
                          reference_forward(values_of(x), values_of(layer.weight()),
                                            c.bias ? &bias : nullptr, x.numel() / c.in, c.in, c.out),
                          "forward " + c.input_shape.to_string());
    }
}

TEST(Linear, ZeroInputGivesZeroOutputAfterConstruction) {
    Linear layer(5, 4, true);
    // With x all zero each weighted sum is +0, so bit-exact +0 for all 3 × 4 outputs requires the
    // constructor to leave every bias value at zero.
    Tensor y = layer.forward(Tensor::zeros(Shape{3, 5}));
    expect_bits_equal(y, std::vector<float>(12, 0.0f), "zero input");
}

// A graph node appears when any of input, weight or bias requires gradients; the checks switch
// them off one at a time.
TEST(Linear, NodeOnlyWhenSomethingRequiresGradients) {
    Linear layer(4, 3, true);
    Tensor x = Tensor::zeros(Shape{2, 4});
    EXPECT_TRUE(layer.forward(x).requires_grad());  // parameters do
    layer.weight().requires_grad_(false);
    EXPECT_TRUE(layer.forward(x).requires_grad());  // bias still does
    layer.bias().requires_grad_(false);
    Tensor y = layer.forward(x);
    EXPECT_FALSE(y.requires_grad());
    EXPECT_EQ(y.grad_state()->grad_fn, nullptr);
    x.requires_grad_(true);
    Tensor z = layer.forward(x);
    ASSERT_NE(z.grad_state()->grad_fn, nullptr);
    EXPECT_FALSE(z.is_leaf());
    // The node lists three inputs even though only x still needs a gradient, and backward then
    // fills x alone.
    ASSERT_EQ(z.grad_state()->grad_fn->inputs.size(), 3u);
    z.backward(Tensor::ones(Shape{2, 3}));
    EXPECT_TRUE(x.has_grad());
    EXPECT_FALSE(layer.weight().has_grad());
    EXPECT_FALSE(layer.bias().has_grad());
}

TEST(Linear, BackwardMatchesDocumentedLoopsAndFiniteDifferences) {
    const std::size_t in = 9, out = 7;
    const Shape xs{2, 3, in};
    // rows is 2 × 3, the leading dimensions of xs flattened.
    const std::size_t rows = 6;
    Linear layer(in, out, true);
    fill(layer.bias(), random_values(out, 4));
    Tensor x = random_tensor(xs, 5);
    x.requires_grad_(true);
    const Tensor g = random_tensor(Shape{2, 3, out}, 6);
    layer.forward(x).backward(g);

    const auto xv = values_of(x);
    const auto wv = values_of(layer.weight());
    const auto bv = values_of(layer.bias());
    const auto gv = values_of(g);
    // The autograd results must equal the reference loops bit for bit, which fixes the
    // implementation's summation order.
    const Grads ref = reference_backward(xv, wv, gv, rows, in, out);
    expect_bits_equal(x.grad(), ref.dx, "input gradient");
    expect_bits_equal(layer.weight().grad(), ref.dw, "weight gradient");
    expect_bits_equal(layer.bias().grad(), ref.db, "bias gradient");

    // L(x, W, b) = sum of g * (x W + b), evaluated in double.
    std::vector<double> theta = to_double(xv);
    theta.insert(theta.end(), wv.begin(), wv.end());
    theta.insert(theta.end(), bv.begin(), bv.end());
    auto loss = [&](const std::vector<double>& p) {
        const double* X = p.data();
        const double* W = X + rows * in;
        const double* B = W + in * out;
        double total = 0.0;
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t o = 0; o < out; ++o) {
                double s = B[o];
                for (std::size_t k = 0; k < in; ++k) s += X[r * in + k] * W[k * out + o];
                total += gv[r * out + o] * s;
            }
        return total;
    };
    // The loss is linear in each single parameter, so central differences differ from the exact
    // derivative only by rounding. For x[r][k] that derivative is the sum over o of g[r][o] ×
    // W[k][o], the same as dx.
    const auto fd = central_differences(loss, theta);
    expect_close(values_of(x.grad()), {fd.begin(), fd.begin() + rows * in}, 1e-5, 1e-5, "dx vs FD");
    expect_close(values_of(layer.weight().grad()),
                 {fd.begin() + rows * in, fd.begin() + rows * in + in * out}, 1e-5, 1e-5, "dW vs FD");
    expect_close(values_of(layer.bias().grad()), {fd.end() - out, fd.end()}, 1e-5, 1e-5,
                 "db vs FD");
}

TEST(Linear, BackwardAccumulatesAndReadsCurrentValues) {
    Linear layer(3, 2, true);
    Tensor x = random_tensor(Shape{4, 3}, 8);
    Tensor y = layer.forward(x);
    const Tensor g = random_tensor(Shape{4, 2}, 9);
    // The same graph is run backward twice with the same g.
    y.backward(g);
    const auto once = values_of(layer.weight().grad());
    y.backward(g);
    std::vector<float> twice(once.size());
    // The first pass left exactly once in the gradient, so the second must produce once + once bit
    // for bit.
    for (std::size_t i = 0; i < once.size(); ++i) twice[i] = once[i] + once[i];
    expect_bits_equal(layer.weight().grad(), twice, "second pass adds");

    // The node holds the caller's input handle: a change made before the backward is seen.
    layer.weight().zero_grad();
    fill(x, std::vector<float>(12, 0.0f));
    y.backward(g);
    // Zero x makes every x[i][k] × g[i][o] product zero, so all 3 × 2 weight entries must be +0.
    expect_bits_equal(layer.weight().grad(), std::vector<float>(6, 0.0f), "reads current input");
}

// With zero rows every sum over rows is empty. Weight and bias still receive +0 gradients (12 and
// 3 values), and x gets a gradient of its own [0, 4] shape.
TEST(Linear, EmptyInputDeliversZeroGradients) {
    Linear layer(4, 3, true);
    Tensor x = Tensor::zeros(Shape{0, 4});
    x.requires_grad_(true);
    layer.forward(x).backward(Tensor::zeros(Shape{0, 3}));
    ASSERT_TRUE(layer.weight().has_grad());
    ASSERT_TRUE(layer.bias().has_grad());
    ASSERT_TRUE(x.has_grad());
    expect_bits_equal(layer.weight().grad(), std::vector<float>(12, 0.0f), "weight");
    expect_bits_equal(layer.bias().grad(), std::vector<float>(3, 0.0f), "bias");
    EXPECT_EQ(x.grad().shape(), (Shape{0, 4}));
}

TEST(Linear, BackwardChecksInOrder) {
    Linear layer(4, 3, true);
    Tensor y = layer.forward(Tensor::zeros(Shape{2, 4}));
    const auto node = y.grad_state()->grad_fn;
    ASSERT_NE(node, nullptr);
    struct Row {
        Tensor grad;
        const char* message;
    };
    // As in the forward checks, rows that break several rules pin the order: [5] Int32 reports
    // dtype before rank, and [3, 4] reports the leading dimension before the feature count of 4
    // instead of 3.
    const Row rows[] = {
        {Tensor::zeros(Shape{2, 3}, DType::Int64), "Linear backward: gradient must be Float32"},
        {Tensor::zeros(Shape{5}, DType::Int32), "Linear backward: gradient must be Float32"},
        {Tensor::zeros(Shape{6}), "Linear backward: gradient rank mismatch"},
        {Tensor::zeros(Shape{1, 2, 3}), "Linear backward: gradient rank mismatch"},
        {Tensor::zeros(Shape{3, 4}), "Linear backward: gradient leading dimension mismatch"},
        {Tensor::zeros(Shape{3, 3}), "Linear backward: gradient leading dimension mismatch"},
        {Tensor::zeros(Shape{2, 4}), "Linear backward: gradient output feature dimension mismatch"},
    };
    for (const Row& row : rows) {
        expect_throw<std::runtime_error>([&] { node->backward(row.grad); }, row.message, row.message);
    }
    // The checks run before any gradient is delivered, so seven failed calls leave the weight
    // without a gradient.
    EXPECT_FALSE(layer.weight().has_grad());  // nothing accumulated by a failed call
}

TEST(Linear, InputGraphIsProcessedBeforeTheWeightGradient) {
    // Depth first: the input's own node runs before the weight receives its gradient.
    Linear layer(2, 2, true);
    Tensor source = Tensor::zeros(Shape{1, 2});
    source.requires_grad_(true);
    Tensor x = Tensor::zeros(Shape{1, 2});
    bool weight_had_grad = true;
    int calls = 0;
    // A hand-made node becomes x's producer, with source as its only input; its backward records
    // whether the weight already had a gradient when it ran.
    auto upstream = std::make_shared<AutogradNode>();
    upstream->inputs = {source};
    const Tensor weight = layer.weight();
    // The weight handle is captured by value; the counter and flag are captured by reference.
    upstream->backward = [&, weight](const Tensor&) {
        ++calls;
        weight_had_grad = weight.has_grad();
    };
    x.set_grad_fn(upstream);
    layer.forward(x).backward(Tensor::ones(Shape{1, 2}));
    // Exactly one call must happen, with the weight still empty at that moment even though it
    // holds a gradient afterwards.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(weight_had_grad);
    EXPECT_TRUE(layer.weight().has_grad());
}
