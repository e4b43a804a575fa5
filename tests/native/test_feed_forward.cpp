// FeedForward: GELU values, checks and messages, forward and backward against the
// documented loops (bit for bit) and the backward against central differences of a
// double-precision forward.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/autograd.h"
#include "autograd/grad_mode.h"
#include "kernels/precision.h"
#include "nn/feed_forward.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Checks FeedForward, which maps the last dimension E to H through input_weight [E, H] and an
// optional input_bias, applies GELU, then maps back to E through output_weight [H, E] and an
// optional output_bias. Reference code reproduces this in float with plain loops: params_of copies
// the parameters out, reference_forward wraps a double-evaluated GELU between two
// reference_project calls, and reference_backward runs the gradient loops in a fixed order so
// results can be compared bit for bit. randomise replaces the initial parameters with random ones
// so every term contributes, and a double-precision loss over the flattened x, W1, b1, W2 and b2
// checks the gradients by central differences.
struct Params {
    std::vector<float> w1, b1, w2, b2;  // b1, b2 empty without bias
};

// Without bias the two bias vectors stay empty; they then add nothing when concatenated into the
// finite-difference parameter vector.
Params params_of(const FeedForward& ff) {
    Params p{values_of(ff.input_weight()), {}, values_of(ff.output_weight()), {}};
    if (ff.has_bias()) {
        p.b1 = values_of(ff.input_bias());
        p.b2 = values_of(ff.output_bias());
    }
    return p;
}

// The exact GELU, x · Φ(x) = 0.5x(1 + erf(x/√2)), evaluated in double; the constant is √2.
double ref_gelu(double v) { return (v * 0.5) * (std::erf(v / 1.4142135623730951) + 1.0); }
double ref_gelu_derivative(double v) {
    // Φ(x) + x·φ(x) with φ(x) = exp(-x²/2)/√(2π), the constant being √(2π). At 0 this gives 0.5 +
    // 0 = 0.5.
    return 0.5 * (std::erf(v / 1.4142135623730951) + 1.0) + (std::exp((-0.5 * v) * v) / 2.5066282746310002) * v;
}

// rows counts the E-length rows; the hidden values are rows × H, each GELU result rounded to float
// before the second projection.
std::vector<float> reference_forward(const std::vector<float>& x, const Params& p, std::size_t rows, std::size_t E,
                                     std::size_t H) {
    auto h = reference_project(x, p.w1, p.b1, rows, E, H);
    for (float& v : h) v = static_cast<float>(ref_gelu(v));
    return reference_project(h, p.w2, p.b2, rows, H, E);
}

struct Grads {
    std::vector<float> dx, dw1, db1, dw2, db2;
};

// The documented backward loops, literally (steps 2 to 6).
Grads reference_backward(const std::vector<float>& x, const Params& p, const std::vector<float>& g, std::size_t rows,
                         std::size_t E, std::size_t H) {
    // Pre-activations are recomputed from the values passed in, so a reference built after a
    // change to x or W1 reflects that change.
    const auto pre = reference_project(x, p.w1, p.b1, rows, E, H);
    std::vector<float> act(pre.size());
    for (std::size_t i = 0; i < pre.size(); ++i) act[i] = static_cast<float>(ref_gelu(pre[i]));
    Grads d{std::vector<float>(rows * E, 0.0f), std::vector<float>(E * H, 0.0f), std::vector<float>(H, 0.0f),
            std::vector<float>(H * E, 0.0f), std::vector<float>(E, 0.0f)};
    std::vector<float> d_act(rows * H, 0.0f), dpre(rows * H);
    // Output projection backward: db2 sums γ over rows, dW2[j, o] gains act·γ, and d_act gains
    // W2[j, o]·γ. The r, o, j nesting fixes the float summation order the layer must match.
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t o = 0; o < E; ++o) {
            const float gamma = g[r * E + o];
            d.db2[o] = d.db2[o] + gamma;
            for (std::size_t j = 0; j < H; ++j) {
                d.dw2[j * E + o] = d.dw2[j * E + o] + act[r * H + j] * gamma;
                d_act[r * H + j] = d_act[r * H + j] + p.w2[j * E + o] * gamma;
            }
        }
    // The GELU slope is rounded to float before multiplying by the incoming gradient, as the
    // bitwise comparison requires.
    for (std::size_t i = 0; i < rows * H; ++i) dpre[i] = static_cast<float>(ref_gelu_derivative(pre[i])) * d_act[i];
    // Input projection backward with W1 laid out [E, H], so element (k, j) is at k * H + j; δ
    // feeds db1, dW1 and dx.
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < H; ++j) {
            const float delta = dpre[r * H + j];
            d.db1[j] = d.db1[j] + delta;
            for (std::size_t k = 0; k < E; ++k) {
                d.dw1[k * H + j] = d.dw1[k * H + j] + x[r * E + k] * delta;
                d.dx[r * E + k] = d.dx[r * E + k] + p.w1[k * H + j] * delta;
            }
        }
    return d;
}

