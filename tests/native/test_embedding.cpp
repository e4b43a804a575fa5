// Embedding: checks and messages, row copies, the scatter-add backward against a plain
// loop and against double-precision central differences.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "autograd/autograd.h"
#include "nn/embedding.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

// Tests the Embedding layer: constructor refusal of zero sizes, with the vocabulary checked first,
// and weight validation in reset_parameters and forward. It checks id validation with its two
// exception types, row lookup for Int32 and Int64 ids, and the backward that scatter-adds gradient
// rows into the table. The output shape is the id shape with embedding_dim appended. The backward
// checks rank, embedding dimension, leading shape and dtype in that order, then reads the ids
// again, so changing them after the forward changes what the backward does. Reference gradients
// come from a plain float loop and from double central differences.
TEST(Embedding, ConstructorChecks) {
    expect_throw<std::invalid_argument>([] { Embedding(0, 3); },
                                        "Embedding: vocab_size must be greater than zero");
    // With both sizes zero, only the vocab_size message appears, which fixes the order of the
    // checks.
    expect_throw<std::invalid_argument>([] { Embedding(0, 0); },
                                        "Embedding: vocab_size must be greater than zero", "vocab first");
    expect_throw<std::invalid_argument>([] { Embedding(3, 0); },
                                        "Embedding: embedding_dim must be greater than zero");
    Embedding layer(5, 3);
    EXPECT_EQ(layer.vocab_size(), 5u);
    EXPECT_EQ(layer.embedding_dim(), 3u);
    EXPECT_EQ(layer.weight().shape(), (Shape{5, 3}));
}

TEST(Embedding, ResetParametersChecks) {
    Embedding layer(5, 3);
    // Replacing the weight bypasses the constructor; reset_parameters checks the dtype first and
    // then the [5, 3] shape.
    layer.weight() = Tensor::zeros(Shape{5, 3}, DType::Int32);
    expect_throw<std::runtime_error>([&] { layer.reset_parameters(); },
                                     "Embedding::reset_parameters: weight must be Float32");
    layer.weight() = Tensor::zeros(Shape{4, 3});
    expect_throw<std::runtime_error>([&] { layer.reset_parameters(); },
                                     "Embedding::reset_parameters: weight must be a Float32 tensor of shape [5, 3]");
    // The forward validates the weight too, before it reads any id.
    expect_throw<std::runtime_error>([&] { layer.forward(make_ids64(Shape{1}, {4})); },
                                     "Embedding::forward: weight must be a Float32 tensor of shape [5, 3]");
}

TEST(Embedding, ForwardChecksAndIdErrors) {
    Embedding layer(5, 3);
    struct Row {
        Tensor input;
        const char* message;
        bool out_of_range;
    };
    // Negative or out-of-vocabulary ids throw std::out_of_range and all other failures throw
    // std::runtime_error. In {0, 5, -1} the message names the 5, so ids are checked in order and
    // the first bad one decides. 2^40 fits in Int64 but is still outside the vocabulary of 5.
    const Row rows[] = {
        {Tensor(), "Embedding::forward: input must have at least one dimension", false},
        {Tensor::zeros(Shape{}, DType::Int64), "Embedding::forward: input must have at least one dimension", false},
        {Tensor::zeros(Shape{2}), "Embedding::forward: input must use Int32 or Int64", false},
        {Tensor::zeros(Shape{2}, DType::UInt8), "Embedding::forward: input must use Int32 or Int64", false},
        {make_ids32(Shape{2}, {1, -1}), "Embedding: token index cannot be negative", true},
        {make_ids64(Shape{3}, {0, 5, -1}), "Embedding: token index is outside vocabulary", true},
        {make_ids64(Shape{1}, {std::int64_t{1} << 40}), "Embedding: token index is outside vocabulary", true},
    };
    for (const Row& row : rows) {
        if (row.out_of_range) {
            expect_throw<std::out_of_range>([&] { layer.forward(row.input); }, row.message, row.message);
        } else {
            expect_throw<std::runtime_error>([&] { layer.forward(row.input); }, row.message, row.message);
        }
    }
}

