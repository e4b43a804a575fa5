// SwiGLUFeedForward: checks and messages, forward and backward against plain loops in the
// documented order (bit for bit), the backward against central differences of a double
// forward, and thread counts.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "autograd/autograd.h"
#include "nn/swiglu_feed_forward.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Tests SwiGLUFeedForward, whose forward the reference loops here compute as y = (silu(x·W1 + b1)
// ⊙ (x·W3 + b3))·W2 + b2. params_of copies the block's parameters out and randomise overwrites
// them with seeded values. reference_forward and reference_backward then recompute the output and
// every gradient with plain loops, so the tests can demand identical bits. A second check packs
// the input and all parameters into one double vector and compares the autograd gradients with
// central differences of a double loss. The remaining tests cover argument and gradient checks,
// which tensors receive gradients, and identical bits across thread counts.
struct Params {
    // All weights are row-major: w1 and w3 are E×H and w2 is H×E, matching the index arithmetic
    // k*H + j and j*E + o in the reference loops.
    std::vector<float> w1, b1, w3, b3, w2, b2;  // empty biases: none
};

// Snapshots the block's current values so the references see exactly what the block used; without
// bias the three bias vectors stay empty.
Params params_of(const SwiGLUFeedForward& ff) {
    Params p{values_of(ff.gate_weight()), {}, values_of(ff.up_weight()), {}, values_of(ff.down_weight()), {}};
    // The comma operator keeps all three bias copies under the single has_bias test.
    if (ff.has_bias()) p.b1 = values_of(ff.gate_bias()), p.b3 = values_of(ff.up_bias()), p.b2 = values_of(ff.down_bias());
    return p;
}

// Each of the six tensors gets its own seed (seed through seed + 5), so their values differ while
// a test stays reproducible. Weights are drawn from -0.6..0.6 and biases from random_values'
// default range.
void randomise(SwiGLUFeedForward& ff, std::uint32_t seed) {
    const std::size_t E = ff.embed_dim(), H = ff.hidden_dim();
    fill(ff.gate_weight(), random_values(E * H, seed, -0.6f, 0.6f));
    fill(ff.up_weight(), random_values(E * H, seed + 1, -0.6f, 0.6f));
    fill(ff.down_weight(), random_values(H * E, seed + 2, -0.6f, 0.6f));
    if (ff.has_bias()) {
        fill(ff.gate_bias(), random_values(H, seed + 3));
        fill(ff.up_bias(), random_values(H, seed + 4));
        fill(ff.down_bias(), random_values(E, seed + 5));
    }
}

// silu(a) = a·σ(a), computed in double; silu(0) = 0, which is why a zero input with zero biases
// gives a zero output.
double silu(double a) { return a / (1.0 + std::exp(-a)); }
// Derivative of a·σ(a): σ + a·σ·(1−σ) = σ·(1 + a·(1−σ)). At a = 0, s = 0.5 and the result is 0.5.
double dsilu(double a) {
    const double s = 1.0 / (1.0 + std::exp(-a));
    return s * (1.0 + a * (1.0 - s));
}

// Forward keeps the intermediates the backward needs: a is the gate pre-activation, u the up
// projection, h = silu(a)·u, and y the output.
struct Forward {
    std::vector<float> a, u, h, y;
};

// The product silu(a)·u is formed in double and rounded once to float. Because the test compares
// bits, this single rounding is part of the order the block must reproduce.
Forward reference_forward(const std::vector<float>& x, const Params& p, std::size_t rows, std::size_t E,
                          std::size_t H) {
    Forward f;
    f.a = reference_project(x, p.w1, p.b1, rows, E, H);
    f.u = reference_project(x, p.w3, p.b3, rows, E, H);
    f.h.resize(rows * H);
    for (std::size_t i = 0; i < f.h.size(); ++i) f.h[i] = static_cast<float>(silu(f.a[i]) * f.u[i]);
    f.y = reference_project(f.h, p.w2, p.b2, rows, H, E);
    return f;
}