// Each parameter gets its own seed offset so no two share a random stream; weights are drawn from
// [-0.8, 0.8].
void randomise(FeedForward& ff, std::uint32_t seed) {
    fill(ff.input_weight(), random_values(ff.input_weight().numel(), seed, -0.8f, 0.8f));
    fill(ff.output_weight(), random_values(ff.output_weight().numel(), seed + 1, -0.8f, 0.8f));
    if (ff.has_bias()) {
        fill(ff.input_bias(), random_values(ff.hidden_dim(), seed + 2));
        fill(ff.output_bias(), random_values(ff.embed_dim(), seed + 3));
    }
}

}  // namespace

TEST(FeedForward, GeluValues) {
    EXPECT_EQ(gelu(0.0f), 0.0f);
    EXPECT_EQ(gelu_derivative(0.0f), 0.5f);
    // GELU(1) equals Φ(1), and GELU(-1) = -(1 - Φ(1)), hence the mirrored digits.
    EXPECT_NEAR(gelu(1.0f), 0.8413447, 1e-7);
    EXPECT_NEAR(gelu(-1.0f), -0.1586553, 1e-7);
    for (float v : {-7.5f, -1.0f, -0.3f, 0.25f, 2.0f, 9.0f}) {
        // Exact equality means the float functions round the double formulas exactly at these
        // points.
        EXPECT_EQ(gelu(v), static_cast<float>(ref_gelu(v))) << v;
        EXPECT_EQ(gelu_derivative(v), static_cast<float>(ref_gelu_derivative(v))) << v;
        // The derivative agrees with central differences of the double GELU.
        const double h = 1e-6;
        // A step of 1e-6 leaves a truncation error far below the 1e-6 tolerance.
        EXPECT_NEAR(gelu_derivative(v), (ref_gelu(v + h) - ref_gelu(v - h)) / (2 * h), 1e-6) << v;
    }
}

TEST(FeedForward, ConstructorChecks) {
    expect_throw<std::invalid_argument>([] { FeedForward(0, 4, true); },
                                        "FeedForward: embed_dim must be greater than zero");
    // With both sizes zero the embed_dim message wins, so that check comes first.
    expect_throw<std::invalid_argument>([] { FeedForward(0, 0, true); },
                                        "FeedForward: embed_dim must be greater than zero", "embed first");
    expect_throw<std::invalid_argument>([] { FeedForward(4, 0, false); },
                                        "FeedForward: hidden_dim must be greater than zero");
    FeedForward ff(4, 6, false);
    EXPECT_EQ(ff.embed_dim(), 4u);
    EXPECT_EQ(ff.hidden_dim(), 6u);
    EXPECT_FALSE(ff.has_bias());
    EXPECT_EQ(ff.input_weight().shape(), (Shape{4, 6}));
    EXPECT_EQ(ff.output_weight().shape(), (Shape{6, 4}));
    // Without bias the bias tensors exist but hold no storage.
    EXPECT_FALSE(ff.input_bias().has_storage());
    EXPECT_FALSE(ff.output_bias().has_storage());
}

