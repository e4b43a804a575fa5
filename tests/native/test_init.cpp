// Seeded initialisation: the draw arithmetic, the bounds, the per-layer seeds and fill
// orders, all against values computed here straight from std::mt19937 and the formula.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "nn/embedding.h"
#include "nn/feed_forward.h"
#include "nn/init.h"
#include "nn/layer_norm.h"
#include "nn/linear.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// The draw written out from the definition: u = float(x) * 2^-32, clamped below 1;
// value = (bound + bound) * u - bound, each step rounded to float.
float expected_draw(std::uint32_t x, float bound) {
    // volatile makes every intermediate be stored in a float variable, so each step is rounded to
    // float rather than kept at a wider precision.
    volatile float f = static_cast<float>(x);
    volatile float u = f * 0x1p-32f;
    // 0.99999994f is the largest float below 1. This keeps the result strictly below bound even
    // when the conversion of x rounds up to 2^32.
    if (u >= 1.0f) u = 0.99999994f;
    volatile float width = bound + bound;
    volatile float scaled = width * u;
    return scaled - bound;
}

// Draws count values in order from a fresh std::mt19937 seeded with seed, which is the stream a
// layer is expected to fill its weights with.
std::vector<float> expected_stream(std::uint32_t seed, float bound, std::size_t count) {
    std::mt19937 gen(seed);
    std::vector<float> out(count);
    for (float& v : out) v = expected_draw(static_cast<std::uint32_t>(gen()), bound);
    return out;
}

}  // namespace

// Pins the seed constants, and with them every stream tested below. Linear and Embedding share one
// seed.
TEST(Init, SeedsAreTheLayerConstants) {
    EXPECT_EQ(kLinearInitSeed, 1262573138u);
    EXPECT_EQ(kEmbeddingInitSeed, 1262573138u);
    EXPECT_EQ(kFeedForwardInitSeed, 1179012684u);
    EXPECT_EQ(kMultiHeadAttentionInitSeed, 1296580947u);
}

// Three generators with one seed advance in lockstep, one output each per iteration. Every
// uniform_draw must equal both the written-out formula and
// std::uniform_real_distribution<float>(-bound, bound) bit for bit, and stay within [-bound,
// bound]. sqrt(6/7) is the bound of Linear(4, 3).
TEST(Init, DrawMatchesFormulaAndStandardDistribution) {
    const float bound = std::sqrt(6.0f / 7.0f);
    std::mt19937 ours(kLinearInitSeed);
    std::mt19937 formula(kLinearInitSeed);
    std::mt19937 standard(kLinearInitSeed);
    std::uniform_real_distribution<float> dist(-bound, bound);
    for (int i = 0; i < 2000; ++i) {
        const float got = uniform_draw(ours, bound);
        ASSERT_EQ(bits(got), bits(expected_draw(static_cast<std::uint32_t>(formula()), bound))) << "draw " << i;
        ASSERT_EQ(bits(got), bits(dist(standard))) << "draw " << i;
        ASSERT_GE(got, -bound);
        ASSERT_LE(got, bound);
    }
}

TEST(Init, OutputNearTwoToThe32IsClampedBelowOne) {
    // With this seed, output number 15431218 is 0xFFFFFFBE, whose float conversion rounds
    // up to 2^32: u would be 1 without the clamp.
    std::mt19937 probe(kLinearInitSeed);
    // gen copies probe's state before probe consumes the next output, so gen's first draw uses the
    // same x that is checked below.
    probe.discard(15431218);
    std::mt19937 gen = probe;
    const std::uint32_t x = static_cast<std::uint32_t>(probe());
    ASSERT_EQ(x, 0xFFFFFFBEu);
    ASSERT_EQ(static_cast<float>(x), 4294967296.0f);
    const float bound = 0.5f;
    const float got = uniform_draw(gen, bound);
    // Traced: float(x) = 2^32, so u = 2^32 * 2^-32 = 1, clamped to 0.99999994. The width is 0.5 +
    // 0.5 = 1, so the result is 0.99999994 - 0.5, below 0.5.
    EXPECT_EQ(bits(got), bits(1.0f * 0.99999994f - 0.5f));
    EXPECT_LT(got, bound);
    EXPECT_EQ(bits(got), bits(expected_draw(x, bound)));
}

TEST(Init, BoundsUseTheirOwnIntegerAndFloatArithmetic) {
    // Worked bounds: Linear(4, 3) is sqrt(6/7), Embedding(8) is 1/sqrt(8), FeedForward(8, 32) is
    // sqrt(6/40), and attention of width 8 is sqrt(6/(8 + 8)).
    EXPECT_EQ(bits(linear_init_bound(4, 3)), bits(std::sqrt(6.0f / 7.0f)));
    EXPECT_EQ(bits(embedding_init_bound(8)), bits(1.0f / std::sqrt(8.0f)));
    EXPECT_EQ(bits(feed_forward_init_bound(8, 32)), bits(std::sqrt(6.0f / 40.0f)));
    EXPECT_EQ(bits(attention_init_bound(8)), bits(std::sqrt(6.0f / 16.0f)));
    // 2^24 + 1 is not a float: Linear converts each count before adding (2^24 + 1 -> 2^24,
    // + 1 -> 2^24), FeedForward adds the integers first (2^24 + 2, exact).
    const std::size_t big = (std::size_t{1} << 24) + 1;
    EXPECT_EQ(bits(linear_init_bound(big, 1)), bits(std::sqrt(6.0f / 16777216.0f)));
    EXPECT_EQ(bits(feed_forward_init_bound(big, 1)), bits(std::sqrt(6.0f / 16777218.0f)));
    EXPECT_NE(bits(linear_init_bound(big, 1)), bits(feed_forward_init_bound(big, 1)));
}

