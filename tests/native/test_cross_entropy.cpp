// CrossEntropyLoss: checks and messages in order, ignored positions, extreme logits,
// forward and backward against plain loops (bit for bit) and the gradient against
// central differences of a double-precision loss.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "autograd/autograd.h"
#include "nn/cross_entropy_loss.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

float loss_value(const Tensor& loss) {
    EXPECT_EQ(loss.shape(), Shape{});
    EXPECT_EQ(loss.dtype(), DType::Float32);
    return loss.data_as<float>()[0];
}

// The loss written out: per counted row (m + log Z) - x_t in double, Z = sum exp(double(x_v - m)).
float reference_loss(const std::vector<float>& x, const std::vector<std::int64_t>& t, std::size_t V,
                     std::int64_t ignore, bool mean) {
    double total = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == ignore) continue;
        ++count;
        // The row maximum starts at the first logit and stays in float, so x_v - m is rounded in
        // float before it is widened to double; the bit-for-bit checks rely on this rounding.
        float m = x[i * V];
        for (std::size_t v = 1; v < V; ++v) m = x[i * V + v] > m ? x[i * V + v] : m;
        double z = 0.0;
        for (std::size_t v = 0; v < V; ++v) z = z + std::exp(static_cast<double>(x[i * V + v] - m));
        // The target logit is read at t[i] with no range check, so callers pass only targets in
        // [0, V) or the ignore index.
        total = total + ((static_cast<double>(m) + std::log(z)) - static_cast<double>(x[i * V + t[i]]));
    }
    if (!mean) return static_cast<float>(total);
    // With every row ignored the mean is +0 rather than 0/0, and the sum is +0 because total never
    // moved.
    return count == 0 ? 0.0f : static_cast<float>(total / static_cast<double>(count));
}

// Builds the expected logits gradient in float with the backward's order of roundings. The row's
// exps are stored and summed left to right into E, one factor (1/E)*s is applied to the whole row,
// and then s is taken off the target entry. Ignored rows stay zero.
std::vector<float> reference_gradient(const std::vector<float>& x, const std::vector<std::int64_t>& t, std::size_t V,
                                      std::int64_t ignore, bool mean, float s) {
    std::vector<float> G(x.size(), 0.0f);
    std::size_t count = 0;
    for (std::int64_t ti : t) count += ti != ignore;
    if (mean) {
        // A mean over no counted rows gives an all-zero gradient and never divides by a zero
        // count.
        if (count == 0) return G;
        // The upstream scale is divided by the count once, in float, before any row; for example s
        // = 0.75 over 4 counted rows gives 0.1875 per row.
        s = s / static_cast<float>(count);
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == ignore) continue;
        float m = x[i * V];
        for (std::size_t v = 1; v < V; ++v) m = x[i * V + v] > m ? x[i * V + v] : m;
        float E = 0.0f;
        for (std::size_t v = 0; v < V; ++v) {
            G[i * V + v] = std::exp(x[i * V + v] - m);
            E = E + G[i * V + v];
        }
        const float factor = (1.0f / E) * s;
        for (std::size_t v = 0; v < V; ++v) G[i * V + v] = G[i * V + v] * factor;
        // This is the one-hot term: the target entry ends as softmax*s - s, with s already per
        // row.
        G[i * V + t[i]] = G[i * V + t[i]] - s;
    }
    return G;
}

}  // namespace

// Two equal logits with target 0 give m = 0, Z = 2 and a loss of log 2. The softmax is {0.5, 0.5},
// and taking off the one-hot at 0 over one counted row gives {-0.5, 0.5}.
TEST(CrossEntropyLoss, KnownValueAndGradient) {
    CrossEntropyLoss loss_fn(-100, true);
    EXPECT_EQ(loss_fn.ignore_index(), -100);
    EXPECT_TRUE(loss_fn.reduction_mean());
    Tensor logits = make_tensor(Shape{1, 2}, {0.0f, 0.0f});
    logits.requires_grad_(true);
    Tensor loss = loss_fn.forward(logits, make_ids64(Shape{1}, {0}));
    EXPECT_EQ(loss_value(loss), static_cast<float>(std::log(2.0)));
    loss.backward();
    expect_bits_equal(logits.grad(), {-0.5f, 0.5f}, "softmax minus one-hot");
}