TEST(FeedForward, ForwardChecksInOrder) {
    FeedForward ff(8, 4, true);
    struct Row {
        Tensor input;
        const char* message;
    };
    // Rank is checked before dtype ([8] Int64 gives the rank message), dtype before the last
    // dimension, and the last dimension before the row count ([0, 6] reports the 6). A zero row
    // count fails for 2D and a zero middle dimension fails for 3D.
    const Row rows[] = {
        {Tensor(), "FeedForward::forward: input must be 2D or 3D"},
        {Tensor::zeros(Shape{8}), "FeedForward::forward: input must be 2D or 3D"},
        {Tensor::zeros(Shape{1, 1, 1, 8}), "FeedForward::forward: input must be 2D or 3D"},
        {Tensor::zeros(Shape{8}, DType::Int64), "FeedForward::forward: input must be 2D or 3D"},
        {Tensor::zeros(Shape{2, 8}, DType::Int64), "FeedForward::forward: only Float32 is currently supported"},
        {Tensor::zeros(Shape{2, 6}), "FeedForward::forward: input last dimension must be 8, got 6"},
        {Tensor::zeros(Shape{0, 6}), "FeedForward::forward: input last dimension must be 8, got 6"},
        {Tensor::zeros(Shape{0, 8}), "FeedForward::forward: sequence length must be greater than zero"},
        {Tensor::zeros(Shape{2, 0, 8}), "FeedForward::forward: sequence length must be greater than zero"},
    };
    for (const Row& row : rows) {
        expect_throw<std::runtime_error>([&] { ff.forward(row.input); }, row.message, row.message);
    }
    // A zero leading batch in 3D is still accepted and returns an empty output of the same shape.
    Tensor empty = ff.forward(Tensor::zeros(Shape{0, 3, 8}));
    EXPECT_EQ(empty.shape(), (Shape{0, 3, 8}));
    // A transposed output_weight has the right element count but the wrong shape; forward and
    // reset_parameters both refuse it.
    ff.output_weight() = Tensor::zeros(Shape{8, 4});
    expect_throw<std::runtime_error>([&] { ff.forward(Tensor::zeros(Shape{1, 8})); },
                                     "FeedForward::forward: output_weight must be a Float32 tensor of shape [4, 8]");
    expect_throw<std::runtime_error>(
        [&] { ff.reset_parameters(); },
        "FeedForward::reset_parameters: output_weight must be a Float32 tensor of shape [4, 8]");
}

TEST(FeedForward, ZeroInputGivesZeroOutputAfterConstruction) {
    FeedForward ff(5, 7, true);
    // With zero input each projection reduces to its bias and GELU(0) is 0, so an all-zero result
    // depends on the biases a new layer starts with.
    expect_bits_equal(ff.forward(Tensor::zeros(Shape{2, 5})), std::vector<float>(10, 0.0f), "zero");
}

TEST(FeedForward, ForwardMatchesDocumentedLoopsBitForBit) {
    struct Case {
        Shape shape;
        std::size_t E, H;
        bool bias;
    };
    const Case cases[] = {
        {Shape{1, 3}, 3, 5, true},
        {Shape{2, 3, 8}, 8, 32, true},
        {Shape{5, 13}, 13, 9, false},
        {Shape{3, 7, 17}, 17, 40, true},
    };
    for (const Case& c : cases) {
        FeedForward ff(c.E, c.H, c.bias);
        randomise(ff, 61);
        Tensor x = random_tensor(c.shape, 62, -2.0f, 2.0f);
        // Rows are numel / E; for {2, 3, 8} that is 48 / 8 = 6.
        const auto want = reference_forward(values_of(x), params_of(ff), x.numel() / c.E, c.E, c.H);
        // With a node (training evaluates GELU's slope with its value and keeps both for the
        // backward) and without.
        Tensor y = ff.forward(x);
        ASSERT_EQ(y.shape(), c.shape);
        // The input does not require gradients, but the parameters do, so the training forward
        // builds a node.
        ASSERT_TRUE(y.requires_grad());
        expect_bits_equal(y, want, "forward " + c.shape.to_string());
        {
            const NoGradGuard no_grad;
            expect_bits_equal(ff.forward(x), want, "forward without gradients " + c.shape.to_string());
        }
        // The fast precision has no loop to match here, but the same two forwards agree.
        const PrecisionGuard fast(Precision::Fast);
        const std::vector<float> fast_training = values_of(ff.forward(x));
        const NoGradGuard no_grad;
        expect_bits_equal(ff.forward(x), fast_training, "fast forward without gradients " + c.shape.to_string());
    }
}