// Grads holds one gradient per parameter, sized like it, plus dx of rows×E; a bias gradient is
// filled even when the block has no bias and is then simply not compared.
struct Grads {
    std::vector<float> dx, dw1, db1, dw3, db3, dw2, db2;
};

// Plain float loops, each sum in increasing index order.
Grads reference_backward(const std::vector<float>& x, const std::vector<float>& g, const Params& p,
                         std::size_t rows, std::size_t E, std::size_t H) {
    // The forward is recomputed here to recover a, u and h rather than being passed in.
    const Forward f = reference_forward(x, p, rows, E, H);
    // The initialiser list must follow Grads' field order (dx, dw1, db1, dw3, db3, dw2, db2), or
    // sizes and names would be mismatched.
    Grads d{std::vector<float>(rows * E, 0.0f), std::vector<float>(E * H, 0.0f), std::vector<float>(H, 0.0f),
            std::vector<float>(E * H, 0.0f),    std::vector<float>(H, 0.0f),     std::vector<float>(H * E, 0.0f),
            std::vector<float>(E, 0.0f)};
    // da and du are the gradients with respect to the pre-activations a and u, for each row and
    // hidden unit.
    std::vector<float> da(rows * H), du(rows * H);
    // The first pass walks the rows in order, so db2 and dw2 are summed over r in increasing order
    // with a float rounding after each addition.
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t o = 0; o < E; ++o) d.db2[o] = d.db2[o] + g[r * E + o];
        // dw2[j][o] accumulates h[r][j]·g[r][o]; the explicit d = d + term form keeps each step a
        // float addition.
        for (std::size_t j = 0; j < H; ++j)
            for (std::size_t o = 0; o < E; ++o) d.dw2[j * E + o] = d.dw2[j * E + o] + f.h[r * H + j] * g[r * E + o];
        for (std::size_t j = 0; j < H; ++j) {
            // dh = Σ_o g[r][o]·W2[j][o] is the gradient reaching h, summed in float over o in
            // increasing order.
            float dh = 0.0f;
            for (std::size_t o = 0; o < E; ++o) dh = dh + g[r * E + o] * p.w2[j * E + o];
            const std::size_t i = r * H + j;
            // Chain rule through h = silu(a)·u: da = dh·u·silu'(a) and du = dh·silu(a), each
            // evaluated in double and rounded once.
            da[i] = static_cast<float>(static_cast<double>(dh) * f.u[i] * dsilu(f.a[i]));
            du[i] = static_cast<float>(static_cast<double>(dh) * silu(f.a[i]));
        }
    }
    // This second pass needs every da and du, so it runs only after the first pass has finished
    // all rows.
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = 0; j < H; ++j) {
            d.db1[j] = d.db1[j] + da[r * H + j];
            d.db3[j] = d.db3[j] + du[r * H + j];
            // dw1 and dw3 are E×H, so input feature k and hidden unit j meet at k*H + j, summed
            // over rows in increasing r.
            for (std::size_t k = 0; k < E; ++k) {
                d.dw1[k * H + j] = d.dw1[k * H + j] + x[r * E + k] * da[r * H + j];
                d.dw3[k * H + j] = d.dw3[k * H + j] + x[r * E + k] * du[r * H + j];
            }
        }
        // For each input feature, one float accumulator takes all da·W1 terms first and then all
        // du·W3 terms. Interleaving the two sums would change the rounding and the bits.
        for (std::size_t k = 0; k < E; ++k) {
            float s = 0.0f;
            for (std::size_t j = 0; j < H; ++j) s = s + da[r * H + j] * p.w1[k * H + j];
            for (std::size_t j = 0; j < H; ++j) s = s + du[r * H + j] * p.w3[k * H + j];
            d.dx[r * E + k] = s;
        }
    }
    return d;
}

}  // namespace

