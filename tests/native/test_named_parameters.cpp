#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/language_model.h"
#include "test_support.h"

using kavri::LanguageModel;
using kavri::ModelArchitecture;
using kavri::NamedParameter;
using kavri::ParameterShape;
using kavri::Shape;
using kavri::Tensor;

namespace {

using namespace testsupport;

ModelArchitecture arch(std::size_t v, std::size_t s, std::size_t e, std::size_t h, std::size_t f, std::size_t l,
                       bool bias) {
    return ModelArchitecture{v, s, e, h, f, l, bias};
}

// The count written out by hand from the layer shapes: embedding V x E; per layer four
// E x E projections (+ four E biases), E x F and F x E (+ F and E biases), two norms of
// 2 E; head E x V (+ V).
std::uint64_t hand_count(const ModelArchitecture& a) {
    const std::uint64_t v = a.vocab_size, e = a.embed_dim, f = a.hidden_dim, b = a.has_bias ? 1 : 0;
    const std::uint64_t layer = 4 * e * e + 4 * e * b + 2 * e * f + (f + e) * b + 4 * e;
    return v * e + a.num_layers * layer + e * v + v * b;
}

const std::vector<ModelArchitecture> kArchitectures = {
    arch(100, 8, 16, 4, 32, 2, true), arch(100, 8, 16, 4, 32, 2, false), arch(7, 3, 6, 3, 5, 1, true),
    arch(11, 6, 4, 2, 8, 3, false)};

// Builds the model of `a` and checks its named parameters against parameters() and against
// the architecture's own list (names, shapes, each name once) and the value count against
// `count`, also as both count without building. Returns the names.
std::set<std::string> check_built_parameters(const ModelArchitecture& a, std::uint64_t count) {
    LanguageModel model(a);
    EXPECT_EQ(model.architecture(), a);
    const std::vector<NamedParameter> named = model.named_parameters();
    const std::vector<ParameterShape> shapes = a.parameter_shapes();
    EXPECT_EQ(kavri::tensors_of(named), model.parameters());
    EXPECT_EQ(shapes.size(), named.size());
    std::set<std::string> distinct;
    std::uint64_t values = 0;
    for (std::size_t i = 0; i < named.size() && i < shapes.size(); ++i) {
        EXPECT_EQ(shapes[i].name, named[i].name);
        EXPECT_EQ(shapes[i].shape, named[i].tensor->shape()) << named[i].name;
        distinct.insert(named[i].name);
        values += named[i].tensor->numel();
    }
    EXPECT_EQ(distinct.size(), named.size());
    EXPECT_EQ(values, count);
    EXPECT_EQ(a.parameter_count(), count);
    EXPECT_EQ(model.parameter_count(), count);
    return distinct;
}

}  // namespace

TEST(NamedParametersTest, NamesOfASmallModelWithBias) {
    LanguageModel model(7, 3, 6, 3, 5, 1, true);
    const std::vector<std::string> expected = {
        "embedding.weight",
        "decoder.layers.0.attention.q_weight",
        "decoder.layers.0.attention.k_weight",
        "decoder.layers.0.attention.v_weight",
        "decoder.layers.0.attention.out_weight",
        "decoder.layers.0.attention.q_bias",
        "decoder.layers.0.attention.k_bias",
        "decoder.layers.0.attention.v_bias",
        "decoder.layers.0.attention.out_bias",
        "decoder.layers.0.feed_forward.input_weight",
        "decoder.layers.0.feed_forward.output_weight",
        "decoder.layers.0.feed_forward.input_bias",
        "decoder.layers.0.feed_forward.output_bias",
        "decoder.layers.0.norm1.weight",
        "decoder.layers.0.norm1.bias",
        "decoder.layers.0.norm2.weight",
        "decoder.layers.0.norm2.bias",
        "lm_head.weight",
        "lm_head.bias"};
    std::vector<std::string> names;
    for (const NamedParameter& p : model.named_parameters()) names.push_back(p.name);
    EXPECT_EQ(names, expected);

    // Without biases the layer index runs on; the sub-modules name their own tensors the
    // same way when asked directly.
    LanguageModel plain(11, 6, 4, 2, 8, 2, false);
    const std::vector<NamedParameter> q = plain.named_parameters();
    ASSERT_EQ(q.size(), 22u);
    EXPECT_EQ(q[11].name, "decoder.layers.1.attention.q_weight");
    EXPECT_EQ(q[15].name, "decoder.layers.1.feed_forward.input_weight");
    EXPECT_EQ(q[21].name, "lm_head.weight");
    EXPECT_EQ(plain.decoder().named_parameters("x.")[0].name, "x.layers.0.attention.q_weight");
    EXPECT_EQ(plain.decoder().layer(1).named_parameters()[9].name, "norm2.bias");
}