TEST(CrossEntropyLoss, IgnoredPositions) {
    const std::vector<float> x = {0.5f, -1.0f, 2.0f, 3.0f, 0.0f, -2.0f};
    for (bool mean : {true, false}) {
        CrossEntropyLoss loss_fn(7, mean);
        Tensor logits = make_tensor(Shape{2, 3}, x);
        logits.requires_grad_(true);
        Tensor loss = loss_fn.forward(logits, make_ids64(Shape{2}, {2, 7}));
        // Row 1's target 7 is the ignore index, so only row 0 counts. With a count of one the mean
        // and the sum are the same value, which is why one mean reference serves both settings.
        EXPECT_EQ(loss_value(loss), reference_loss({x.begin(), x.begin() + 3}, {2}, 3, 7, true))
            << "one counted position, mean " << mean;
        loss.backward();
        const float* g = logits.grad().data_as<float>();
        // The ignored row, elements 3 to 5, gets exactly zero gradient, while the counted row does
        // not.
        EXPECT_EQ(g[3], 0.0f);
        EXPECT_EQ(g[4], 0.0f);
        EXPECT_EQ(g[5], 0.0f);
        EXPECT_NE(g[0], 0.0f);
    }
    // Every position ignored: loss 0 and, with the mean, a zero gradient. An ignore index
    // outside [0, V) is never reported as out of range.
    for (bool mean : {true, false}) {
        CrossEntropyLoss loss_fn(-100, mean);
        Tensor logits = make_tensor(Shape{2, 3}, x);
        logits.requires_grad_(true);
        // Int32 targets are accepted too. -100 lies outside [0, 3) but is skipped as ignored
        // rather than reported out of range.
        Tensor loss = loss_fn.forward(logits, make_ids32(Shape{2}, {-100, -100}));
        // The comparison is by bits, so the loss must be +0, not -0.
        EXPECT_EQ(bits(loss_value(loss)), bits(0.0f));
        loss.backward();
        expect_bits_equal(logits.grad(), std::vector<float>(6, 0.0f), "all ignored");
    }
}