// Construction refuses zero sizes, and forward validates rank, dtype, width and row count with
// exact messages.
TEST(SwiGLUFeedForward, ConstructionAndForwardChecks) {
    expect_throw<std::invalid_argument>([] { SwiGLUFeedForward(0, 4, true); },
                                        "SwiGLUFeedForward: embed_dim must be greater than zero");
    expect_throw<std::invalid_argument>([] { SwiGLUFeedForward(4, 0, true); },
                                        "SwiGLUFeedForward: hidden_dim must be greater than zero");
    // With bias off the bias tensors are empty; up_weight is embed×hidden (8×6) and down_weight
    // hidden×embed (6×8).
    SwiGLUFeedForward ff(8, 6, false);
    EXPECT_TRUE(ff.gate_bias().empty());
    EXPECT_EQ(ff.up_weight().shape(), (Shape{8, 6}));
    EXPECT_EQ(ff.down_weight().shape(), (Shape{6, 8}));
    struct Row {
        Tensor input;
        const char* message;
    };
    // Rank 1 and rank 4 are both rejected, and so is a 2D input with zero rows.
    const Row rows[] = {
        {Tensor::zeros(Shape{8}), "SwiGLUFeedForward::forward: input must be 2D or 3D"},
        {Tensor::zeros(Shape{1, 1, 1, 8}), "SwiGLUFeedForward::forward: input must be 2D or 3D"},
        {Tensor::zeros(Shape{2, 8}, DType::Int64), "SwiGLUFeedForward::forward: only Float32 is currently supported"},
        {Tensor::zeros(Shape{3, 6}), "SwiGLUFeedForward::forward: input last dimension must be 8, got 6"},
        {Tensor::zeros(Shape{0, 8}), "SwiGLUFeedForward::forward: sequence length must be greater than zero"},
    };
    for (const Row& row : rows) {
        expect_throw<std::runtime_error>([&] { ff.forward(row.input); }, row.message, row.message);
    }
    // A 3D input with a zero batch is accepted and returns an empty output of the same shape,
    // unlike the 2D zero-row case above.
    EXPECT_EQ(ff.forward(Tensor::zeros(Shape{0, 3, 8})).shape(), (Shape{0, 3, 8}));
    // Weights are seeded: two blocks start identical, and reset restores them.
    SwiGLUFeedForward other(8, 6, false);
    EXPECT_TRUE(same_bits(values_of(ff.gate_weight()), values_of(other.gate_weight())));
    // 48 is 6×8, the element count of down_weight, so the whole matrix is zeroed before
    // reset_parameters.
    fill(other.down_weight(), std::vector<float>(48, 0.0f));
    other.reset_parameters();
    EXPECT_TRUE(same_bits(values_of(ff.down_weight()), values_of(other.down_weight())));
    // A zero input gives a zero output with zero biases (silu(0) = 0).
    SwiGLUFeedForward biased(8, 6, true);
    // 16 is 2 rows × 8 outputs.
    EXPECT_TRUE(same_bits(values_of(biased.forward(Tensor::zeros(Shape{2, 8}))), std::vector<float>(16, 0.0f)));
}