TEST(FeedForward, BackwardMatchesDocumentedLoopsAndFiniteDifferences) {
    for (bool bias : {true, false}) {
        // rows is 2 · 3, the product of the leading dimensions of shape.
        const std::size_t E = 5, H = 7, rows = 6;
        const Shape shape{2, 3, E};
        FeedForward ff(E, H, bias);
        randomise(ff, 71);
        Tensor x = random_tensor(shape, 72, -1.5f, 1.5f);
        x.requires_grad_(true);
        const auto gv = random_values(shape.numel(), 73);
        ff.forward(x).backward(make_tensor(shape, gv));

        const auto xv = values_of(x);
        const Params p = params_of(ff);
        const Grads ref = reference_backward(xv, p, gv, rows, E, H);
        const std::string tag = bias ? " (bias)" : " (no bias)";
        expect_bits_equal(x.grad(), ref.dx, "input gradient" + tag);
        expect_bits_equal(ff.input_weight().grad(), ref.dw1, "input_weight gradient" + tag);
        expect_bits_equal(ff.output_weight().grad(), ref.dw2, "output_weight gradient" + tag);
        if (bias) {
            expect_bits_equal(ff.input_bias().grad(), ref.db1, "input_bias gradient");
            expect_bits_equal(ff.output_bias().grad(), ref.db2, "output_bias gradient");
        } else {
            EXPECT_FALSE(ff.input_bias().has_grad());
            EXPECT_FALSE(ff.output_bias().has_grad());
        }

        // Parameters flattened as x, W1, b1, W2, b2 (biases only with bias); L = sum g * y in double.
        std::vector<double> theta = to_double(xv);
        for (const auto* v : {&p.w1, &p.b1, &p.w2, &p.b2}) theta.insert(theta.end(), v->begin(), v->end());
        auto loss = [&](const std::vector<double>& t) {
            const double* X = t.data();
            const double* W1 = X + rows * E;
            const double* B1 = W1 + E * H;
            const double* W2 = B1 + (bias ? H : 0);
            const double* B2 = W2 + H * E;
            double total = 0.0;
            std::vector<double> h(H);
            // The same two projections and GELU as the layer, done wholly in double; the loss is Σ
            // g·y.
            for (std::size_t r = 0; r < rows; ++r) {
                for (std::size_t j = 0; j < H; ++j) {
                    double s = bias ? B1[j] : 0.0;
                    for (std::size_t k = 0; k < E; ++k) s += X[r * E + k] * W1[k * H + j];
                    h[j] = ref_gelu(s);
                }
                for (std::size_t o = 0; o < E; ++o) {
                    double s = bias ? B2[o] : 0.0;
                    for (std::size_t j = 0; j < H; ++j) s += h[j] * W2[j * E + o];
                    total += gv[r * E + o] * s;
                }
            }
            return total;
        };
        const auto fd = central_differences(loss, theta);
        std::size_t at = 0;
        // Slices the finite-difference vector in the order theta was built, so each gradient is
        // compared with its own block.
        auto next = [&](std::size_t count) {
            std::vector<double> part(fd.begin() + at, fd.begin() + at + count);
            at += count;
            return part;
        };
        // Looser tolerances than the linear layers, since float rounding passes through GELU and
        // two projections.
        expect_close(values_of(x.grad()), next(rows * E), 1e-5, 1e-4, "dx vs FD" + tag);
        expect_close(values_of(ff.input_weight().grad()), next(E * H), 1e-5, 1e-4, "dW1 vs FD" + tag);
        if (bias) expect_close(values_of(ff.input_bias().grad()), next(H), 1e-5, 1e-4, "db1 vs FD");
        expect_close(values_of(ff.output_weight().grad()), next(H * E), 1e-5, 1e-4, "dW2 vs FD" + tag);
        if (bias) expect_close(values_of(ff.output_bias().grad()), next(E), 1e-5, 1e-4, "db2 vs FD");
    }
}

TEST(FeedForward, BackwardTwiceAccumulatesIdentically) {
    // The first pass starts from the GELU values and slopes the forward kept, the second
    // projects the input again: both give the same gradients.
    for (auto [mode, precision] : {std::pair{BackwardMode::DepthFirst, Precision::Exact},
                                   std::pair{BackwardMode::Accumulated, Precision::Exact},
                                   std::pair{BackwardMode::Accumulated, Precision::Fast}}) {
        const PrecisionGuard guard(precision);
        FeedForward ff(4, 6, true);
        Tensor x = random_tensor(Shape{3, 4}, 81);
        Tensor y = ff.forward(x);
        const Tensor g = random_tensor(Shape{3, 4}, 82);
        y.backward(g, mode);
        const auto once_w1 = values_of(ff.input_weight().grad());
        const auto once_w2 = values_of(ff.output_weight().grad());
        // The second backward adds onto the first. Doubling a float is exact, so the bitwise check
        // requires the second pass to produce exactly the first pass's gradient.
        y.backward(g, mode);
        for (const auto& [grad, once] : {std::pair{&ff.input_weight().grad(), &once_w1},
                                         std::pair{&ff.output_weight().grad(), &once_w2}}) {
            std::vector<float> twice(once->size());
            for (std::size_t i = 0; i < once->size(); ++i) twice[i] = (*once)[i] + (*once)[i];
            expect_bits_equal(*grad, twice, "second pass adds the same gradient");
        }
    }
}