TEST(NamedParametersTest, AgreeWithParametersShapesAndTheHandCount) {
    for (const ModelArchitecture& a : kArchitectures) {
        SCOPED_TRACE(std::to_string(a.num_layers) + (a.has_bias ? " layers with bias" : " layers without bias"));
        check_built_parameters(a, hand_count(a));
        EXPECT_EQ(a.training_memory_bytes(2), 16 * hand_count(a));
        EXPECT_EQ(a.training_memory_bytes(1), 12 * hand_count(a));
    }
}

TEST(NamedParametersTest, CountsWithoutBuildingAndRefusesToOverflow) {
    // Far too large to build; counted from the architecture alone.
    const ModelArchitecture big = arch(50000, 4096, 4096, 32, 16384, 1000000, true);
    EXPECT_EQ(big.parameter_count(), hand_count(big));
    const ModelArchitecture huge = arch(std::numeric_limits<std::size_t>::max() / 2, 1, 4, 1, 4, 1, true);
    expect_throw<std::overflow_error>([&] { huge.parameter_count(); },
                                      "ModelArchitecture::parameter_count: the model is too large to count in 64 bits");
    const ModelArchitecture layers = arch(10, 1, 4, 1, 4, std::numeric_limits<std::size_t>::max() / 8, false);
    expect_throw<std::overflow_error>([&] { layers.parameter_count(); },
                                      "ModelArchitecture::parameter_count: the model is too large to count in 64 bits");
    const ModelArchitecture wide = arch(std::size_t{1} << 28, 1, std::size_t{1} << 29, 1, 1, 1, false);
    expect_throw<std::overflow_error>(
        [&] { wide.training_memory_bytes(2); },
        "ModelArchitecture::training_memory_bytes: the model is too large to count in 64 bits");
}

namespace {

// The hand count of a variant: a learned table S x E; SwiGLU three matrices (2 E x F,
// F x E) and biases 2 F + E; an RMSNorm only its E scale; pre-norm a final norm; a tied
// head no matrix of its own (its bias stays).
std::uint64_t hand_count_variant(const ModelArchitecture& a) {
    const std::uint64_t v = a.vocab_size, s = a.max_seq_len, e = a.embed_dim, f = a.hidden_dim;
    const std::uint64_t b = a.has_bias ? 1 : 0;
    const bool rms = a.norm == kavri::NormKind::RMSNorm;
    const std::uint64_t norm = rms ? e : 2 * e;
    const std::uint64_t ff = a.feed_forward == kavri::FeedForwardKind::SwiGLU ? 3 * e * f + (2 * f + e) * b
                                                                               : 2 * e * f + (f + e) * b;
    const std::uint64_t layer = 4 * e * e + 4 * e * b + ff + 2 * norm;
    std::uint64_t total = v * e + a.num_layers * layer + v * b;
    if (a.positions == kavri::PositionKind::Learned) total += s * e;
    if (a.norm_placement == kavri::NormPlacement::Pre) total += norm;
    if (!a.tie_embeddings) total += e * v;
    return total;
}

}  // namespace

TEST(NamedParametersTest, VariantsAgreeWithParameterShapesAndTheHandCount) {
    std::vector<ModelArchitecture> variants;
    for (bool bias : {true, false}) {
        ModelArchitecture a = arch(23, 5, 8, 2, 12, 2, bias);
        a.norm_placement = kavri::NormPlacement::Pre;
        variants.push_back(a);
        a.norm = kavri::NormKind::RMSNorm;
        variants.push_back(a);
        a.positions = kavri::PositionKind::Learned;
        variants.push_back(a);
        a.feed_forward = kavri::FeedForwardKind::SwiGLU;
        variants.push_back(a);
        a.tie_embeddings = true;
        variants.push_back(a);
        a.norm_placement = kavri::NormPlacement::Post;
        variants.push_back(a);
    }
    for (const ModelArchitecture& a : variants) {
        SCOPED_TRACE(a.structure_description() + (a.has_bias ? " with bias" : " without bias"));
        const std::set<std::string> distinct = check_built_parameters(a, hand_count_variant(a));
        EXPECT_EQ(distinct.count("lm_head.weight"), a.tie_embeddings ? 0u : 1u);
        EXPECT_EQ(distinct.count("final_norm.weight"), a.norm_placement == kavri::NormPlacement::Pre ? 1u : 0u);
    }
}
