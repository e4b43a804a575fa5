// Dropout: checks, the mask's rate and scale, determinism by (seed, call), the backward
// against the same mask and against central differences, and thread counts.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "autograd/autograd.h"
#include "kernels/dropout.h"
#include "nn/dropout.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

// Exercises the Dropout layer through its public calls: rejected values of p, the Float32-only
// input, pass-through in evaluation and for p = 0, the kept-or-zeroed pattern with its 1/(1 - p)
// scale, and masks repeated from the seed and call counter. It also checks that the backward
// reuses the forward's mask and that results are identical across thread counts. Each test builds
// its own layer, so the counter that picks the mask starts at zero each time. The reference mask
// comes from dropout_keeps(seed, call, index, p).
TEST(Dropout, ChecksAndPassThrough) {
    // The value 1.0 is refused along with negatives and NaN, so the accepted range is half-open.
    for (float p : {-0.1f, 1.0f, std::nanf("")}) {
        expect_throw<std::invalid_argument>([&] { Dropout d(p, 1); }, "Dropout: p must be in [0, 1)");
    }
    Dropout d(0.5f, 7);
    EXPECT_TRUE(d.is_training());
    expect_throw<std::runtime_error>([&] { d.forward(Tensor::zeros(Shape{2}, DType::Int64)); },
                                     "Dropout::forward: input must be Float32");
    Tensor x = make_tensor(Shape{3}, {1, 2, 3}, true);
    // In evaluation the output shares the input's data pointer and the call counter stays at 0, so
    // a later training call would still draw call 0's mask.
    d.train(false);
    Tensor same = d.forward(x);
    EXPECT_EQ(same.data(), x.data()) << "evaluation passes the input itself";
    EXPECT_EQ(d.call_count(), 0u);
    Dropout none(0.0f, 7);
    EXPECT_EQ(none.forward(x).data(), x.data()) << "p = 0 passes the input itself";
    EXPECT_EQ(none.call_count(), 0u);
}

TEST(Dropout, MaskRateScaleAndDeterminism) {
    const std::size_t n = 20000;
    const float p = 0.3f;
    Dropout d(p, 12345);
    // An input of ones makes each output element either 0 or exactly the scale, so the mask can be
    // read straight off the values.
    Tensor x = Tensor::ones(Shape{100, n / 100});
    const auto first = values_of(d.forward(x));
    EXPECT_EQ(d.call_count(), 1u);
    const auto second = values_of(d.forward(x));
    // For p = 0.3 this is 1/0.7 ≈ 1.42857, formed in double and rounded once to float; the exact
    // comparison below requires the layer's kept value to round the same way.
    const float scaled = static_cast<float>(1.0 / (1.0 - static_cast<double>(p)));
    std::size_t dropped = 0, differ = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(first[i] == 0.0f || first[i] == scaled) << "element " << i << " is " << first[i];
        // The index passed is the flat position in the [100, 200] tensor, and the call number is 0
        // for the first forward.
        EXPECT_EQ(first[i] != 0.0f, dropout_keeps(12345, 0, i, p)) << i;
        dropped += first[i] == 0.0f;
        differ += (first[i] == 0.0f) != (second[i] == 0.0f);
    }
    // Binomial(20000, 0.3): standard deviation about 65; six of them as the bound.
    EXPECT_NEAR(static_cast<double>(dropped), 0.3 * n, 6 * 65.0);
    // Two calls draw independent masks: they differ in about 2 p (1 - p) n = 8400 places.
    EXPECT_NEAR(static_cast<double>(differ), 2 * 0.3 * 0.7 * n, 6 * 70.0);
    // The same seed and call number repeat the mask; another seed does not.
    Dropout again(p, 12345);
    // The second argument names call 0 explicitly, so a fresh layer with the same seed reproduces
    // the first mask bit for bit.
    EXPECT_TRUE(same_bits(values_of(again.forward(x, 0)), first));
    // With the counter set to 1, the next plain forward uses call 1 and must match the second
    // mask.
    again.set_call_count(1);
    EXPECT_TRUE(same_bits(values_of(again.forward(x)), second));
    Dropout other(p, 54321);
    EXPECT_FALSE(same_bits(values_of(other.forward(x, 0)), first));
}

TEST(Dropout, BackwardAppliesTheSameMask) {
    const std::size_t n = 40;
    Dropout d(0.25f, 99);
    const auto xv = random_values(n, 3);
    Tensor x = make_tensor(Shape{4, 10}, xv, true);
    Tensor y = d.forward(x);
    const auto gv = random_values(n, 4);
    y.backward(make_tensor(Shape{4, 10}, gv));
    const double scale = 1.0 / (1.0 - static_cast<double>(0.25f));
    std::vector<float> want(n);
    std::vector<double> mask(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each element's factor is either the scale 4/3 or 0, taken from call 0 under seed 99.
        mask[i] = dropout_keeps(99, 0, i, 0.25f) ? scale : 0.0;
        // A dropped element is +0 whatever the sign of its value.
        want[i] = mask[i] != 0.0 ? static_cast<float>(gv[i] * mask[i]) : 0.0f;
        // Forward values are x times the factor, rounded once to float.
        EXPECT_EQ(testsupport::bits(y.data_as<float>()[i]),
                  testsupport::bits(mask[i] != 0.0 ? static_cast<float>(xv[i] * mask[i]) : 0.0f)) << i;
    }
    // The gradient uses the same factors as the forward, so it equals g times the factor, bit for
    // bit.
    EXPECT_TRUE(same_bits(values_of(x.grad()), want));
    auto loss = [&](const std::vector<double>& q) {
        double total = 0.0;
        // The loss is linear in x, so central differences recover g times the factor almost
        // exactly.
        for (std::size_t i = 0; i < n; ++i) total += gv[i] * q[i] * mask[i];
        return total;
    };
    expect_close(values_of(x.grad()), central_differences(loss, to_double(xv)), 1e-6, 1e-5, "dx vs FD");
    const auto node = y.grad_state()->grad_fn;
    // A [40] gradient has the right element count but the wrong shape, and the node refuses it.
    expect_throw<std::runtime_error>([&] { node->backward(Tensor::zeros(Shape{40})); },
                                     "Dropout backward: gradient shape mismatch");
}

TEST(Dropout, ThreadCountsGiveIdenticalMasks) {
    // An odd element count, so work split across threads cannot divide evenly.
    const std::size_t n = 100003;
    const auto xv = random_values(n, 5);
    // The lambda runs under several thread counts; the output and the input gradient must match
    // bit for bit each time.
    expect_same_bits_for_thread_counts([&] {
        Dropout d(0.1f, 2024);
        Tensor x = make_tensor(Shape{1, n}, xv, true);
        Tensor y = d.forward(x);
        y.backward(make_tensor(Shape{1, n}, xv));
        return std::vector<std::vector<float>>{values_of(y), values_of(x.grad())};
    });
}