// Linear(4, 3) fills its 12 weights in order from the seeded stream with bound sqrt(6/7).
// Linear(3, 4) has the same fan sum and count, so it gets identical weights. The bias adds no
// draws, since the biasless layer matches too, and it starts at zero.
TEST(Init, LinearWeightsAreTheSeededStreamAndBiasIsZero) {
    Linear layer(4, 3, true);
    const auto expected = expected_stream(kLinearInitSeed, std::sqrt(6.0f / (4.0f + 3.0f)), 12);
    expect_bits_equal(layer.weight(), expected, "Linear(4, 3) weight");
    expect_bits_equal(layer.bias(), std::vector<float>(3, 0.0f), "Linear(4, 3) bias");

    Linear transposed(3, 4, false);
    expect_bits_equal(transposed.weight(), expected, "Linear(3, 4) weight: same bound, same stream");
    Linear without_bias(4, 3, false);
    expect_bits_equal(without_bias.weight(), expected, "bias draws nothing");
}

// 5 * 8 = 40 values from the embedding stream with bound 1/sqrt(8).
TEST(Init, EmbeddingTableIsTheSeededStream) {
    Embedding layer(5, 8);
    expect_bits_equal(layer.weight(), expected_stream(kEmbeddingInitSeed, 1.0f / std::sqrt(8.0f), 40),
                      "Embedding(5, 8) weight");
}

// E = 3 and H = 5 give a bound of sqrt(6/8) and 30 draws. The first 15 fill input_weight and the
// next 15 fill output_weight, with or without biases. Without bias the two bias tensors have no
// storage at all.
TEST(Init, FeedForwardStreamContinuesFromInputToOutputWeight) {
    const std::size_t E = 3, H = 5;
    const auto stream = expected_stream(kFeedForwardInitSeed, std::sqrt(6.0f / 8.0f), 2 * E * H);
    for (bool has_bias : {true, false}) {
        FeedForward layer(E, H, has_bias);
        expect_bits_equal(layer.input_weight(), std::vector<float>(stream.begin(), stream.begin() + E * H),
                          "input_weight");
        expect_bits_equal(layer.output_weight(), std::vector<float>(stream.begin() + E * H, stream.end()),
                          "output_weight");
        if (has_bias) {
            expect_bits_equal(layer.input_bias(), std::vector<float>(H, 0.0f), "input_bias");
            expect_bits_equal(layer.output_bias(), std::vector<float>(E, 0.0f), "output_bias");
        } else {
            EXPECT_FALSE(layer.input_bias().has_storage());
            EXPECT_FALSE(layer.output_bias().has_storage());
        }
    }
}

// Every parameter is overwritten with 7 first, so a reset that skipped a tensor would show.
// reset_parameters must redraw the same seeded values as construction. Biases go back to zero, and
// LayerNorm goes back to weight 1 and bias 0.
TEST(Init, ResetRestoresConstructionValues) {
    Linear linear(6, 2, true);
    FeedForward ff(2, 3, true);
    Embedding emb(4, 2);
    LayerNorm norm(3, 1e-5f);
    const auto lw = values_of(linear.weight());
    const auto fw1 = values_of(ff.input_weight());
    const auto fw2 = values_of(ff.output_weight());
    const auto ew = values_of(emb.weight());

    for (Tensor* t : {&linear.weight(), &linear.bias(), &ff.input_weight(), &ff.input_bias(), &ff.output_weight(),
                      &ff.output_bias(), &emb.weight(), &norm.weight(), &norm.bias()}) {
        fill(*t, std::vector<float>(t->numel(), 7.0f));
    }
    linear.reset_parameters();
    ff.reset_parameters();
    emb.reset_parameters();
    norm.reset_parameters();
    expect_bits_equal(linear.weight(), lw, "Linear weight");
    expect_bits_equal(linear.bias(), std::vector<float>(2, 0.0f), "Linear bias");
    expect_bits_equal(ff.input_weight(), fw1, "FeedForward input_weight");
    expect_bits_equal(ff.output_weight(), fw2, "FeedForward output_weight");
    expect_bits_equal(ff.input_bias(), std::vector<float>(3, 0.0f), "FeedForward input_bias");
    expect_bits_equal(ff.output_bias(), std::vector<float>(2, 0.0f), "FeedForward output_bias");
    expect_bits_equal(emb.weight(), ew, "Embedding weight");
    expect_bits_equal(norm.weight(), std::vector<float>(3, 1.0f), "LayerNorm weight");
    expect_bits_equal(norm.bias(), std::vector<float>(3, 0.0f), "LayerNorm bias");
}

// Every parameter of each layer is a Float32 leaf that requires gradients.
TEST(Init, ParametersRequireGradients) {
    Linear linear(2, 2, true);
    Embedding emb(2, 2);
    LayerNorm norm(2, 1e-5f);
    FeedForward ff(2, 2, true);
    for (const Tensor* t : {&linear.weight(), &linear.bias(), &emb.weight(), &norm.weight(), &norm.bias(),
                            &ff.input_weight(), &ff.input_bias(), &ff.output_weight(), &ff.output_bias()}) {
        EXPECT_TRUE(t->requires_grad());
        EXPECT_TRUE(t->is_leaf());
        EXPECT_EQ(t->dtype(), DType::Float32);
    }
}