TEST(FeedForward, BackwardSeesChangesMadeAfterTheForward) {
    // The kept GELU values must not hide a change to the input or the input projection's
    // parameters: the backward computes from the values present when it runs.
    enum class Change { Input, InputWeight, InputBias };
    // Each change touches what the hidden activations are computed from, so stale kept values
    // would give a different gradient.
    for (Change change : {Change::Input, Change::InputWeight, Change::InputBias}) {
        const std::size_t E = 5, H = 7, rows = 6;
        const Shape shape{rows, E};
        FeedForward ff(E, H, true);
        randomise(ff, 171);
        Tensor x = random_tensor(shape, 172, -1.5f, 1.5f);
        x.requires_grad_(true);
        const auto gv = random_values(shape.numel(), 173);
        Tensor y = ff.forward(x);
        switch (change) {
            // Element 7 of the [6, 5] input is row 1, column 2.
            case Change::Input: x.data_as<float>()[7] += 0.75f; break;
            case Change::InputWeight: ff.input_weight().data_as<float>()[3] -= 0.5f; break;
            case Change::InputBias: ff.input_bias().data_as<float>()[2] += 0.25f; break;
        }
        y.backward(make_tensor(shape, gv));
        // The reference is built from the changed values, so a match shows the backward read the
        // values present when it ran.
        const Grads ref = reference_backward(values_of(x), params_of(ff), gv, rows, E, H);
        const std::string tag = " (change " + std::to_string(static_cast<int>(change)) + ")";
        expect_bits_equal(x.grad(), ref.dx, "input gradient" + tag);
        expect_bits_equal(ff.input_weight().grad(), ref.dw1, "input_weight gradient" + tag);
        expect_bits_equal(ff.input_bias().grad(), ref.db1, "input_bias gradient" + tag);
        expect_bits_equal(ff.output_weight().grad(), ref.dw2, "output_weight gradient" + tag);
    }
}

TEST(FeedForward, NodeAndPartialGradients) {
    FeedForward ff(3, 4, true);
    Tensor x = random_tensor(Shape{2, 3}, 91);
    // Only output_bias still requires gradients, which is enough for a node to be built.
    ff.input_weight().requires_grad_(false);
    ff.input_bias().requires_grad_(false);
    ff.output_weight().requires_grad_(false);
    Tensor y = ff.forward(x);
    ASSERT_NE(y.grad_state()->grad_fn, nullptr);  // output_bias still requires gradients
    // The node lists five inputs, x and four parameters, even though only one of them requires a
    // gradient here.
    EXPECT_EQ(y.grad_state()->grad_fn->inputs.size(), 5u);
    y.backward(Tensor::ones(Shape{2, 3}));
    // g is all ones over two rows, so each entry of the output bias gradient is 1 + 1 = 2.
    expect_bits_equal(ff.output_bias().grad(), {2.0f, 2.0f, 2.0f}, "column sums of g");
    EXPECT_FALSE(ff.input_weight().has_grad());
    ff.output_bias().requires_grad_(false);
    // Once nothing requires gradients, the forward builds no node.
    EXPECT_FALSE(ff.forward(x).requires_grad());

    // Empty batch: the created gradients are delivered as zeros.
    FeedForward empty(3, 4, true);
    // An empty batch still delivers gradients: input_weight gets 3 · 4 = 12 zeros, and the input
    // gets a gradient too.
    Tensor e = Tensor::zeros(Shape{0, 2, 3});
    e.requires_grad_(true);
    empty.forward(e).backward(Tensor::zeros(Shape{0, 2, 3}));
    expect_bits_equal(empty.input_weight().grad(), std::vector<float>(12, 0.0f), "empty batch");
    EXPECT_TRUE(e.has_grad());
}

TEST(FeedForward, BackwardChecks) {
    FeedForward ff(3, 4, true);
    Tensor y = ff.forward(Tensor::zeros(Shape{2, 3}));
    const auto node = y.grad_state()->grad_fn;
    // The dtype check comes before the shape check, since [1, 3] Int32 is wrong in both.
    expect_throw<std::runtime_error>([&] { node->backward(Tensor::zeros(Shape{1, 3}, DType::Int32)); },
                                     "FeedForward backward: gradient must be Float32");
    expect_throw<std::runtime_error>([&] { node->backward(Tensor::zeros(Shape{1, 3})); },
                                     "FeedForward backward: gradient shape mismatch");
    expect_throw<std::runtime_error>([&] { node->backward(Tensor::zeros(Shape{1, 2, 3})); },
                                     "FeedForward backward: gradient shape mismatch");
    // A backward that throws leaves no gradient on the parameters.
    EXPECT_FALSE(ff.input_weight().has_grad());
}