TEST(CrossEntropyLoss, ExtremeLogitsStayFinite) {
    struct Case {
        std::vector<float> logits;
        std::int64_t target;
        float loss;
        std::vector<float> grad;
    };
    // 1e38 doubled is 2e38, still below the float maximum, so the expected loss is a finite float.
    const float big = 1.0e38f;
    // Expects a Float32 scalar of shape {} and returns its single element.
    const Case cases[] = {
        {{1000.0f, 0.0f}, 1, 1000.0f, {1.0f, -1.0f}},
        {{1000.0f, 0.0f}, 0, 0.0f, {0.0f, 0.0f}},
        {{-1000.0f, 1000.0f}, 0, 2000.0f, {-1.0f, 1.0f}},
        {{big, -big}, 1, static_cast<float>(static_cast<double>(big) * 2.0), {1.0f, -1.0f}},
        {{-std::numeric_limits<float>::infinity(), 0.0f}, 1, 0.0f, {0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        CrossEntropyLoss loss_fn(-1, true);
        Tensor logits = make_tensor(Shape{1, 2}, c.logits);
        logits.requires_grad_(true);
        Tensor loss = loss_fn.forward(logits, make_ids64(Shape{1}, {c.target}));
        const std::string label = std::to_string(c.logits[0]) + ", " + std::to_string(c.logits[1]);
        EXPECT_TRUE(std::isfinite(loss_value(loss))) << label;
        // The loss must equal the traced value exactly, not just be close to it.
        EXPECT_EQ(loss_value(loss), c.loss) << label;
        loss.backward();
        expect_bits_equal(logits.grad(), c.grad, label);
    }
}

TEST(CrossEntropyLoss, MatchesPlainLoopsBitForBitAndFiniteDifferences) {
    const std::size_t N = 6, V = 11;
    const auto xv = random_values(N * V, 101, -6.0f, 6.0f);
    // Six rows of eleven logits form a [2, 3, 11] tensor. -5 is the ignore index, so four rows
    // count, and target 10 is the last vocabulary entry.
    const std::vector<std::int64_t> targets = {3, 0, -5, 10, 7, -5};
    for (bool mean : {true, false}) {
        CrossEntropyLoss loss_fn(-5, mean);
        Tensor logits = make_tensor(Shape{2, 3, V}, xv);
        logits.requires_grad_(true);
        Tensor loss = loss_fn.forward(logits, make_ids64(Shape{2, 3}, targets));
        EXPECT_EQ(bits(loss_value(loss)), bits(reference_loss(xv, targets, V, -5, mean)));
        const float s = 0.75f;
        // A scalar upstream gradient of 0.75 scales the whole gradient, and the reference receives
        // the same s.
        loss.backward(make_tensor(Shape{}, {s}));
        expect_bits_equal(logits.grad(), reference_gradient(xv, targets, V, -5, mean, s), "gradient");

        // This is the loss times s in double, without the max shift; exp cannot overflow for
        // logits in [-6, 6]. Its central differences check the formula, while the bit checks above
        // check the rounding.
        auto f = [&](const std::vector<double>& x) {
            double total = 0.0;
            int count = 0;
            for (std::size_t i = 0; i < N; ++i) {
                if (targets[i] == -5) continue;
                ++count;
                double z = 0.0;
                for (std::size_t v = 0; v < V; ++v) z += std::exp(x[i * V + v]);
                total += std::log(z) - x[i * V + targets[i]];
            }
            // count is 4 here, so the mean never divides by zero.
            return s * (mean ? total / count : total);
        };
        expect_close(values_of(logits.grad()), central_differences(f, to_double(xv)),
                     1e-6, 1e-4, mean ? "FD, mean" : "FD, sum");
    }
}

TEST(CrossEntropyLoss, ThreeDimensionalEqualsFlattened) {
    const std::size_t V = 4;
    const auto xv = random_values(6 * V, 111, -3.0f, 3.0f);
    const std::vector<std::int32_t> t = {0, 1, 2, 3, 2, 1};
    CrossEntropyLoss loss_fn(-100, true);
    // The same data as [2, 3, 4] logits with [2, 3] targets and as [6, 4] with [6] targets must
    // give identical bits, so folding the batch into rows changes nothing in the result.
    const float a = loss_value(loss_fn.forward(make_tensor(Shape{2, 3, V}, xv), make_ids32(Shape{2, 3}, t)));
    const float b = loss_value(loss_fn.forward(make_tensor(Shape{6, V}, xv), make_ids32(Shape{6}, t)));
    EXPECT_EQ(bits(a), bits(b));
}

TEST(CrossEntropyLoss, ForwardChecksInOrder) {
    CrossEntropyLoss loss_fn(-100, true);
    struct Row {
        Tensor logits;
        Tensor targets;
        const char* message;
    };
    const Tensor t2 = make_ids64(Shape{2}, {0, 1});
    // Each row passes every check before its own message, so the table fixes the order. The checks
    // run: logits rank (the Int64 4D row reports rank, not dtype), logits dtype, targets dtype,
    // targets rank, lengths, emptiness, and finally the vocabulary size for a {2, 0} row whose
    // targets match.
    const Row rows[] = {
        {Tensor::zeros(Shape{5}), t2, "CrossEntropyLoss: logits must be 2D [seq, vocab] or 3D [batch, seq, vocab]"},
        {Tensor::zeros(Shape{1, 1, 2, 5}, DType::Int64), t2,
         "CrossEntropyLoss: logits must be 2D [seq, vocab] or 3D [batch, seq, vocab]"},
        {Tensor::zeros(Shape{2, 5}, DType::Int64), t2, "CrossEntropyLoss: logits must be Float32"},
        {Tensor::zeros(Shape{2, 5}), Tensor::zeros(Shape{2}), "CrossEntropyLoss: targets must be Int32 or Int64"},
        {Tensor::zeros(Shape{2, 5}), Tensor::zeros(Shape{2, 1}, DType::Int64), "CrossEntropyLoss: 2D logits require 1D targets"},
        {Tensor::zeros(Shape{3, 5}), t2, "CrossEntropyLoss: target sequence length does not match logits sequence length"},
        {Tensor::zeros(Shape{1, 2, 5}), t2, "CrossEntropyLoss: 3D logits require 2D targets"},
        {Tensor::zeros(Shape{2, 2, 5}), Tensor::zeros(Shape{1, 2}, DType::Int64),
         "CrossEntropyLoss: target batch dimension does not match logits"},
        {Tensor::zeros(Shape{1, 3, 5}), Tensor::zeros(Shape{1, 2}, DType::Int64),
         "CrossEntropyLoss: target sequence dimension does not match logits"},
        {Tensor::zeros(Shape{0, 5}), Tensor::zeros(Shape{0}, DType::Int64), "CrossEntropyLoss: targets cannot be empty"},
        {Tensor::zeros(Shape{2, 0, 5}), Tensor::zeros(Shape{2, 0}, DType::Int64), "CrossEntropyLoss: targets cannot be empty"},
        {Tensor::zeros(Shape{2, 0}), t2, "CrossEntropyLoss: vocabulary dimension must be greater than zero"},
    };
    for (const Row& row : rows) {
        expect_throw<std::runtime_error>([&] { loss_fn.forward(row.logits, row.targets); }, row.message,
                                         row.message);
    }
    struct RangeRow {
        std::vector<std::int64_t> targets;
        const char* message;
    };
    // Targets are checked in position order. 5 equals V and falls outside the half-open range. -1
    // is reported before the 9 after it because -1 is not the ignore index here. -100 is skipped
    // and 7 is reported.
    const RangeRow range_rows[] = {
        {{0, 5}, "CrossEntropyLoss: target index 5 out of range [0, 5)"},
        {{-1, 9}, "CrossEntropyLoss: target index -1 out of range [0, 5)"},
        {{-100, 7}, "CrossEntropyLoss: target index 7 out of range [0, 5)"},
    };
    for (const RangeRow& row : range_rows) {
        expect_throw<std::out_of_range>(
            [&] { loss_fn.forward(Tensor::zeros(Shape{2, 5}), make_ids64(Shape{2}, row.targets)); },
            row.message, row.message);
    }
}

TEST(CrossEntropyLoss, BackwardChecks) {
    CrossEntropyLoss loss_fn(-100, true);
    Tensor logits = Tensor::zeros(Shape{2, 5});
    // Without requires_grad on the logits, the loss carries no gradient.
    EXPECT_FALSE(loss_fn.forward(logits, make_ids64(Shape{2}, {0, 1})).requires_grad());
    logits.requires_grad_(true);
    Tensor targets = make_ids64(Shape{2}, {0, 1});
    Tensor loss = loss_fn.forward(logits, targets);
    const auto node = loss.grad_state()->grad_fn;
    ASSERT_NE(node, nullptr);
    // Only the logits are an input of the node; the targets are not.
    EXPECT_EQ(node->inputs.size(), 1u);
    // The node accepts exactly one upstream element, so two elements or none throw.
    expect_throw<std::runtime_error>([&] { node->backward(Tensor::ones(Shape{2})); },
                                     "CrossEntropyLoss backward: expected scalar upstream gradient");
    expect_throw<std::runtime_error>([&] { node->backward(Tensor::zeros(Shape{0})); },
                                     "CrossEntropyLoss backward: expected scalar upstream gradient");
    node->backward(Tensor::ones(Shape{1}));  // one element of any shape is accepted
    EXPECT_TRUE(logits.has_grad());
    logits.zero_grad();
    // The targets are read again when the backward runs.
    targets.data_as<std::int64_t>()[1] = 9;
    // The backward checks the edited target 9 against [0, 5) and throws.
    expect_throw<std::out_of_range>([&] { loss.backward(); },
                                    "CrossEntropyLoss backward: target index 9 out of range [0, 5)");
    // The throw leaves the gradient as zero_grad left it, so nothing is added before the check
    // fails.
    expect_bits_equal(logits.grad(), std::vector<float>(10, 0.0f), "nothing accumulated by the node");
}
