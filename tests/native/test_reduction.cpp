/*
 * Tests the scalar reductions sum, mean, max and min on Float32 tensors. It checks their
 * single-precision values, how a NaN is handled depending on its position, and which error comes
 * first, then checks their backward passes. In the backward, max and min split the gradient evenly
 * over tied extremes, and the extreme is found again from the current elements when the node runs.
 * item reads a rank-0 result and kNaN supplies a quiet NaN. The last test checks the gradients of
 * a composite expression against a reference written on opstest::DT values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "ops/elementwise.h"
#include "ops/reduction.h"
#include "ops_test_util.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Records a failure unless the result is rank-0 (an empty Shape), then reads its single float
// either way.
float item(const Tensor& t) {
    EXPECT_EQ(t.shape(), Shape());
    return *t.data_as<float>();
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(Reduction, Values) {
    // An empty sum is 0, while an empty mean, max or min throws (see the Errors test).
    EXPECT_EQ(item(sum(Tensor::zeros({0}))), 0.0f);
    // Sequential single-precision accumulation: 1e8 + 1 rounds back to 1e8.
    EXPECT_EQ(item(sum(make_tensor({3}, {1e8f, 1.0f, -1e8f}))), 0.0f);
    // (1 + 2 + 3 + 4) / 4 = 10 / 4 = 2.5, exact in float.
    EXPECT_EQ(item(mean(make_tensor({4}, {1, 2, 3, 4}))), 2.5f);
    // The float sum is 0 (1e8 + 1 rounds to 1e8, then minus 1e8), so the mean is 0 / 3 = 0 rather
    // than 1 / 3.
    EXPECT_EQ(item(mean(make_tensor({3}, {1e8f, 1.0f, -1e8f}))), 0.0f);
    // Shape {2, 2} is reduced over all four elements, and a duplicated maximum is returned once.
    EXPECT_EQ(item(max(make_tensor({2, 2}, {1, 3, 3, 2}))), 3.0f);
    EXPECT_EQ(item(min(make_tensor({2, 2}, {1, 3, 3, 2}))), 1.0f);
    // A NaN in the first position comes out as the result, while a NaN further on is passed over
    // (the next line gives 2).
    EXPECT_TRUE(std::isnan(item(max(make_tensor({3}, {kNaN, 5, 2})))));
    EXPECT_EQ(item(max(make_tensor({3}, {1, kNaN, 2}))), 2.0f);
    // min follows the same rule: a leading NaN is the result, a later one is passed over.
    EXPECT_TRUE(std::isnan(item(min(make_tensor({2}, {kNaN, -5})))));
    EXPECT_EQ(item(min(make_tensor({3}, {1, kNaN, -2}))), -2.0f);
    // Rank-0 input.
    for (auto f : {&sum, &mean, &max, &min}) EXPECT_EQ(item(f(make_tensor({}, {-7}))), -7.0f);
    // The mean divides the float sum by the float count.
    const float big = 16777216.0f;  // 2^24
    // 2^24 + 1 is not representable in float and rounds back to 2^24, so both additions are lost
    // and the expected mean is 2^24 / 3 in float.
    Tensor t = make_tensor({3}, {big, 1.0f, 1.0f});
    EXPECT_EQ(item(mean(t)), ((big + 1.0f) + 1.0f) / 3.0f);
}

TEST(Reduction, Errors) {
    // Shape {0, 3} has zero elements and so counts as empty, even though it has two dimensions.
    expect_throw<std::runtime_error>([] { mean(Tensor::zeros({0, 3})); },
                                     "mean: cannot calculate mean of empty tensor");
    expect_throw<std::runtime_error>([] { max(Tensor::zeros({0})); }, "max: cannot calculate maximum of empty tensor");
    expect_throw<std::runtime_error>([] { min(Tensor::zeros({0})); }, "min: cannot calculate minimum of empty tensor");
    // The Float32 check comes first, even for an empty tensor.
    expect_throw<std::runtime_error>([] { mean(Tensor::zeros({0}, DType::Int64)); },
                                     "mean: currently only Float32 is supported, got int64");
    // sum accepts an empty Float32 tensor, but it still rejects Int32 storage, and the message
    // names the dtype.
    expect_throw<std::runtime_error>([] { sum(Tensor::zeros({2}, DType::Int32)); },
                                     "sum: currently only Float32 is supported, got int32");
    // A default-constructed Tensor has no storage, and max reports that before anything else.
    expect_throw<std::runtime_error>([] { max(Tensor()); }, "max: tensor has no element storage");
}

TEST(ReductionGrad, SumAndMean) {
    // The trailing true makes x a leaf that requires a gradient.
    Tensor x = make_tensor({2, 3}, {1, 2, 3, 4, 5, 6}, true);
    Tensor s = sum(x);
    EXPECT_TRUE(s.requires_grad());
    // With no explicit seed, the sum's gradient of 1 reaches every element unchanged.
    s.backward();
    EXPECT_EQ(values_of(x.grad()), std::vector<float>(6, 1.0f));

    Tensor y = make_tensor({4}, {1, 2, 3, 4}, true);
    // Each of the 4 elements receives 1 / 4 = 0.25.
    mean(y).backward();
    EXPECT_EQ(values_of(y.grad()), std::vector<float>(4, 0.25f));

    // g / n with g = 1 and n = 3, computed in single precision.
    Tensor z = make_tensor({3}, {1, 2, 3}, true);
    mean(z).backward();
    EXPECT_EQ(values_of(z.grad()), std::vector<float>(3, 1.0f / 3.0f));

    // plain does not require a gradient, so no node is built: the result does not require a
    // gradient and both node factories return nullptr.
    Tensor plain = make_tensor({2}, {1, 2});
    EXPECT_FALSE(sum(plain).requires_grad());
    EXPECT_EQ(make_sum_node(plain), nullptr);
    EXPECT_EQ(make_max_node(plain), nullptr);
}

TEST(ReductionGrad, MaxMinShareTies) {
    // The maximum 3 sits at indices 1 and 2, so each receives half of g = 1.
    Tensor x = make_tensor({4}, {1, 3, 3, 2}, true);
    max(x).backward();
    EXPECT_EQ(values_of(x.grad()), (std::vector<float>{0, 0.5f, 0.5f, 0}));
    Tensor y = make_tensor({4}, {1, 3, 3, 2}, true);
    // The minimum 1 is unique at index 0, so index 0 receives all of g.
    min(y).backward();
    EXPECT_EQ(values_of(y.grad()), (std::vector<float>{1, 0, 0, 0}));
    // Three-way tie: g / 3 in single precision.
    Tensor w = make_tensor({3}, {5, 5, 5}, true);
    // An explicit rank-0 seed of 2 is split three ways: 2 / 3 each.
    max(w).backward(make_tensor({}, {2.0f}));
    EXPECT_EQ(values_of(w.grad()), std::vector<float>(3, 2.0f / 3.0f));
    // A NaN extreme matches nothing.
    Tensor n = make_tensor({2}, {kNaN, 1}, true);
    // The maximum here is NaN, and NaN equals no element, so every element receives 0.
    max(n).backward();
    EXPECT_EQ(values_of(n.grad()), (std::vector<float>{0, 0}));
    // Rank-0 input: the gradient is g.
    Tensor r = make_tensor({}, {4}, true);
    // A single element is always the extreme, so it receives g = -1.5 unchanged.
    min(r).backward(make_tensor({}, {-1.5f}));
    EXPECT_EQ(values_of(r.grad()), (std::vector<float>{-1.5f}));
}

TEST(ReductionGrad, MaxRecomputesFromCurrentElements) {
    Tensor x = make_tensor({3}, {1, 5, 2}, true);
    Tensor m = max(x);
    // After this write the maximum is 9 at index 0, not 5 at index 1, so the gradient goes to
    // index 0.
    x.data_as<float>()[0] = 9.0f;  // the extreme is found again when the node runs
    m.backward();
    EXPECT_EQ(values_of(x.grad()), (std::vector<float>{1, 0, 0}));
}

TEST(ReductionGrad, ExtremeBackwardWantsScalarGradient) {
    Tensor x = make_tensor({3}, {1, 5, 2}, true);
    Tensor m = max(x);
    // Calling the node directly with a two-element gradient is refused.
    expect_throw<std::runtime_error>([&] { m.grad_state()->grad_fn->backward(Tensor::ones({2})); },
                                     "max backward: expected scalar gradient");
    Tensor n = min(x);
    // A zero-element gradient is refused too, and the message names min.
    expect_throw<std::runtime_error>([&] { n.grad_state()->grad_fn->backward(Tensor::ones({0})); },
                                     "min backward: expected scalar gradient");
    // A one-element gradient of another shape is accepted.
    n.grad_state()->grad_fn->backward(Tensor::ones({1, 1}));
    // min of {1, 5, 2} is at index 0, so the one-element {1, 1} gradient of 1 lands there.
    EXPECT_EQ(values_of(x.grad()), (std::vector<float>{1, 0, 0}));
}

TEST(ReductionGrad, CompositeWithMaxMatchesFiniteDifferences) {
    using opstest::DT;
    // Distinct values far apart relative to the step, so that max/min are smooth here.
    std::vector<Tensor> leaves = {make_tensor({2, 3}, {0.3f, -1.2f, 2.5f, 0.9f, -0.4f, 1.7f}),
                                  make_tensor({3}, {1.5f, -0.6f, 0.8f})};
    // The first lambda builds the expression with Tensor ops and the second restates it on
    // opstest::DT values. The gradients of both leaves are checked against it.
    opstest::expect_gradients_match(
        leaves,
        [](std::vector<Tensor>& t) {
            // t[1] of shape {3} is broadcast across both rows of t[0] of shape {2, 3}, so p has
            // shape {2, 3}.
            Tensor p = mul(t[0], t[1]);
            return add(sub(max(p), min(p)), mean(add(p, t[1])));
        },
        [](const std::vector<DT>& d) {
            const DT p = d[0] * d[1];
            return opstest::ref_max(p) - opstest::ref_min(p) + opstest::ref_mean(p + d[1]);
        });
}
