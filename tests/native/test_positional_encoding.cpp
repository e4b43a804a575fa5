// PositionalEncoding: the table against an independent double loop (bit for bit), the
// forward checks in order, broadcasting over leading dimensions, and the identity
// gradient against central differences.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "nn/positional_encoding.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Columns 2k and 2k+1 share the exponent 2k / E, taken from i - i % 2, with sine in even columns
// and cosine in odd ones. Everything is computed in double and rounded to float once. For example,
// E = 4, i = 3, p = 1 gives 10000^(2/4) = 100, so the entry is cos(0.01).
float expected_entry(std::size_t p, std::size_t i, std::size_t E) {
    const double denominator = std::pow(10000.0, static_cast<double>(i - (i % 2)) / static_cast<double>(E));
    const double angle = static_cast<double>(p) / denominator;
    return static_cast<float>(i % 2 == 0 ? std::sin(angle) : std::cos(angle));
}

}  // namespace

TEST(PositionalEncoding, ConstructorChecks) {
    expect_throw<std::invalid_argument>([] { PositionalEncoding(0, 4); },
                                        "PositionalEncoding: max_seq_len must be greater than zero");
    // When both sizes are zero, the max_seq_len message comes first.
    expect_throw<std::invalid_argument>([] { PositionalEncoding(0, 0); },
                                        "PositionalEncoding: max_seq_len must be greater than zero", "max first");
    expect_throw<std::invalid_argument>([] { PositionalEncoding(4, 0); },
                                        "PositionalEncoding: embedding_dim must be greater than zero");
    PositionalEncoding pe(6, 4);
    EXPECT_EQ(pe.max_seq_len(), 6u);
    EXPECT_EQ(pe.embedding_dim(), 4u);
    EXPECT_EQ(pe.encoding().shape(), (Shape{6, 4}));
    // The table is a fixed buffer, not a trainable tensor.
    EXPECT_FALSE(pe.encoding().requires_grad());
}

TEST(PositionalEncoding, TableMatchesIndependentLoopBitForBit) {
    // The odd widths 1 and 7 end on an unpaired sine column.
    for (std::size_t E : {1, 4, 7, 16}) {
        const std::size_t L = 50;
        PositionalEncoding pe(L, E);
        std::vector<float> expected(L * E);
        for (std::size_t p = 0; p < L; ++p)
            for (std::size_t i = 0; i < E; ++i) expected[p * E + i] = expected_entry(p, i, E);
        expect_bits_equal(pe.encoding(), expected, "table E=" + std::to_string(E));
    }
}

TEST(PositionalEncoding, KnownRows) {
    PositionalEncoding pe(3, 4);
    const float* t = pe.encoding().data_as<float>();
    // At position 0 every angle is 0, giving sin 0 = 0 and cos 0 = 1.
    expect_bits_equal(t, std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}.data(), 4, "row 0");
    const std::vector<float> row1 = {static_cast<float>(std::sin(1.0)), static_cast<float>(std::cos(1.0)),
                                     static_cast<float>(std::sin(0.01)), static_cast<float>(std::cos(0.01))};
    expect_bits_equal(t + 4, row1.data(), 4, "row 1: denominators 1 and 100");
    // Odd width: the last column (even index 4) is a sine with denominator 10000^(4/5).
    PositionalEncoding odd(3, 5);
    EXPECT_EQ(odd.encoding().data_as<float>()[2 * 5 + 4],
              static_cast<float>(std::sin(2.0 / std::pow(10000.0, 4.0 / 5.0))));
}

