/*
 * Checks matmul, dot, matmul_outer_product and transpose in the forward direction: values are
 * compared with a plain float loop bit for bit over vector, matrix and broadcast batch operands,
 * and the file also covers product rounding, empty dimensions and the error messages. Gradients
 * are checked four ways: by hand values, by the exact batched accumulation order, by summing over
 * a broadcast operand, and against reference evaluations through opstest::expect_gradients_match.
 * plain_matmul is the shared definition every forward result must reproduce, and a few checks call
 * a node's backward directly to reach its shape checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "ops/elementwise.h"
#include "ops/matmul.h"
#include "ops/reduction.h"
#include "ops_test_util.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// The plain definition: for every batch (broadcast by unravel + broadcast_index),
// every row i and column j, a float accumulator from 0 adds a[i,k]*b[k,j] for k in order.
std::vector<float> plain_matmul(const Tensor& a, const Tensor& b, const Shape& out_shape) {
    // A 1-D a acts as a single row (M = 1) and a 1-D b as a single column (N = 1). K comes from a
    // alone, so the operands must already be compatible.
    const auto& ad = a.shape().dimensions();
    const auto& bd = b.shape().dimensions();
    const bool va = ad.size() == 1, vb = bd.size() == 1;
    const std::size_t M = va ? 1 : ad[ad.size() - 2], K = ad.back(), N = vb ? 1 : bd.back();
    // Batch shapes are the dimensions before the last two, so an operand of rank 1 or 2 has an
    // empty batch shape.
    const Shape ba = ad.size() > 2 ? Shape(std::vector<std::size_t>(ad.begin(), ad.end() - 2)) : Shape();
    const Shape bb = bd.size() > 2 ? Shape(std::vector<std::size_t>(bd.begin(), bd.end() - 2)) : Shape();
    // With both batches empty the broadcast batch is empty too and holds one entry, so the loop
    // below runs once for plain matrices.
    const Shape batch = broadcast_shape(ba, bb);
    std::vector<float> out(out_shape.numel());
    const float* x = a.data_as<float>();
    const float* y = b.data_as<float>();
    for (std::size_t p = 0; p < batch.numel(); ++p) {
        const auto c = unravel_index(p, batch);
        // For example, a [5, 1, 2, 3] and b [4, 3, 2] give ba [5, 1], bb [4] and batch [5, 4].
        // Batch entry (c0, c1) reads a's block c0, with its size-1 axis broadcast, and b's block
        // c1.
        const std::size_t pa = broadcast_index(c, ba), pb = broadcast_index(c, bb);
        for (std::size_t i = 0; i < M; ++i)
            for (std::size_t j = 0; j < N; ++j) {
                // A float accumulator from +0 adds each rounded product in ascending k, so the
                // implementation must round the same way and add in the same order.
                float acc = 0.0f;
                for (std::size_t k = 0; k < K; ++k) acc += x[pa * M * K + i * K + k] * y[pb * K * N + k * N + j];
                // The output is batch-major. When a vector operand removes a dimension, M or N is
                // 1 and the flat layout is unchanged.
                out[p * M * N + i * N + j] = acc;
            }
    }
    return out;
}

}  // namespace

TEST(Matmul, ShapesAndValuesMatchPlainLoopBitForBit) {
    struct Case {
        Shape a, b, out;
    };
    // A vector operand loses its dimension in the result: [3] × [3, 4] gives [4] and [2, 3] × [3]
    // gives [2]. Batch shapes broadcast, so [5, 1] and [4] become [5, 4].
    const Case cases[] = {
        {{2, 3}, {3, 4}, {2, 4}},
        {{3}, {3, 4}, {4}},
        {{2, 3}, {3}, {2}},
        {{5, 2, 3}, {3, 4}, {5, 2, 4}},
        {{5, 1, 2, 3}, {4, 3, 2}, {5, 4, 2, 2}},
        {{3}, {2, 3, 4}, {2, 4}},
        {{2, 4, 3}, {3}, {2, 4}},
        // Tile edges at 32 in every dimension, with and without batches.
        {{33, 40}, {40, 33}, {33, 33}},
        {{65, 31}, {31, 97}, {65, 97}},
        {{32, 64}, {64, 32}, {32, 32}},
        {{1, 33}, {33, 1}, {1, 1}},
        {{3, 33, 40}, {40, 33}, {3, 33, 33}},
        {{2, 1, 5, 33}, {3, 33, 40}, {2, 3, 5, 40}},
        {{40}, {40, 33}, {33}},
    };
    // One generator serves all cases, so each case's values depend on the cases before it.
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        const Tensor a = random_tensor(c.a, rng);
        const Tensor b = random_tensor(c.b, rng);
        const Tensor r = matmul(a, b);
        ASSERT_EQ(r.shape(), c.out) << c.a.to_string() << " x " << c.b.to_string();
        EXPECT_TRUE(same_bits(values_of(r), plain_matmul(a, b, c.out))) << c.a.to_string() << " x " << c.b.to_string();
    }
}

TEST(Matmul, VectorTimesVectorIsDot) {
    const Tensor a = make_tensor({3}, {1, 2, 3});
    const Tensor b = make_tensor({3}, {4, 5, 6});
    // The result is 1 × 4 + 2 × 5 + 3 × 6 = 32, returned as a rank-0 tensor, the same as dot.
    const Tensor r = matmul(a, b);
    EXPECT_EQ(r.shape(), Shape());
    EXPECT_EQ(values_of(r), std::vector<float>{32});
    EXPECT_EQ(values_of(dot(a, b)), std::vector<float>{32});
}

// 0 + (-(1 + 2^-11)) * 1 + (1 + 2^-12)^2 is exactly 0 when every product is rounded
// first; a fused multiply-add anywhere would leave 2^-24.
TEST(Matmul, NoFusedMultiplyAdd) {
    const float x = 1.0f + std::ldexp(1.0f, -12);
    const float d = -(1.0f + std::ldexp(1.0f, -11));
    // a: [40, 2] rows (d, x); b: [2, 40] rows (1...) and (x...): every output is 0.
    std::vector<float> av, bv;
    // 40 rows and columns exceed the 32 tile edge used by the cases above, so both full and
    // partial tiles are checked.
    for (int i = 0; i < 40; ++i) av.insert(av.end(), {d, x});
    for (int j = 0; j < 40; ++j) bv.push_back(1.0f);
    for (int j = 0; j < 40; ++j) bv.push_back(x);
    const Tensor r = matmul(make_tensor({40, 2}, av), make_tensor({2, 40}, bv));
    // Comparing bits also demands +0 rather than -0.
    for (float v : values_of(r)) ASSERT_EQ(bits(v), bits(0.0f));
    // The 1-D dot and the matrix-times-vector forms must also round each product separately.
    EXPECT_EQ(bits(values_of(dot(make_tensor({2}, {d, x}), make_tensor({2}, {1.0f, x})))[0]), bits(0.0f));
    EXPECT_EQ(bits(values_of(matmul(make_tensor({1, 2}, {d, x}), make_tensor({2}, {1.0f, x})))[0]), bits(0.0f));
}

TEST(Matmul, EmptyInnerDimensionGivesZeros) {
    // With K = 0 every accumulator keeps its starting +0, giving a [2, 3] of zeros; zero rows or a
    // zero batch give an empty result of the broadcast shape.
    const Tensor r = matmul(Tensor::zeros({2, 0}), Tensor::zeros({0, 3}));
    EXPECT_EQ(r.shape(), Shape({2, 3}));
    EXPECT_EQ(values_of(r), std::vector<float>(6, 0.0f));
    EXPECT_EQ(matmul(Tensor::zeros({0, 3}), Tensor::zeros({3, 2})).shape(), Shape({0, 2}));
    EXPECT_EQ(matmul(Tensor::zeros({0, 2, 3}), Tensor::zeros({3, 2})).shape(), Shape({0, 2, 2}));
}

TEST(Matmul, Errors) {
    expect_throw<std::runtime_error>([] { matmul(Tensor::ones({2, 3}), Tensor::ones({4, 5})); },
                                     "matmul: incompatible matrix dimensions [2, 3] and [4, 5]");
    // The matrix dimensions agree here (3 and 3), so the failure comes from the batch shapes [2]
    // and [3].
    expect_throw<std::runtime_error>([] { matmul(Tensor::ones({2, 2, 3}), Tensor::ones({3, 3, 4})); },
                                     "Broadcast shape mismatch: [2] vs [3]");
    expect_throw<std::runtime_error>([] { matmul(Tensor::ones({}), Tensor::ones({3})); },
                                     "matmul: scalar tensors are not supported");
    expect_throw<std::runtime_error>([] { matmul(Tensor::zeros({2}, DType::Int64), Tensor::ones({2})); },
                                     "matmul: currently only Float32 is supported, got int64");
    // Two 1-D operands are handed to dot, so their size mismatch reports dot's message.
    expect_throw<std::runtime_error>([] { matmul(Tensor::ones({3}), Tensor::ones({4})); },
                                     "dot: vector sizes must match");
    expect_throw<std::runtime_error>([] { dot(Tensor::ones({3}), Tensor::ones({2, 3})); },
                                     "dot: both tensors must be 1D");
    expect_throw<std::runtime_error>([] { dot(Tensor::ones({3}), Tensor::ones({4})); },
                                     "dot: vector sizes must match");
    expect_throw<std::runtime_error>([] { dot(Tensor::ones({3}), Tensor::zeros({3}, DType::Int32)); },
                                     "dot: currently only Float32 is supported, got int32");
    expect_throw<std::runtime_error>([] { matmul_outer_product(Tensor::ones({3}), Tensor::ones({1, 3})); },
                                     "matmul_outer_product: both tensors must be 1D");
}

TEST(Matmul, OuterProduct) {
    const Tensor r = matmul_outer_product(make_tensor({2}, {1, 2}), make_tensor({3}, {3, 4, 5}));
    EXPECT_EQ(r.shape(), Shape({2, 3}));
    EXPECT_EQ(values_of(r), (std::vector<float>{3, 4, 5, 6, 8, 10}));
    // Inputs that require gradients still give a result that does not, so the outer product builds
    // no graph node.
    EXPECT_FALSE(matmul_outer_product(make_tensor({1}, {1}, true), make_tensor({1}, {1}, true)).requires_grad());
}

TEST(Transpose, ValuesAndIdentityCases) {
    const Tensor x = make_tensor({2, 3}, {1, 2, 3, 4, 5, 6});
    // Without axes given, a 2-D transpose swaps its two axes; (1, 0) gives the same result.
    const Tensor t = transpose(x);
    EXPECT_EQ(t.shape(), Shape({3, 2}));
    EXPECT_EQ(values_of(t), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(values_of(transpose(x, 1, 0)), values_of(t));

    // Rank 3, every pair, against swap-and-ravel; the second shape crosses the copy tiles.
    std::mt19937 rng(5);
    // Each result element at coordinate c must equal the input element at c with axes d0 and d1
    // swapped; both orders of each pair are tried.
    for (const Shape& shape : {Shape{2, 3, 4}, Shape{2, 33, 70}}) {
        const Tensor y = random_tensor(shape, rng);
        for (std::size_t d0 = 0; d0 < 3; ++d0)
            for (std::size_t d1 = 0; d1 < 3; ++d1) {
                // Equal axes are the identity case checked below.
                if (d0 == d1) continue;
                const Tensor r = transpose(y, d0, d1);
                for (std::size_t i = 0; i < r.numel(); ++i) {
                    auto c = unravel_index(i, r.shape());
                    std::swap(c[d0], c[d1]);
                    ASSERT_EQ(r.data_as<float>()[i], y.data_as<float>()[ravel_index(c, y.shape())])
                        << shape.to_string() << " " << d0 << d1 << " " << i;
                }
            }
    }

    // The identity cases return the input tensor itself: writes show through.
    Tensor v = make_tensor({3}, {1, 2, 3});
    // Transposing a 1-D tensor returns that same tensor: the write through same shows in v, and
    // both share one gradient state.
    Tensor same = transpose(v);
    same.data_as<float>()[0] = 42.0f;
    EXPECT_EQ(v.data_as<float>()[0], 42.0f);
    EXPECT_EQ(same.grad_state(), v.grad_state());
    // Equal axes likewise return the input with its storage, and a rank-0 tensor keeps its empty
    // shape.
    Tensor same2 = transpose(x, 1, 1);
    EXPECT_EQ(same2.data(), x.data());
    EXPECT_EQ(transpose(make_tensor({}, {1})).shape(), Shape());

    // Axis 2 of a rank-2 tensor throws std::out_of_range rather than runtime_error.
    expect_throw<std::out_of_range>([&] { transpose(x, 0, 2); }, "transpose: dimension out of range");
    expect_throw<std::runtime_error>([] { transpose(Tensor::zeros({2, 2}, DType::Int64)); },
                                     "transpose: currently only Float32 is supported, got int64");
    // A zero-size axis is allowed: [0, 3] becomes [3, 0].
    EXPECT_EQ(transpose(Tensor::zeros({0, 3})).shape(), Shape({3, 0}));
}

TEST(MatmulGrad, SumOfProductHandValues) {
    Tensor a = make_tensor({2, 3}, {1, 2, 3, 4, 5, 6}, true);
    Tensor b = make_tensor({3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true);
    sum(matmul(a, b)).backward();
    // a's gradient: the row sums of b for each row of a; b's: the column sums of a.
    EXPECT_EQ(values_of(a.grad()), (std::vector<float>{10, 26, 42, 10, 26, 42}));
    EXPECT_EQ(values_of(b.grad()), (std::vector<float>{5, 5, 5, 5, 7, 7, 7, 7, 9, 9, 9, 9}));
}

// The batched backward adds b[k,n]*g[i,n] into ga[i,k] over n, and a[i,k]*g[i,n] into
// gb[k,n] over i, batch after batch, each product rounded: check those bits exactly.
TEST(MatmulGrad, BatchedBackwardBitsFollowTheDefinedOrder) {
    std::mt19937 rng(9);
    // a's batch [2, 1] and b's [3] broadcast to [2, 3]. Each a block collects three batches and
    // each b block two, so the order of adding across batches matters.
    const Shape as{2, 1, 5, 33}, bs{3, 33, 40}, gs{2, 3, 5, 40};
    Tensor a = random_tensor(as, rng, -2, 2, true);
    Tensor b = random_tensor(bs, rng, -2, 2, true);
    const Tensor g = random_tensor(gs, rng);
    Tensor r = matmul(a, b);
    r.backward(g);

    const std::size_t M = 5, K = 33, N = 40;
    // Both start at zero and accumulate in the loop order batch p, row i, column n, then k.
    std::vector<float> ga(a.numel(), 0.0f), gb(b.numel(), 0.0f);
    const float* x = a.data_as<float>();
    const float* y = b.data_as<float>();
    const float* gv = g.data_as<float>();
    const Shape ba{2, 1}, bb{3}, batch{2, 3};
    for (std::size_t p = 0; p < batch.numel(); ++p) {
        const auto c = unravel_index(p, batch);
        const std::size_t pa = broadcast_index(c, ba), pb = broadcast_index(c, bb);
        for (std::size_t i = 0; i < M; ++i)
            for (std::size_t n = 0; n < N; ++n) {
                const float v = gv[p * M * N + i * N + n];
                for (std::size_t k = 0; k < K; ++k) ga[pa * M * K + i * K + k] += y[pb * K * N + k * N + n] * v;
                for (std::size_t k = 0; k < K; ++k) gb[pb * K * N + k * N + n] += x[pa * M * K + i * K + k] * v;
            }
    }
    EXPECT_TRUE(same_bits(values_of(a.grad()), ga));
    EXPECT_TRUE(same_bits(values_of(b.grad()), gb));
}

TEST(MatmulGrad, BroadcastOperandReceivesSumOfBatchGradients) {
    std::mt19937 rng(21);
    Tensor a = random_tensor({5, 2, 3}, rng, -1, 1, true);
    Tensor b = random_tensor({3, 4}, rng, -1, 1, true);
    sum(matmul(a, b)).backward();
    // Each batch contributes the column sums of its own a block.
    std::vector<float> expected(12, 0.0f);
    // With upstream ones, gb[k][n] is the sum over all 5 batches and 2 rows of a[p][i][k], the
    // same for every n. This grouping, per batch and then across batches, need not match the
    // implementation's, so values are compared within 1e-5.
    for (std::size_t p = 0; p < 5; ++p)
        for (std::size_t k = 0; k < 3; ++k)
            for (std::size_t n = 0; n < 4; ++n) {
                float col = 0.0f;
                for (std::size_t i = 0; i < 2; ++i) col += a.data_as<float>()[p * 6 + i * 3 + k];
                expected[k * 4 + n] += col;
            }
    const std::vector<float> got = values_of(b.grad());
    for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR(got[i], expected[i], 1e-5f) << i;
}

TEST(MatmulGrad, RankCombinationsMatchFiniteDifferences) {
    using opstest::DT;
    struct Case {
        Shape a, b;
    };
    // The cases put vector and matrix operands in each position and include broadcast batches. A
    // vector times a batched matrix is left out because its backward is refused (see
    // MatmulGrad.Errors).
    const Case cases[] = {
        {{4}, {4}}, {{3, 4}, {4}}, {{4}, {4, 3}}, {{3, 4}, {4, 2}}, {{2, 1, 3, 4}, {3, 4, 2}}, {{2, 3, 4}, {4, 5}},
    };
    std::mt19937 rng(17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.to_string() + " x " + c.b.to_string());
        std::vector<Tensor> leaves = {random_tensor(c.a, rng), random_tensor(c.b, rng)};
        // A weight on the product's elements so that every output has its own gradient.
        const Shape out = matmul(leaves[0], leaves[1]).shape();
        leaves.push_back(random_tensor(out, rng));
        // The first lambda builds the loss with autograd. The second recomputes it from d with
        // opstest's reference operations, and the gradients are compared against those.
        opstest::expect_gradients_match(
            leaves, [](std::vector<Tensor>& t) { return sum(mul(matmul(t[0], t[1]), t[2])); },
            [](const std::vector<DT>& d) { return opstest::ref_sum(opstest::ref_matmul(d[0], d[1]) * d[2]); });
    }
}

TEST(MatmulGrad, CompositeWithTransposeAndSharedOperand) {
    using opstest::DT;
    // s is drawn from [1, 2] so the division stays away from zero, and x's gradient must sum its
    // three uses.
    std::mt19937 rng(23);
    // x used three times: loss = mean(((x^T @ w) @ x) / s) with w broadcast over a batch.
    std::vector<Tensor> leaves = {random_tensor({2, 4, 3}, rng), random_tensor({4, 4}, rng),
                                  random_tensor({3}, rng, 1.0f, 2.0f)};
    opstest::expect_gradients_match(
        leaves,
        [](std::vector<Tensor>& t) {
            // For rank 3, transpose swaps the last two axes, as the reference's
            // ref_transpose(d[0], 1, 2) mirrors. [2, 4, 3] becomes [2, 3, 4], then [2, 3, 4] after
            // w, then [2, 3, 3] after x, and s divides along the last axis.
            Tensor p = matmul(matmul(transpose(t[0]), t[1]), t[0]);
            return mean(div(p, t[2]));
        },
        [](const std::vector<DT>& d) {
            return opstest::ref_mean(opstest::ref_matmul(opstest::ref_matmul(opstest::ref_transpose(d[0], 1, 2), d[1]),
                                                         d[0]) /
                                     d[2]);
        });
}

TEST(MatmulGrad, Errors) {
    Tensor v = make_tensor({3}, {1, 2, 3}, true);
    Tensor m = Tensor::ones({2, 3, 4});
    // Forward accepts a vector times a rank-3 matrix, but its backward refuses that rank
    // combination.
    Tensor r = matmul(v, m);  // succeeds forward
    EXPECT_EQ(r.shape(), Shape({2, 4}));
    expect_throw<std::runtime_error>([&] { sum(r).backward(); }, "matmul backward: unsupported rank combination");

    Tensor a = Tensor::ones({2, 3});
    a.requires_grad_(true);
    // The node expects the output shape [2, 4]; [4, 2] holds as many values but is refused.
    Tensor p = matmul(a, Tensor::ones({3, 4}));
    expect_throw<std::runtime_error>([&] { p.grad_state()->grad_fn->backward(Tensor::ones({4, 2})); },
                                     "matmul backward: gradient shape mismatch");

    // transpose records a node because a requires gradients; [6] matches neither the input nor the
    // output shape.
    Tensor t = transpose(a);
    expect_throw<std::runtime_error>([&] { t.grad_state()->grad_fn->backward(Tensor::ones({6})); },
                                     "transpose backward: gradient shape mismatch");
    // A gradient of the input's own shape passes the check (it is transposed and then
    // no longer fits the input, which reduce_to_shape reports).
    expect_throw<std::runtime_error>([&] { t.grad_state()->grad_fn->backward(Tensor::ones({2, 3})); },
                                     "reduce_to_shape: incompatible broadcast shape");
}

TEST(MatmulGrad, DotGradient) {
    Tensor a = make_tensor({3}, {1, 2, 3}, true);
    Tensor b = make_tensor({3}, {4, 5, 6}, true);
    Tensor d = dot(a, b);
    ASSERT_TRUE(d.requires_grad());
    // With upstream 2, a's gradient is 2 × b = 8, 10, 12 and b's is 2 × a = 2, 4, 6.
    d.backward(make_tensor({}, {2.0f}));
    EXPECT_EQ(values_of(a.grad()), (std::vector<float>{8, 10, 12}));
    EXPECT_EQ(values_of(b.grad()), (std::vector<float>{2, 4, 6}));
}
