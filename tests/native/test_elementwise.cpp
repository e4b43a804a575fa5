#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "ops/elementwise.h"
#include "ops/reduction.h"
#include "ops_test_util.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// The rule as written: unravel every output element, find each operand's element
// with broadcast_index, apply the operation.
std::vector<float> general_rule(const Tensor& a, const Tensor& b, char op) {
    const Shape out = broadcast_shape(a.shape(), b.shape());
    std::vector<float> r(out.numel());
    const float* x = a.data_as<float>();
    const float* y = b.data_as<float>();
    for (std::size_t i = 0; i < r.size(); ++i) {
        const auto c = unravel_index(i, out);
        const float u = x[broadcast_index(c, a.shape())];
        const float v = y[broadcast_index(c, b.shape())];
        switch (op) {
            case '+': r[i] = u + v; break;
            case '-': r[i] = u - v; break;
            case '*': r[i] = u * v; break;
            default: r[i] = u / v; break;
        }
    }
    return r;
}

Tensor apply(const Tensor& a, const Tensor& b, char op) {
    switch (op) {
        case '+': return add(a, b);
        case '-': return sub(a, b);
        case '*': return mul(a, b);
        default: return div(a, b);
    }
}

// Random values with some zeros, negative zeros, infinities and NaNs mixed in.
Tensor awkward_tensor(const Shape& shape, std::mt19937& rng) {
    Tensor t = random_tensor(shape, rng, -3.0f, 3.0f);
    float* p = t.data_as<float>();
    const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e-40f};
    for (std::size_t i = 0; i < t.numel(); i += 5) p[i] = specials[(i / 5) % 6];
    return t;
}

}  // namespace

