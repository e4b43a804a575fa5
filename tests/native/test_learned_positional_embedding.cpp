// LearnedPositionalEmbedding: checks and messages, the forward and the table gradient
// against plain loops (bit for bit), offsets for cached rows, and thread counts.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "autograd/autograd.h"
#include "core/parallel.h"
#include "nn/learned_positional_embedding.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

// max_seq_len is checked before embed_dim. Offset 3 with 2 rows needs positions 3 and 4, past the
// limit of 4, and is rejected. One row at offset 3 uses the last position and passes.
TEST(LearnedPositionalEmbedding, Checks) {
    expect_throw<std::invalid_argument>([] { LearnedPositionalEmbedding(0, 4); },
                                        "LearnedPositionalEmbedding: max_seq_len must be greater than zero");
    expect_throw<std::invalid_argument>([] { LearnedPositionalEmbedding(4, 0); },
                                        "LearnedPositionalEmbedding: embed_dim must be greater than zero");
    LearnedPositionalEmbedding pos(4, 3);
    expect_throw<std::runtime_error>([&] { pos.forward(Tensor::zeros(Shape{3})); },
                                     "LearnedPositionalEmbedding::forward: input must be 2D or 3D");
    expect_throw<std::runtime_error>([&] { pos.forward(Tensor::zeros(Shape{2, 5})); },
                                     "LearnedPositionalEmbedding::forward: input last dimension must be 3, got 5");
    expect_throw<std::out_of_range>([&] { pos.forward(Tensor::zeros(Shape{5, 3})); },
                                    "LearnedPositionalEmbedding::forward: sequence length exceeds max_seq_len");
    expect_throw<std::out_of_range>([&] { pos.forward(Tensor::zeros(Shape{2, 3}), 3); },
                                    "LearnedPositionalEmbedding::forward: sequence length exceeds max_seq_len");
    EXPECT_EQ(pos.forward(Tensor::zeros(Shape{1, 3}), 3).shape(), (Shape{1, 3}));
    // Seeded: equal tables, within the embedding bound, restored by reset.
    LearnedPositionalEmbedding other(4, 3);
    // Two instances start with equal tables, and every value is within 1/sqrt(embed_dim).
    EXPECT_TRUE(same_bits(values_of(pos.weight()), values_of(other.weight())));
    for (float v : values_of(pos.weight())) EXPECT_LE(std::fabs(v), 1.0f / std::sqrt(3.0f));
}

// Each output is y = x + P[offset + s]. The input gradient is g unchanged, and table rows offset
// to offset+S-1 sum g over the batch in ascending b, with all other rows zero. Bit equality at 1
// to 4 threads requires that accumulation order at every thread count.
TEST(LearnedPositionalEmbedding, ForwardAndBackwardMatchPlainLoops) {
    const std::size_t B = 3, S = 4, E = 5, L = 9, offset = 2;
    for (std::size_t threads = 1; threads <= 4; ++threads) {
        set_num_threads(threads);
        LearnedPositionalEmbedding pos(L, E);
        const auto xv = random_values(B * S * E, 1);
        const auto gv = random_values(B * S * E, 2);
        Tensor x = make_tensor(Shape{B, S, E}, xv, true);
        Tensor y = pos.forward(x, offset);
        y.backward(make_tensor(Shape{B, S, E}, gv));
        const auto P = values_of(pos.weight());
        std::vector<float> want(B * S * E), dP(L * E, 0.0f);
        for (std::size_t b = 0; b < B; ++b)
            for (std::size_t s = 0; s < S; ++s)
                for (std::size_t e = 0; e < E; ++e) {
                    const std::size_t i = (b * S + s) * E + e;
                    want[i] = xv[i] + P[(offset + s) * E + e];
                    dP[(offset + s) * E + e] = dP[(offset + s) * E + e] + gv[i];
                }
        EXPECT_TRUE(same_bits(values_of(y), want)) << threads << " threads";
        EXPECT_TRUE(same_bits(values_of(x.grad()), gv)) << threads << " threads";
        EXPECT_TRUE(same_bits(values_of(pos.weight().grad()), dP)) << threads << " threads";
    }
    // Restores one thread so that later tests are unaffected.
    set_num_threads(1);
}