TEST(SwiGLUFeedForward, ForwardAndBackwardMatchPlainLoopsBitForBit) {
    for (bool bias : {false, true}) {
        // Row counts 1, 3 and 9 with E = 5 and H = 7, each case with and without bias.
        for (std::size_t rows : {1, 3, 9}) {
            const std::size_t E = 5, H = 7;
            SCOPED_TRACE("bias " + std::to_string(bias) + " rows " + std::to_string(rows));
            SwiGLUFeedForward ff(E, H, bias);
            // The seed depends on the row count, so each case has different parameters.
            randomise(ff, 100 + static_cast<std::uint32_t>(rows));
            const auto xv = random_values(rows * E, 7, -2.0f, 2.0f);
            // x requires gradients so that backward fills x.grad() for the dx comparison.
            Tensor x = make_tensor(Shape{rows, E}, xv, true);
            Tensor y = ff.forward(x);
            // Parameters are read after the forward, so the references use exactly the values the
            // block used.
            const Params p = params_of(ff);
            EXPECT_TRUE(same_bits(values_of(y), reference_forward(xv, p, rows, E, H).y)) << "forward";
            const auto g = random_values(rows * E, 8);
            // The upstream g is the same vector handed to reference_backward, so both compute from
            // identical inputs.
            y.backward(make_tensor(Shape{rows, E}, g));
            const Grads d = reference_backward(xv, g, p, rows, E, H);
            EXPECT_TRUE(same_bits(values_of(x.grad()), d.dx)) << "dx";
            EXPECT_TRUE(same_bits(values_of(ff.gate_weight().grad()), d.dw1)) << "dw1";
            EXPECT_TRUE(same_bits(values_of(ff.up_weight().grad()), d.dw3)) << "dw3";
            EXPECT_TRUE(same_bits(values_of(ff.down_weight().grad()), d.dw2)) << "dw2";
            // Bias gradients exist only when the block was built with bias.
            if (bias) {
                EXPECT_TRUE(same_bits(values_of(ff.gate_bias().grad()), d.db1)) << "db1";
                EXPECT_TRUE(same_bits(values_of(ff.up_bias().grad()), d.db3)) << "db3";
                EXPECT_TRUE(same_bits(values_of(ff.down_bias().grad()), d.db2)) << "db2";
            }
        }
    }
}

TEST(SwiGLUFeedForward, BackwardMatchesFiniteDifferences) {
    // With H = 3 and E = 4, theta has 24 + 12 + 3 + 12 + 3 + 12 + 4 = 70 entries, each perturbed
    // by the central differences.
    const std::size_t E = 4, H = 3, rows = 6;
    SwiGLUFeedForward ff(E, H, true);
    randomise(ff, 200);
    const auto xv = random_values(rows * E, 9, -1.5f, 1.5f);
    // Shaped 2×3×E, this test takes the 3D path; the double loss treats it as 6 flat rows.
    Tensor x = make_tensor(Shape{2, 3, E}, xv, true);
    const auto gv = random_values(rows * E, 10);
    ff.forward(x).backward(make_tensor(Shape{2, 3, E}, gv));

    // This order must match the pointer offsets in loss (W1, B1, W3, B3, W2, B2), because theta is
    // laid out in this same order after the input.
    std::vector<Tensor*> tensors = {&ff.gate_weight(), &ff.gate_bias(), &ff.up_weight(),
                                    &ff.up_bias(),     &ff.down_weight(), &ff.down_bias()};
    std::vector<double> theta = to_double(xv);
    for (Tensor* t : tensors) {
        const auto v = values_of(*t);
        theta.insert(theta.end(), v.begin(), v.end());
    }
    // The loss is Σ gv·y, so its gradient with respect to y is exactly gv, the upstream passed to
    // backward. Its derivatives are therefore the gradients autograd computed.
    auto loss = [&](const std::vector<double>& q) {
        const double* X = q.data();
        const double* W1 = X + rows * E;
        const double* B1 = W1 + E * H;
        const double* W3 = B1 + H;
        const double* B3 = W3 + E * H;
        const double* W2 = B3 + H;
        const double* B2 = W2 + H * E;
        double total = 0.0;
        for (std::size_t r = 0; r < rows; ++r) {
            std::vector<double> h(H);
            for (std::size_t j = 0; j < H; ++j) {
                double a = B1[j], u = B3[j];
                // The same k*H + j layout as the block's E×H weights.
                for (std::size_t k = 0; k < E; ++k) a += X[r * E + k] * W1[k * H + j], u += X[r * E + k] * W3[k * H + j];
                h[j] = silu(a) * u;
            }
            for (std::size_t o = 0; o < E; ++o) {
                double y = B2[o];
                for (std::size_t j = 0; j < H; ++j) y += h[j] * W2[j * E + o];
                total += gv[r * E + o] * y;
            }
        }
        return total;
    };
    const auto fd = central_differences(loss, theta);
    std::size_t at = 0;
    // The first rows*E finite differences belong to the input, since theta begins with xv.
    expect_close(values_of(x.grad()), {fd.begin(), fd.begin() + rows * E}, 1e-5, 1e-4, "dx vs FD");
    // at then steps over each tensor's numel, in the same order the tensors were appended to
    // theta.
    at = rows * E;
    // names follows the order of tensors, one label per tensor.
    const char* names[] = {"gate_weight", "gate_bias", "up_weight", "up_bias", "down_weight", "down_bias"};
    for (std::size_t t = 0; t < tensors.size(); ++t) {
        const std::size_t n = tensors[t]->numel();
        expect_close(values_of(tensors[t]->grad()), {fd.begin() + at, fd.begin() + at + n}, 1e-5, 1e-4,
                     std::string(names[t]) + " vs FD");
        at += n;
    }
}