TEST(BroadcastShape, Table) {
    struct Case {
        Shape a, b, out;
    };
    const Case cases[] = {
        {{2, 3}, {3}, {2, 3}},       {{2, 1}, {1, 3}, {2, 3}},     {{2, 3}, {}, {2, 3}},
        {{0}, {1}, {0}},             {{}, {0}, {0}},               {{}, {}, {}},
        {{4, 1, 3}, {2, 1}, {4, 2, 3}}, {{1}, {5, 1, 1}, {5, 1, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(broadcast_shape(c.a, c.b), c.out) << c.a.to_string() << " with " << c.b.to_string();
        EXPECT_EQ(broadcast_shape(c.b, c.a), c.out) << c.b.to_string() << " with " << c.a.to_string();
    }
    expect_throw<std::runtime_error>([] { broadcast_shape({2, 3}, {4}); }, "Broadcast shape mismatch: [2, 3] vs [4]");
    // Alignment is at the last dimension: [2] does not match the 3.
    expect_throw<std::runtime_error>([] { broadcast_shape({2, 3}, {2}); }, "Broadcast shape mismatch: [2, 3] vs [2]");
    expect_throw<std::runtime_error>([] { broadcast_shape({0}, {2}); }, "Broadcast shape mismatch: [0] vs [2]");
}

TEST(BroadcastIndex, PicksFeedingElement) {
    EXPECT_EQ(broadcast_index({1, 2}, Shape{2, 3}), 5u);
    EXPECT_EQ(broadcast_index({1, 2}, Shape{3}), 2u);
    EXPECT_EQ(broadcast_index({1, 2}, Shape{2, 1}), 1u);
    EXPECT_EQ(broadcast_index({1, 2}, Shape{}), 0u);
    EXPECT_EQ(broadcast_index({3, 1, 2}, Shape{1, 2, 3}), 5u);
}

// Each fast path (equal shapes, one-element operand on either side, contiguous
// broadcast rows on either side) and the general odometer walk give exactly the
// general rule's bits, for all four operations.
TEST(Elementwise, EveryPathEqualsGeneralRuleBitForBit) {
    struct Case {
        Shape a, b;
    };
    const Case cases[] = {
        {{2, 3}, {2, 3}},          // equal shapes
        {{7, 13}, {}},             // scalar right
        {{}, {7, 13}},             // scalar left
        {{3, 1}, {1}},             // one element of rank 1
        {{1, 1}, {5}},             // one-element operand of higher rank: output [1, 5]
        {{4, 9}, {9}},             // contiguous rows
        {{9}, {4, 9}},             //   mirrored
        {{2, 3, 5}, {3, 5}},       //   multi-dimensional row
        {{2, 3, 5}, {1, 3, 5}},    //   with leading 1
        {{1, 3}, {3}},             // ranks differ, same layout
        {{4, 9}, {4, 1}},          // column broadcast (general walk)
        {{2, 1}, {1, 3}},          // outer product shape
        {{2, 3, 5}, {2, 1, 5}},    // middle broadcast
        {{5, 1, 4}, {3, 1}},       // both broadcast
        {{3, 1, 1}, {1, 4, 2}},    // inner stride 0 on a, 1 on b
        {{0, 3}, {3}},             // empty
        {{2, 0}, {1}},             // empty with scalar
        {{33}, {33}},              // awkward lengths for the vector loops
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        const Tensor a = awkward_tensor(c.a, rng);
        const Tensor b = awkward_tensor(c.b, rng);
        for (char op : {'+', '-', '*', '/'}) {
            const Tensor r = apply(a, b, op);
            EXPECT_EQ(r.shape(), broadcast_shape(c.a, c.b));
            EXPECT_TRUE(same_bits(values_of(r), general_rule(a, b, op)))
                << c.a.to_string() << " " << op << " " << c.b.to_string();
        }
    }
}

TEST(Elementwise, HandValues) {
    const Tensor a = make_tensor({2, 3}, {1, 2, 3, 4, 5, 6});
    const Tensor b = make_tensor({3}, {10, 20, 30});
    EXPECT_EQ(values_of(add(a, b)), (std::vector<float>{11, 22, 33, 14, 25, 36}));
    EXPECT_EQ(values_of(sub(a, b)), (std::vector<float>{-9, -18, -27, -6, -15, -24}));
    EXPECT_EQ(values_of(mul(a, make_tensor({2, 1}, {2, -1}))), (std::vector<float>{2, 4, 6, -4, -5, -6}));
    EXPECT_EQ(values_of(div(make_tensor({}, {1}), make_tensor({4}, {1, 2, 4, 8}))),
              (std::vector<float>{1, 0.5f, 0.25f, 0.125f}));

    // IEEE semantics: x/0 is an infinity of the dividend's sign, 0/0 a NaN; neg(0) = -0.
    const std::vector<float> q = values_of(div(make_tensor({3}, {1, -2, 0}), make_tensor({3}, {0, 0, 0})));
    EXPECT_EQ(q[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(q[1], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(q[2]));
    const std::vector<float> n = values_of(neg(make_tensor({2}, {0.0f, -3.0f})));
    EXPECT_TRUE(std::signbit(n[0]));
    EXPECT_EQ(n[1], 3.0f);
}

TEST(Elementwise, EmptyResultsReadNothing) {
    EXPECT_EQ(add(Tensor::zeros({0}), Tensor::ones({1})).shape(), Shape({0}));
    EXPECT_EQ(add(Tensor::ones({}), Tensor::zeros({0})).shape(), Shape({0}));
    EXPECT_EQ(neg(Tensor::zeros({2, 0})).shape(), Shape({2, 0}));
}

TEST(Elementwise, CheckOrderAndMessages) {
    const Tensor f = Tensor::ones({2});
    const Tensor i64 = Tensor::zeros({2}, DType::Int64);
    // Each operand's Float32 check runs before the dtype comparison.
    expect_throw<std::runtime_error>([&] { add(i64, f); }, "add: currently only Float32 is supported, got int64");
    expect_throw<std::runtime_error>([&] { add(f, i64); }, "add: currently only Float32 is supported, got int64");
    expect_throw<std::runtime_error>([&] { sub(f, Tensor::zeros({2}, DType::Int32)); },
                                     "sub: currently only Float32 is supported, got int32");
    expect_throw<std::runtime_error>([&] { mul(Tensor::zeros({2}, DType::Float64), f); },
                                     "mul: currently only Float32 is supported, got float64");
    expect_throw<std::runtime_error>([&] { div(f, Tensor::ones({3})); }, "Broadcast shape mismatch: [2] vs [3]");
    expect_throw<std::runtime_error>([&] { neg(Tensor::zeros({2}, DType::Int32)); },
                                     "neg: currently only Float32 is supported, got int32");
    // The default tensor reports one element but holds none: refused, never read.
    expect_throw<std::runtime_error>([&] { add(Tensor(), f); }, "add: tensor has no element storage");
    expect_throw<std::runtime_error>([&] { neg(Tensor()); }, "neg: tensor has no element storage");
}

TEST(ElementwiseGrad, NodeOnlyWhenAnInputRequiresGradients) {
    Tensor x = make_tensor({2}, {1, 2});
    Tensor y = make_tensor({2}, {3, 4});
    const Tensor plain = add(x, y);
    EXPECT_FALSE(plain.requires_grad());
    EXPECT_EQ(plain.grad_state()->grad_fn, nullptr);
    EXPECT_EQ(make_add_node(x, y), nullptr);
    EXPECT_EQ(make_neg_node(x), nullptr);

    y.requires_grad_(true);
    Tensor z = add(x, y);
    EXPECT_TRUE(z.requires_grad());
    EXPECT_FALSE(z.is_leaf());
    ASSERT_NE(z.grad_state()->grad_fn, nullptr);
    EXPECT_EQ(z.grad_state()->grad_fn->inputs.size(), 2u);
    sum(z).backward();
    EXPECT_FALSE(x.has_grad());
    EXPECT_EQ(values_of(y.grad()), (std::vector<float>{1, 1}));

    // The flag at the time of the operation decides; later changes do not.
    Tensor w = mul(x, x);
    x.requires_grad_(true);
    EXPECT_FALSE(w.requires_grad());
}

TEST(ElementwiseGrad, BroadcastMultiplyHandValues) {
    Tensor a = make_tensor({2, 3}, {1, 2, 3, 4, 5, 6}, true);
    Tensor b = make_tensor({3}, {10, 20, 30}, true);
    sum(mul(a, b)).backward();
    EXPECT_EQ(values_of(a.grad()), (std::vector<float>{10, 20, 30, 10, 20, 30}));
    EXPECT_EQ(values_of(b.grad()), (std::vector<float>{5, 7, 9}));
}

TEST(ElementwiseGrad, DivisorGradientFormsGTimesAFirst) {
    // b's gradient is -(g*a)/(b*b) evaluated in that order, in single precision.
    // Values for which the other evaluation orders round differently.
    const float av = 1.99f, bv = 2.1f, gv = 2.19f;
    Tensor a = make_tensor({1}, {av}, true);
    Tensor b = make_tensor({1}, {bv}, true);
    Tensor z = div(a, b);
    z.backward(make_tensor({1}, {gv}));
    const float ga = gv / bv;
    const float ga_prod = gv * av;
    const float bb = bv * bv;
    const float gb = -(ga_prod / bb);
    EXPECT_EQ(bits(a.grad().data_as<float>()[0]), bits(ga));
    EXPECT_EQ(bits(b.grad().data_as<float>()[0]), bits(gb));
}

TEST(ElementwiseGrad, SubAndNeg) {
    Tensor a = make_tensor({2}, {1, 2}, true);
    Tensor b = make_tensor({}, {5}, true);
    sum(neg(sub(a, b))).backward();
    EXPECT_EQ(values_of(a.grad()), (std::vector<float>{-1, -1}));
    EXPECT_EQ(values_of(b.grad()), (std::vector<float>{2}));
}

TEST(ElementwiseGrad, BackwardChecksTheGradientLikeTheForward) {
    Tensor a = make_tensor({2}, {1, 2}, true);
    Tensor b = make_tensor({2}, {3, 4}, true);
    Tensor z = mul(a, b);
    // A non-Float32 gradient fails in the contribution's own Float32 check.
    expect_throw<std::runtime_error>([&] { z.grad_state()->grad_fn->backward(Tensor::zeros({2}, DType::Int64)); },
                                     "mul: currently only Float32 is supported, got int64");
}

TEST(ElementwiseGrad, CompositeBroadcastExpressionMatchesFiniteDifferences) {
    using opstest::DT;
    std::mt19937 rng(11);
    std::vector<Tensor> leaves = {random_tensor({3, 4}, rng), random_tensor({4}, rng),
                                  random_tensor({3, 1}, rng, 1.0f, 2.0f), random_tensor({}, rng)};
    opstest::expect_gradients_match(
        leaves,
        [](std::vector<Tensor>& t) {
            // ((x + y) * x - s) / w, with y, w, s broadcast and x used twice.
            Tensor u = mul(add(t[0], t[1]), t[0]);
            return mean(div(sub(u, t[3]), t[2]));
        },
        [](const std::vector<DT>& d) { return opstest::ref_mean(((d[0] + d[1]) * d[0] - d[3]) / d[2]); });
}
