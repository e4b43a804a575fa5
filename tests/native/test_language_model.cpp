/*
 * Tests the transformer decoder layer, the stacked decoder and the language model that feeds token
 * IDs through an embedding plus a positional table, the decoder layers and a linear head to
 * produce logits. The tests pin down output shapes, which message is thrown when an input breaks
 * several rules at once, and the exact order of the parameter lists. They also require the cached
 * path to match the full forward bit for bit. That path feeds one row at a time through
 * `forward_cached`, in position order, with one KVCache per layer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/kv_cache.h"
#include "nn/language_model.h"
#include "nn/transformer_decoder.h"
#include "nn/transformer_decoder_layer.h"
#include "ops/elementwise.h"
#include "ops/reduction.h"
#include "test_support.h"

using kavri::DType;
using kavri::KVCache;
using kavri::LanguageModel;
using kavri::Shape;
using kavri::Tensor;
using kavri::TransformerDecoder;
using kavri::TransformerDecoderLayer;

namespace {

using namespace testsupport;

// Compares raw bytes rather than float values, so 0.0 and -0.0 count as different. Both pointers
// must cover `floats * sizeof(float)` bytes.
bool same_bits(const void* a, const void* b, std::size_t floats) {
    return std::memcmp(a, b, floats * sizeof(float)) == 0;
}

}  // namespace

// Arguments are embed 8, 2 heads, hidden 16 and bias on. Forward keeps the shape of both a 2D
// [seq, embed] input and a 3D [batch, seq, embed] input.
TEST(TransformerDecoderLayerTest, ShapesFlagsAndParameterOrder) {
    TransformerDecoderLayer layer(8, 2, 16, true);
    EXPECT_TRUE(layer.is_causal());
    EXPECT_EQ(layer.forward(random_tensor(Shape{3, 8}, 1)).shape(), (Shape{3, 8}));
    EXPECT_EQ(layer.forward(random_tensor(Shape{2, 3, 8}, 2)).shape(), (Shape{2, 3, 8}));

    const std::vector<Tensor*> p = layer.parameters();
    auto& at = layer.self_attention();
    auto& ff = layer.feed_forward();
    // Parameter order is the four attention weights, then the four attention biases, then the
    // feed-forward weights, then its biases, then norm1 weight and bias, then norm2 weight and
    // bias. That makes 16 tensors when bias is on.
    const std::vector<Tensor*> expected = {
        &at.q_weight(),        &at.k_weight(),         &at.v_weight(),       &at.out_weight(),
        &at.q_bias(),          &at.k_bias(),           &at.v_bias(),         &at.out_bias(),
        &ff.input_weight(),    &ff.output_weight(),    &ff.input_bias(),     &ff.output_bias(),
        &layer.norm1().weight(), &layer.norm1().bias(), &layer.norm2().weight(), &layer.norm2().bias()};
    EXPECT_EQ(p, expected);

    // With bias off there are 10 tensors: 4 attention weights, 2 feed-forward weights and 4 norm
    // tensors, because the norms keep their bias. Indices 3 to 6 check the boundaries between the
    // groups.
    TransformerDecoderLayer plain(8, 2, 16, false);
    const std::vector<Tensor*> q = plain.parameters();
    ASSERT_EQ(q.size(), 10u);
    EXPECT_EQ(q[3], &plain.self_attention().out_weight());
    EXPECT_EQ(q[4], &plain.feed_forward().input_weight());
    EXPECT_EQ(q[5], &plain.feed_forward().output_weight());
    EXPECT_EQ(q[6], &plain.norm1().weight());
    // Same shape, same attention start.
    EXPECT_TRUE(same_bits(plain.self_attention().q_weight().data(), layer.self_attention().q_weight().data(), 64));
}

// Each input breaks the rules in its own way, which fixes the check order. Shape{8} Int64 fails
// rank before dtype. Shape{2,5} Float64 fails dtype before width (5 is not 8). The width message
// quotes both the expected and the actual size.
TEST(TransformerDecoderLayerTest, InputChecksInOrder) {
    TransformerDecoderLayer layer(8, 2, 16, true);
    expect_throw<std::runtime_error>([&] { layer.forward(Tensor::zeros(Shape{8}, DType::Int64)); },
                                     "TransformerDecoderLayer::forward: input must be 2D or 3D");
    expect_throw<std::runtime_error>([&] { layer.forward(Tensor::zeros(Shape{2, 5}, DType::Float64)); },
                                     "TransformerDecoderLayer::forward: only Float32 is currently supported");
    expect_throw<std::runtime_error>(
        [&] { layer.forward(Tensor::zeros(Shape{2, 3, 7})); },
        "TransformerDecoderLayer::forward: input last dimension must be 8, got 7 for input shape [2, 3, 7]");
    expect_throw<std::runtime_error>([&] { layer.forward(Tensor::zeros(Shape{0, 8})); },
                                     "TransformerDecoderLayer::forward: sequence length must be greater than zero");
    KVCache cache;
    expect_throw<std::runtime_error>(
        [&] { layer.forward_cached(Tensor::zeros(Shape{3, 7}), cache); },
        "TransformerDecoderLayer::forward_cached: input last dimension must be 8, got 7 for input shape [3, 7]");
    EXPECT_TRUE(cache.empty());
    // 8 is not divisible by 3, so the attention member rejects it. Hidden size 0 is rejected by
    // the feed-forward member, and its message passes through unchanged.
    expect_throw<std::invalid_argument>([] { TransformerDecoderLayer(8, 3, 16, true); },
                                        "MultiHeadAttention: embed_dim must be divisible by num_heads");
    expect_throw<std::invalid_argument>([] { TransformerDecoderLayer(8, 2, 0, true); },
                                        "FeedForward: hidden_dim must be greater than zero");
}

// Feeds x row by row through one cache and requires row i to equal row i of the full forward
// exactly. That can only hold if row i of the full forward ignores rows after i.
TEST(TransformerDecoderLayerTest, CachedForwardOneRowAtATimeEqualsForward) {
    for (bool bias : {true, false}) {
        TransformerDecoderLayer layer(12, 3, 20, bias);
        const std::size_t S = 6, E = 12;
        const Tensor x = random_tensor(Shape{S, E}, 3);
        const Tensor full = layer.forward(x);
        KVCache cache;
        for (std::size_t i = 0; i < S; ++i) {
            // A fresh [1, E] tensor holding a copy of row i of x.
            Tensor row = Tensor::zeros(Shape{1, E});
            std::memcpy(row.data(), x.data_as<float>() + i * E, E * sizeof(float));
            const Tensor y = layer.forward_cached(row, cache);
            EXPECT_TRUE(same_bits(y.data(), full.data_as<float>() + i * E, E)) << "row " << i << " bias " << bias;
        }
        // Each forward_cached call appends one position, so S calls leave S positions.
        EXPECT_EQ(cache.sequence_length(), S);
    }
}

// Rows are arranged so that each first failure identifies the check order: embed_dim, num_heads,
// hidden_dim, num_layers, then divisibility. Row 1 also has zero layers and still reports
// embed_dim. The last row is both indivisible (6 by 4) and has hidden 0, and reports hidden_dim,
// so divisibility is checked last.
TEST(TransformerDecoderTest, ConstructorChecksInOrder) {
    struct Case {
        std::size_t E, H, F, L;
        const char* message;
    };
    const Case cases[] = {
        {0, 2, 16, 0, "TransformerDecoder: embed_dim must be greater than zero"},
        {8, 0, 16, 2, "TransformerDecoder: num_heads must be greater than zero"},
        {8, 2, 0, 2, "TransformerDecoder: hidden_dim must be greater than zero"},
        {8, 2, 16, 0, "TransformerDecoder: num_layers must be greater than zero"},
        {6, 4, 16, 2, "TransformerDecoder: embed_dim must be divisible by num_heads"},
        {6, 4, 0, 2, "TransformerDecoder: hidden_dim must be greater than zero"},
    };
    for (const Case& c : cases) {
        expect_throw<std::invalid_argument>([&] { TransformerDecoder(c.E, c.H, c.F, c.L, true); }, c.message);
    }
}

// Three layers of 16 parameters give 48. Index 16 is the first tensor of layer 1 and index 47 is
// the last tensor of layer 2. Two no-bias layers give 2 x 10 = 20.
TEST(TransformerDecoderTest, LayersParametersAndForward) {
    TransformerDecoder dec(8, 2, 16, 3, true);
    EXPECT_EQ(dec.num_layers(), 3u);
    const std::vector<Tensor*> p = dec.parameters();
    ASSERT_EQ(p.size(), 48u);
    EXPECT_EQ(p[16], &dec.layer(1).self_attention().q_weight());
    EXPECT_EQ(p[47], &dec.layer(2).norm2().bias());
    expect_throw<std::out_of_range>([&] { dec.layer(3); }, "TransformerDecoder::layer: index 3 out of range for 3 layers");
    TransformerDecoder two(8, 2, 16, 2, false);
    EXPECT_EQ(two.parameters().size(), 20u);
    // The const overload of layer() range-checks too.
    const TransformerDecoder& ctwo = two;
    expect_throw<std::out_of_range>([&] { ctwo.layer(5); }, "TransformerDecoder::layer: index 5 out of range for 2 layers");

    EXPECT_EQ(dec.forward(random_tensor(Shape{4, 8}, 4)).shape(), (Shape{4, 8}));
    expect_throw<std::runtime_error>(
        [&] { dec.forward(Tensor::zeros(Shape{4, 6})); },
        "TransformerDecoder::forward: input last dimension must be 8, got 6 for input shape [4, 6]");
    expect_throw<std::runtime_error>([&] { dec.forward(Tensor::zeros(Shape{4})); },
                                     "TransformerDecoder::forward: input must be 2D or 3D");
    expect_throw<std::runtime_error>([&] { dec.forward(Tensor::zeros(Shape{4, 8}, DType::Int32)); },
                                     "TransformerDecoder::forward: only Float32 is currently supported");
    // In 3D input the sequence length is the middle dimension, so [2, 0, 8] is empty.
    expect_throw<std::runtime_error>([&] { dec.forward(Tensor::zeros(Shape{2, 0, 8})); },
                                     "TransformerDecoder::forward: sequence length must be greater than zero");
}

// The argument order is vocab, max_seq_len, embed, heads, hidden, layers, bias. Checks run member
// by member: embedding vocab, embedding dim, positional max_seq_len, then the decoder's own order.
// Row 1 has both V and T at zero and reports vocab. The rows with several zeros confirm the
// decoder's ordering. 18 is not divisible by 4.
TEST(LanguageModelTest, ConstructorReportsTheFirstRejectingMember) {
    struct Case {
        std::size_t V, T, E, H, F, L;
        const char* message;
    };
    const Case cases[] = {
        {0, 0, 16, 4, 32, 2, "Embedding: vocab_size must be greater than zero"},
        {100, 16, 0, 4, 32, 2, "Embedding: embedding_dim must be greater than zero"},
        {100, 0, 16, 4, 32, 2, "PositionalEncoding: max_seq_len must be greater than zero"},
        {100, 16, 16, 0, 0, 0, "TransformerDecoder: num_heads must be greater than zero"},
        {100, 16, 16, 4, 0, 0, "TransformerDecoder: hidden_dim must be greater than zero"},
        {100, 16, 16, 4, 32, 0, "TransformerDecoder: num_layers must be greater than zero"},
        {100, 16, 18, 4, 32, 2, "TransformerDecoder: embed_dim must be divisible by num_heads"},
    };
    for (const Case& c : cases) {
        expect_throw<std::invalid_argument>([&] { LanguageModel(c.V, c.T, c.E, c.H, c.F, c.L, true); }, c.message);
    }
}

// The result is logits with vocab size 100 as the last dimension, and the leading dimensions match
// the ID tensor. A length of exactly max_seq_len (8) is accepted.
TEST(LanguageModelTest, ForwardShapesAndChecks) {
    LanguageModel model(100, 8, 16, 4, 32, 2, true);
    EXPECT_EQ(model.forward(make_ids64(Shape{5}, {1, 2, 3, 4, 5})).shape(), (Shape{5, 100}));
    EXPECT_EQ(model.forward(make_ids64(Shape{2, 5}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})).shape(), (Shape{2, 5, 100}));
    Tensor int32 = Tensor::zeros(Shape{3}, DType::Int32);
    EXPECT_EQ(model.forward(int32).shape(), (Shape{3, 100}));
    EXPECT_EQ(model.forward(Tensor::zeros(Shape{8}, DType::Int64)).shape(), (Shape{8, 100}));

    // Float32 IDs fail the dtype check. The [1,2,3] Float32 case reports rank instead, so rank is
    // checked before dtype.
    expect_throw<std::runtime_error>([&] { model.forward(Tensor::zeros(Shape{3}, DType::Float32)); },
                                     "LanguageModel::forward: input must use Int32 or Int64 token IDs");
    expect_throw<std::runtime_error>([&] { model.forward(Tensor::zeros(Shape{1, 2, 3}, DType::Float32)); },
                                     "LanguageModel::forward: input must be 1D [seq] or 2D [batch, seq]");
    expect_throw<std::runtime_error>([&] { model.forward(Tensor::zeros(Shape{0}, DType::Int64)); },
                                     "LanguageModel::forward: sequence length must be greater than zero");
    expect_throw<std::out_of_range>([&] { model.forward(Tensor::zeros(Shape{9}, DType::Int64)); },
                                    "LanguageModel::forward: sequence length 9 exceeds max_seq_len 8");
    // ID 100 equals vocab_size 100, one past the last valid index, so the embedding rejects it.
    expect_throw<std::out_of_range>([&] { model.forward(make_ids64(Shape{1}, {100})); },
                                    "Embedding: token index is outside vocabulary");
}

// 35 = 1 embedding weight + 2 layers x 16 + head weight + head bias. The positional table does not
// appear in the list.
TEST(LanguageModelTest, CanonicalParameterOrder) {
    LanguageModel model(100, 8, 16, 4, 32, 2, true);
    const std::vector<Tensor*> p = model.parameters();
    ASSERT_EQ(p.size(), 35u);
    std::vector<Tensor*> expected = {&model.embedding().weight()};
    for (std::size_t l = 0; l < 2; ++l) {
        const auto own = model.decoder().layer(l).parameters();
        expected.insert(expected.end(), own.begin(), own.end());
    }
    expected.push_back(&model.lm_head().weight());
    expected.push_back(&model.lm_head().bias());
    EXPECT_EQ(p, expected);
    EXPECT_EQ(p[0]->shape(), (Shape{100, 16}));
    // Index 33 is the head weight, stored as [embed, vocab] = [16, 100], which is the transpose of
    // the embedding's [100, 16].
    EXPECT_EQ(p[33]->shape(), (Shape{16, 100}));

    LanguageModel plain(100, 8, 16, 4, 32, 2, false);
    const std::vector<Tensor*> q = plain.parameters();
    // With bias off: 1 + 2 x 10 + 1 = 22, and the head weight comes last.
    ASSERT_EQ(q.size(), 22u);
    EXPECT_EQ(q.back(), &plain.lm_head().weight());
    for (const Tensor* t : q) EXPECT_TRUE(t->requires_grad());

    // No weight tying: the head keeps its own storage.
    const std::vector<float> head(q.back()->data_as<float>(), q.back()->data_as<float>() + q.back()->numel());
    // Changing the embedding weight must leave the head weight's bits unchanged.
    q[0]->data_as<float>()[0] += 1.0f;
    EXPECT_TRUE(same_bits(head.data(), q.back()->data(), head.size()));
}

// The loss is the sum of all logits, so every logit gets an upstream gradient of 1. Every
// parameter must then hold a gradient of its own shape. All IDs are below the vocab size of 50.
TEST(LanguageModelTest, BackwardReachesEveryParameter) {
    LanguageModel model(50, 8, 16, 4, 32, 2, true);
    const Tensor logits = model.forward(make_ids64(Shape{2, 4}, {3, 1, 4, 1, 5, 9, 2, 6}));
    Tensor loss = kavri::sum(logits);
    loss.backward();
    for (Tensor* t : model.parameters()) {
        ASSERT_TRUE(t->has_grad());
        EXPECT_EQ(t->grad().shape(), t->shape());
    }
}

TEST(LanguageModelTest, IncrementalDecodingThroughCachesEqualsForward) {
    // Token by token: embedding row + position row, every layer through its own cache,
    // then the head. Each step's logits equal the full forward's row bit for bit.
    LanguageModel model(40, 10, 16, 4, 24, 3, true);
    const std::vector<std::int64_t> seq = {5, 17, 3, 39, 0, 22, 8};
    const std::size_t S = seq.size(), E = 16, V = 40;
    const Tensor full = model.forward(make_ids64(Shape{S}, seq));
    // One cache per layer, because each layer must see only its own past keys and values.
    std::vector<KVCache> caches(model.num_layers());
    for (std::size_t i = 0; i < S; ++i) {
        Tensor position = Tensor::zeros(Shape{1, E});
        // Copies row i of the positional table so that token i gets the same position offset as in
        // the full forward.
        std::memcpy(position.data(), model.positional_encoding().encoding().data_as<float>() + i * E, E * sizeof(float));
        Tensor h = kavri::add(model.embedding().forward(make_ids64(Shape{1}, {seq[i]})), position);
        for (std::size_t l = 0; l < model.num_layers(); ++l) h = model.decoder().layer(l).forward_cached(h, caches[l]);
        const Tensor logits = model.lm_head().forward(h);
        // Logits have shape [1, V] and are compared with row i of the [S, V] full result.
        EXPECT_TRUE(same_bits(logits.data(), full.data_as<float>() + i * V, V)) << "position " << i;
    }
}