TEST(SwiGLUFeedForward, BackwardChecksAndRequiredGradientsOnly) {
    SwiGLUFeedForward ff(4, 3, true);
    // With up_bias frozen, backward must leave it without a gradient while the other parameters
    // still get one.
    ff.up_bias().requires_grad_(false);
    // random_tensor's result does not require gradients, which the has_grad check on x below
    // depends on.
    Tensor x = testsupport::random_tensor(Shape{2, 4}, 5);
    Tensor y = ff.forward(x);
    const auto node = y.grad_state()->grad_fn;
    ASSERT_NE(node, nullptr);
    // Seven inputs: x plus the six weights and biases.
    EXPECT_EQ(node->inputs.size(), 7u);
    // The node is called directly with a bad gradient before any real backward, so the checks run
    // on the node itself.
    expect_throw<std::runtime_error>([&] { node->backward(Tensor::zeros(Shape{2, 4}, DType::Int64)); },
                                     "SwiGLUFeedForward backward: gradient must be Float32");
    expect_throw<std::runtime_error>([&] { node->backward(Tensor::zeros(Shape{1, 4})); },
                                     "SwiGLUFeedForward backward: gradient shape mismatch");
    y.backward(Tensor::ones(Shape{2, 4}));
    EXPECT_FALSE(x.has_grad());
    EXPECT_FALSE(ff.up_bias().has_grad());
    EXPECT_TRUE(ff.gate_bias().has_grad());
    EXPECT_TRUE(ff.down_weight().has_grad());
}

TEST(SwiGLUFeedForward, ThreadCountsGiveIdenticalBits) {
    // E = 24, H = 40 and 300 rows, sizes at which the work can be split across threads.
    const std::size_t E = 24, H = 40, rows = 300;
    SwiGLUFeedForward ff(E, H, true);
    randomise(ff, 300);
    const auto xv = random_values(rows * E, 11);
    const auto gv = random_values(rows * E, 12);
    expect_same_bits_for_thread_counts([&] {
        // The lambda runs once per thread count and backward adds into existing gradients, so the
        // compared gradients are zeroed first (x is rebuilt each time).
        for (Tensor* t : {&ff.gate_weight(), &ff.up_weight(), &ff.down_weight(), &ff.gate_bias()}) t->zero_grad();
        Tensor x = make_tensor(Shape{rows, E}, xv, true);
        Tensor y = ff.forward(x);
        y.backward(make_tensor(Shape{rows, E}, gv));
        return std::vector<std::vector<float>>{values_of(y), values_of(x.grad()), values_of(ff.gate_weight().grad()),
                                               values_of(ff.up_weight().grad()), values_of(ff.down_weight().grad()),
                                               values_of(ff.gate_bias().grad())};
    });
}