TEST(PositionalEncoding, ForwardChecksInOrder) {
    PositionalEncoding pe(3, 4);
    struct Row {
        Tensor input;
        const char* message;
    };
    // The checks run in order, rank, then dtype, then width, so the 1-D Int64 tensor reports rank
    // rather than dtype.
    const Row rows[] = {
        {Tensor(), "PositionalEncoding::forward: input must have at least 2 dimensions"},
        {Tensor::zeros(Shape{4}), "PositionalEncoding::forward: input must have at least 2 dimensions"},
        {Tensor::zeros(Shape{4}, DType::Int64), "PositionalEncoding::forward: input must have at least 2 dimensions"},
        {Tensor::zeros(Shape{9, 5}, DType::Int64), "PositionalEncoding::forward: input must be Float32"},
        {Tensor::zeros(Shape{9, 5}),
         "PositionalEncoding::forward: input embedding dimension does not match configured embedding dimension"},
    };
    for (const Row& row : rows) {
        expect_throw<std::runtime_error>([&] { pe.forward(row.input); }, row.message, row.message);
    }
    // The sequence is the second-to-last dimension; 4 exceeds max_seq_len 3, which throws
    // out_of_range.
    expect_throw<std::out_of_range>([&] { pe.forward(Tensor::zeros(Shape{2, 4, 4})); },
                                    "PositionalEncoding::forward: sequence length exceeds max_seq_len");
    EXPECT_EQ(pe.forward(Tensor::zeros(Shape{3, 4})).shape(), (Shape{3, 4}));
    // Zero-length sequences are accepted and keep their shape.
    EXPECT_EQ(pe.forward(Tensor::zeros(Shape{0, 4})).shape(), (Shape{0, 4}));
    EXPECT_EQ(pe.forward(Tensor::zeros(Shape{2, 0, 4})).shape(), (Shape{2, 0, 4}));
}

TEST(PositionalEncoding, AddsTheSameRowsToEveryBatchItem) {
    const std::size_t E = 5, S = 3;
    PositionalEncoding pe(8, E);
    const auto table = values_of(pe.encoding());
    Tensor x = random_tensor(Shape{2, S, E}, 121);
    Tensor y = pe.forward(x);
    ASSERT_EQ(y.shape(), (Shape{2, S, E}));
    std::vector<float> expected(2 * S * E);
    const auto xv = values_of(x);
    for (std::size_t b = 0; b < 2; ++b)
        for (std::size_t i = 0; i < S * E; ++i) expected[b * S * E + i] = xv[b * S * E + i] + table[i];
    expect_bits_equal(y, expected, "[2, 3, E]");

    Tensor x2 = random_tensor(Shape{S, E}, 122);
    const auto x2v = values_of(x2);
    std::vector<float> expected2(S * E);
    for (std::size_t i = 0; i < S * E; ++i) expected2[i] = x2v[i] + table[i];
    expect_bits_equal(pe.forward(x2), expected2, "[3, E]");
    // An input without gradients gives an output without gradients.
    EXPECT_FALSE(pe.forward(x2).requires_grad());
}

TEST(PositionalEncoding, GradientIsTheIdentity) {
    const Shape shape{2, 3, 4};
    PositionalEncoding pe(5, 4);
    Tensor x = random_tensor(shape, 131);
    x.requires_grad_(true);
    const auto gv = random_values(shape.numel(), 132);
    Tensor y = pe.forward(x);
    ASSERT_TRUE(y.requires_grad());
    y.backward(make_tensor(shape, gv));
    expect_bits_equal(x.grad(), gv, "gradient passes unchanged");
    // Backward leaves the table without a gradient.
    EXPECT_FALSE(pe.encoding().has_grad());

    const auto table = values_of(pe.encoding());
    auto loss = [&](const std::vector<double>& v) {
        double total = 0.0;
        // i % 12 cycles through the first 3 rows of the table (3 * 4 entries) for each batch item.
        // The loss is linear in v, so its exact gradient is gv.
        for (std::size_t i = 0; i < v.size(); ++i) total += gv[i] * (v[i] + table[i % 12]);
        return total;
    };
    expect_close(values_of(x.grad()),
                 central_differences(loss, to_double(values_of(x))), 1e-7, 1e-6,
                 "vs FD");
}
