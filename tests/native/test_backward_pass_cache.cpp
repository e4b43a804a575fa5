// The layers keep their recomputed forward values for the rest of a backward pass. The
// oracle: the same depth-first propagation run outside any pass (the root's gradient
// accumulated and its node called directly), where every run recomputes from scratch.
// Every gradient must agree bit for bit.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autograd/autograd.h"
#include "nn/cross_entropy_loss.h"
#include "nn/feed_forward.h"
#include "nn/language_model.h"
#include "nn/multi_head_attention.h"
#include "nn/transformer_decoder_layer.h"
#include "ops/elementwise.h"
#include "test_support.h"

using kavri::FeedForward;
using kavri::LanguageModel;
using kavri::MultiHeadAttention;
using kavri::Shape;
using kavri::Tensor;
using kavri::TransformerDecoderLayer;

namespace {

using namespace testsupport;

enum class Route { Pass, Direct };

// Clears the gradients of `tensors`, propagates `seed` from `root` by `route` and returns
// the gradients in order (empty where none arrived).
std::vector<std::vector<float>> gradients(Tensor& root, const Tensor& seed, const std::vector<Tensor*>& tensors,
                                          Route route) {
    for (Tensor* t : tensors) t->zero_grad();
    if (route == Route::Pass) {
        root.backward(seed);
    } else {
        EXPECT_EQ(kavri::backward_pass::current_id(), 0u);
        root.accumulate_grad(seed);
        root.grad_state()->grad_fn->backward(seed);
    }
    std::vector<std::vector<float>> out;
    for (Tensor* t : tensors) out.push_back(t->has_grad() ? values_of(t->grad()) : std::vector<float>());
    return out;
}

void expect_same_gradients(const std::vector<std::vector<float>>& got, const std::vector<std::vector<float>>& want,
                           const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(same_bits(got[i], want[i])) << label << ", tensor " << i;
    }
}

// A graph whose root is built from `out` so that out's node runs three times in a pass,
// each time with another gradient: root = out + out * out.
Tensor reach_three_times(const Tensor& out) { return kavri::add(out, kavri::mul(out, out)); }

struct LayerCase {
    std::string name;
    // Builds the layer's graph from the input; lists the tensors whose gradients to compare.
    std::function<Tensor(const Tensor& input, std::vector<Tensor*>& tensors)> build;
};

}  // namespace

TEST(BackwardPassCache, LayersGiveTheSameGradientsAsRecomputingEveryRun) {
    MultiHeadAttention attention(8, 2, true, true);
    MultiHeadAttention attention_plain(8, 4, false, false);
    attention_plain.k_weight().requires_grad_(false);  // a frozen parameter in the mix
    FeedForward feed_forward(8, 12, true);
    FeedForward feed_forward_plain(8, 12, false);
    feed_forward_plain.input_weight().requires_grad_(false);
    TransformerDecoderLayer layer(8, 2, 16, true);

    const auto tensors_of = [](std::vector<Tensor*> parameters, std::vector<Tensor*>& tensors) {
        tensors.insert(tensors.end(), parameters.begin(), parameters.end());
    };
    const std::vector<LayerCase> cases = {
        {"attention, bias, causal",
         [&](const Tensor& x, std::vector<Tensor*>& t) {
             MultiHeadAttention& m = attention;
             tensors_of({&m.q_weight(), &m.k_weight(), &m.v_weight(), &m.out_weight(), &m.q_bias(), &m.k_bias(),
                         &m.v_bias(), &m.out_bias()},
                        t);
             return reach_three_times(m.forward(x));
         }},
        {"attention, no bias, not causal, k frozen",
         [&](const Tensor& x, std::vector<Tensor*>& t) {
             MultiHeadAttention& m = attention_plain;
             tensors_of({&m.q_weight(), &m.k_weight(), &m.v_weight(), &m.out_weight()}, t);
             return reach_three_times(m.forward(x));
         }},
        {"feed-forward, bias",
         [&](const Tensor& x, std::vector<Tensor*>& t) {
             FeedForward& f = feed_forward;
             tensors_of({&f.input_weight(), &f.input_bias(), &f.output_weight(), &f.output_bias()}, t);
             return reach_three_times(f.forward(x));
         }},
        {"feed-forward, no bias, input weight frozen",
         [&](const Tensor& x, std::vector<Tensor*>& t) {
             FeedForward& f = feed_forward_plain;
             tensors_of({&f.input_weight(), &f.output_weight()}, t);
             return reach_three_times(f.forward(x));
         }},
        {"decoder layer",
         [&](const Tensor& x, std::vector<Tensor*>& t) {
             tensors_of(layer.parameters(), t);
             return reach_three_times(layer.forward(x));
         }},
    };
    for (const LayerCase& c : cases) {
        Tensor x = random_tensor(Shape{3, 5, 8}, 11);
        x.requires_grad_(true);
        std::vector<Tensor*> tensors = {&x};
        Tensor root = c.build(x, tensors);
        const Tensor seed = random_tensor(root.shape(), 12);
        const auto direct = gradients(root, seed, tensors, Route::Direct);
        const auto pass = gradients(root, seed, tensors, Route::Pass);
        expect_same_gradients(pass, direct, c.name);
        ASSERT_FALSE(direct[0].empty()) << c.name;
    }
}

// The training road: embedding, two decoder layers, head and cross-entropy, with and
// without biases; then the parameters change between two passes over the same graph, and
// the second pass must use the new values, not the first pass's.
TEST(BackwardPassCache, LanguageModelGradientsAreBitIdenticalAcrossPasses) {
    for (const bool bias : {true, false}) {
        const std::string label = bias ? "with bias" : "without bias";
        LanguageModel model(11, 6, 8, 2, 12, 2, bias);
        const std::vector<Tensor*> params = model.parameters();
        const Tensor tokens = make_ids64(Shape{2, 5}, {1, 4, 2, 8, 5, 7, 10, 3, 6, 9});
        const Tensor targets = make_ids64(Shape{2, 5}, {4, 2, 8, 5, -100, 10, 3, 6, 9, 0});
        Tensor loss = kavri::CrossEntropyLoss(-100, true).forward(model.forward(tokens), targets);
        const Tensor seed = Tensor::ones(loss.shape());

        const auto first_direct = gradients(loss, seed, params, Route::Direct);
        const auto first_pass = gradients(loss, seed, params, Route::Pass);
        expect_same_gradients(first_pass, first_direct, label + ", first pass");

        // Change every parameter in place; the graph's nodes share their storage.
        for (std::size_t i = 0; i < params.size(); ++i) {
            const std::vector<float> delta = testsupport::random_values(params[i]->numel(), 100 + i, -0.1f, 0.1f);
            float* p = params[i]->data_as<float>();
            for (std::size_t j = 0; j < delta.size(); ++j) p[j] += delta[j];
        }
        const auto second_pass = gradients(loss, seed, params, Route::Pass);
        const auto second_direct = gradients(loss, seed, params, Route::Direct);
        expect_same_gradients(second_pass, second_direct, label + ", after the parameters changed");
        // The change must show, or the comparison above proves nothing about stale values.
        const Tensor& q0 = model.decoder().layer(0).self_attention().q_weight();
        std::size_t index = 0;
        while (params[index] != &q0) ++index;
        EXPECT_FALSE(same_bits(second_pass[index], first_pass[index])) << label;
    }
}