TEST(Embedding, ForwardCopiesRowsAndBackwardSumsRepeatedTokens) {
    Embedding layer(4, 3);
    const auto table = values_of(layer.weight());
    // Both id widths must give the same rows; zero_grad clears the previous round's accumulated
    // gradient first.
    for (bool int32 : {false, true}) {
        layer.weight().zero_grad();
        Tensor ids = int32 ? make_ids32(Shape{2, 2}, {0, 2, 2, 1}) : make_ids64(Shape{2, 2}, {0, 2, 2, 1});
        Tensor y = layer.forward(ids);
        ASSERT_EQ(y.shape(), (Shape{2, 2, 3}));
        std::vector<float> expected;
        // Row t of the [4, 3] table starts at t * 3, so id 2 appears twice in the expected output.
        for (int t : {0, 2, 2, 1}) expected.insert(expected.end(), table.begin() + t * 3, table.begin() + t * 3 + 3);
        expect_bits_equal(y, expected, "rows 0, 2, 2, 1");

        const auto gv = random_values(12, 21);
        y.backward(make_tensor(Shape{2, 2, 3}, gv));
        std::vector<float> dw(12, 0.0f);
        const int order[] = {0, 2, 2, 1};
        // Gradient rows are added into a zeroed table in position order. Row 2 gets 0 + g1 + g2 in
        // float, and the bitwise check requires the layer to sum in that same order.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 3; ++j) dw[order[i] * 3 + j] = dw[order[i] * 3 + j] + gv[i * 3 + j];
        // Row 3 is never indexed, so its gradient stays exactly zero.
        expect_bits_equal(layer.weight().grad(), dw, "row 2 holds gradient rows 1 + 2, row 3 stays 0");

        // The output is linear in the table: L = sum g * y has dL/dW = scatter of g.
        auto loss = [&](const std::vector<double>& w) {
            double total = 0.0;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 3; ++j) total += gv[i * 3 + j] * w[order[i] * 3 + j];
            return total;
        };
        // Because the loss is linear in W, the finite differences equal the scattered g up to
        // rounding, hence the tight tolerances.
        expect_close(values_of(layer.weight().grad()),
                     central_differences(loss, to_double(table)), 1e-6, 1e-6, "dW vs FD");
    }
}

TEST(Embedding, NodeOnlyWhenTheTableRequiresGradients) {
    Embedding layer(4, 2);
    Tensor ids = make_ids64(Shape{3}, {1, 2, 3});
    Tensor y = layer.forward(ids);
    ASSERT_NE(y.grad_state()->grad_fn, nullptr);
    // The node's only input is the table; the id tensor is not a gradient input.
    EXPECT_EQ(y.grad_state()->grad_fn->inputs.size(), 1u);
    // Switching off the table's gradient flag leaves nothing that needs a gradient, so no node is
    // built.
    layer.weight().requires_grad_(false);
    Tensor z = layer.forward(ids);
    EXPECT_FALSE(z.requires_grad());
    EXPECT_EQ(z.grad_state()->grad_fn, nullptr);
}

TEST(Embedding, EmptyIdsGiveEmptyOutputAndZeroGradient) {
    Embedding layer(4, 2);
    // Ids of shape [2, 0] give an output of [2, 0, 2]. The backward still creates a gradient for
    // the table, all zeros over its 4 * 2 elements.
    Tensor y = layer.forward(make_ids64(Shape{2, 0}, {}));
    ASSERT_EQ(y.shape(), (Shape{2, 0, 2}));
    y.backward(Tensor::zeros(Shape{2, 0, 2}));
    ASSERT_TRUE(layer.weight().has_grad());
    expect_bits_equal(layer.weight().grad(), std::vector<float>(8, 0.0f), "all-zero gradient");
}

TEST(Embedding, BackwardChecksInOrderAndRevalidatesIds) {
    Embedding layer(4, 3);
    Tensor ids = make_ids64(Shape{2}, {1, 3});
    Tensor y = layer.forward(ids);
    const auto node = y.grad_state()->grad_fn;
    struct Row {
        Tensor grad;
        const char* message;
    };
    // Each row passes the earlier checks and fails the next one. [6] Int64 fails on rank before
    // dtype is looked at, [2, 4] has the right rank but dimension 4 against 3, [3, 3] has the
    // wrong leading size for two ids, and only [2, 3] Int64 reaches the dtype check.
    const Row rows[] = {
        {Tensor::zeros(Shape{6}, DType::Int64), "Embedding backward: gradient rank mismatch"},
        {Tensor::zeros(Shape{2, 3, 1}), "Embedding backward: gradient rank mismatch"},
        {Tensor::zeros(Shape{2, 4}, DType::Int64), "Embedding backward: gradient embedding dimension mismatch"},
        {Tensor::zeros(Shape{3, 3}, DType::Int64), "Embedding backward: gradient shape mismatch"},
        {Tensor::zeros(Shape{2, 3}, DType::Int64), "Embedding backward: gradient must be Float32"},
    };
    for (const Row& row : rows) {
        expect_throw<std::runtime_error>([&] { node->backward(row.grad); }, row.message, row.message);
    }
    // The node reads the ids present when it runs.
    ids.data_as<std::int64_t>()[1] = 4;
    expect_throw<std::out_of_range>([&] { node->backward(Tensor::zeros(Shape{2, 3})); },
                                    "Embedding: token index is outside vocabulary");
    // None of the failing calls leaves a gradient on the table.
    EXPECT_FALSE(layer.weight().has_grad());
}
