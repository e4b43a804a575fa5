// The accumulated backward pass beside the depth-first one, and both passes (and graph
// release) on graphs deeper than any call stack.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "autograd/autograd.h"
#include "model_test_util.h"
#include "nn/cross_entropy_loss.h"
#include "nn/embedding.h"
#include "nn/language_model.h"
#include "nn/linear.h"
#include "nn/transformer_decoder_layer.h"
#include "ops/elementwise.h"
#include "ops/matmul.h"
#include "ops/reduction.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

Tensor leaf(const Shape& shape, std::uint32_t seed) {
    Tensor t = random_tensor(shape, seed);
    t.requires_grad_(true);
    return t;
}

Tensor scalar(float value) { return make_tensor(Shape({1}), {value}); }

// A graph builder over fresh leaves: returns the scalar root and the leaves whose
// gradients are compared.
struct GraphCase {
    std::string name;
    std::function<Tensor(std::vector<Tensor>&)> build;
};

// Runs `build` twice on identical leaves, once per pass, and returns both passes'
// gradients of every leaf.
std::pair<std::vector<std::vector<float>>, std::vector<std::vector<float>>> both_passes(const GraphCase& c) {
    std::vector<std::vector<float>> by_mode[2];
    const BackwardMode modes[2] = {BackwardMode::DepthFirst, BackwardMode::Accumulated};
    for (int m = 0; m < 2; ++m) {
        std::vector<Tensor> leaves;
        Tensor root = c.build(leaves);
        root.backward(modes[m]);
        for (const Tensor& l : leaves) by_mode[m].push_back(values_of<float>(l.grad()));
    }
    return {by_mode[0], by_mode[1]};
}

// Every node reachable from `root`, found through the inputs lists.
std::vector<std::shared_ptr<AutogradNode>> nodes_of(const Tensor& root) {
    std::vector<std::shared_ptr<AutogradNode>> out;
    std::unordered_set<AutogradNode*> seen;
    std::vector<std::shared_ptr<AutogradNode>> todo{root.grad_state()->grad_fn};
    while (!todo.empty()) {
        std::shared_ptr<AutogradNode> n = todo.back();
        todo.pop_back();
        if (!n || !seen.insert(n.get()).second) continue;
        out.push_back(n);
        for (const Tensor& in : n->inputs) todo.push_back(in.grad_state()->grad_fn);
    }
    return out;
}

// Wraps every node's backward function with a counter of its runs.
std::map<AutogradNode*, int> count_runs(const Tensor& root, std::shared_ptr<std::map<AutogradNode*, int>>& counts) {
    counts = std::make_shared<std::map<AutogradNode*, int>>();
    for (const auto& node : nodes_of(root)) {
        (*counts)[node.get()] = 0;
        AutogradNode* raw = node.get();
        std::function<void(const Tensor&)> inner = node->backward;
        auto c = counts;
        node->backward = [inner, raw, c](const Tensor& g) {
            (*c)[raw] += 1;
            inner(g);
        };
    }
    return *counts;
}

}  // namespace

// Graphs where tensors are reached along several paths: the two passes add the same
// contributions in different groupings, so they agree to float32 rounding. Each
// gradient element here is a sum of at most a few dozen terms of similar size; 1e-5
// relative (about 80 ulps) bounds the regrouping error with a wide margin while a
// dropped or doubled contribution would be off by tens of percent. A double-precision
// gradient computed by hand is the oracle for both.
TEST(BackwardModes, SharedGraphsAgreeWithEachOtherAndWithDoubleReference) {
    struct Case {
        GraphCase graph;
        std::function<std::vector<std::vector<double>>(const std::vector<std::vector<float>>&)> reference;
    };
    const std::vector<Case> cases = {
        {{"x*x", [](std::vector<Tensor>& leaves) {
              Tensor x = leaf(Shape({5}), 1);
              leaves = {x};
              return sum(mul(x, x));
          }},
         [](const std::vector<std::vector<float>>& in) {
             std::vector<double> g;
             for (float v : in[0]) g.push_back(2.0 * v);
             return std::vector<std::vector<double>>{g};
         }},
        {{"diamond", [](std::vector<Tensor>& leaves) {
              // a = x * w; d = a * a + a * 3; loss = sum(d)
              Tensor x = leaf(Shape({2, 3}), 2);
              Tensor w = leaf(Shape({3}), 3);
              leaves = {x, w};
              Tensor a = mul(x, w);
              return sum(add(mul(a, a), mul(a, scalar(3.0f))));
          }},
         [](const std::vector<std::vector<float>>& in) {
             std::vector<double> gx(6), gw(3, 0.0);
             for (int r = 0; r < 2; ++r) {
                 for (int c = 0; c < 3; ++c) {
                     const double x = in[0][r * 3 + c], w = in[1][c], a = x * w;
                     const double da = 2.0 * a + 3.0;
                     gx[r * 3 + c] = da * w;
                     gw[c] += da * x;
                 }
             }
             return std::vector<std::vector<double>>{gx, gw};
         }},
        {{"residual chain", [](std::vector<Tensor>& leaves) {
              // h <- h + h * w_i for 12 steps; loss = sum(h * h)
              Tensor h0 = leaf(Shape({4}), 4);
              leaves = {h0};
              Tensor h = h0;
              for (int i = 0; i < 12; ++i) {
                  Tensor w = leaf(Shape({4}), 10 + i);
                  leaves.push_back(w);
                  h = add(h, mul(h, w));
              }
              return sum(mul(h, h));
          }},
         [](const std::vector<std::vector<float>>& in) {
             const std::size_t steps = in.size() - 1;
             std::vector<std::vector<double>> hs{std::vector<double>(in[0].begin(), in[0].end())};
             for (std::size_t i = 0; i < steps; ++i) {
                 std::vector<double> next(4);
                 for (int k = 0; k < 4; ++k) next[k] = hs.back()[k] * (1.0 + in[i + 1][k]);
                 hs.push_back(next);
             }
             std::vector<std::vector<double>> grads(in.size(), std::vector<double>(4));
             std::vector<double> dh(4);
             for (int k = 0; k < 4; ++k) dh[k] = 2.0 * hs.back()[k];
             for (std::size_t i = steps; i-- > 0;) {
                 for (int k = 0; k < 4; ++k) {
                     grads[i + 1][k] = dh[k] * hs[i][k];
                     dh[k] *= 1.0 + in[i + 1][k];
                 }
             }
             grads[0] = dh;
             return grads;
         }},
    };
    for (const Case& c : cases) {
        const auto [depth_first, accumulated] = both_passes(c.graph);
        std::vector<std::vector<float>> inputs;
        {
            std::vector<Tensor> leaves;
            c.graph.build(leaves);
            for (const Tensor& l : leaves) inputs.push_back(values_of<float>(l));
        }
        const auto reference = c.reference(inputs);
        ASSERT_EQ(reference.size(), depth_first.size()) << c.graph.name;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            const std::string label = c.graph.name + " leaf " + std::to_string(i);
            expect_close(accumulated[i], testsupport::to_double(depth_first[i]), 1e-6, 1e-5, label + " passes");
            expect_close(depth_first[i], reference[i], 1e-5, 1e-5, label + " depth-first");
            expect_close(accumulated[i], reference[i], 1e-5, 1e-5, label + " accumulated");
        }
    }
}

// One decoder layer and whole models share tensors through the residual adds; the
// passes agree to rounding on every parameter (1e-5 relative plus 1e-6 absolute: the
// gradients are sums over 2 * 5 positions of products of O(1) values).
TEST(BackwardModes, DecoderLayerAndModelsAgreeToRounding) {
    for (std::size_t layers : {1u, 2u, 3u}) {
        for (bool bias : {true, false}) {
            std::vector<std::vector<float>> grads[2];
            const BackwardMode modes[2] = {BackwardMode::DepthFirst, BackwardMode::Accumulated};
            for (int m = 0; m < 2; ++m) {
                LanguageModel model = testsupport::small_model(layers, bias);
                const Tensor ids = testsupport::make_ids64(Shape({2, 5}), {1, 2, 3, 4, 5, 6, 5, 4, 3, 2});
                const Tensor targets = testsupport::make_ids64(Shape({2, 5}), {2, 3, 4, 5, 6, 5, 4, 3, 2, 1});
                Tensor loss = CrossEntropyLoss(-100, true).forward(model.forward(ids), targets);
                loss.backward(modes[m]);
                for (Tensor* p : model.parameters()) grads[m].push_back(values_of<float>(p->grad()));
            }
            for (std::size_t i = 0; i < grads[0].size(); ++i) {
                expect_close(grads[1][i], testsupport::to_double(grads[0][i]), 1e-6, 1e-5,
                             std::to_string(layers) + " layers, bias " + std::to_string(bias) + ", parameter " +
                                 std::to_string(i));
            }
        }
    }
    // A lone decoder layer, its input a leaf that also gets a gradient.
    std::vector<float> dx[2];
    for (int m = 0; m < 2; ++m) {
        TransformerDecoderLayer layer(4, 2, 8, true);
        Tensor x = leaf(Shape({2, 3, 4}), 77);
        Tensor out = layer.forward(x);
        sum(mul(out, out)).backward(m == 0 ? BackwardMode::DepthFirst : BackwardMode::Accumulated);
        dx[m] = values_of<float>(x.grad());
    }
    expect_close(dx[1], testsupport::to_double(dx[0]), 1e-6, 1e-5, "decoder layer input");
}

// Where no tensor is reached twice the accumulated pass runs exactly the depth-first
// pass's computations: the bits are equal.
TEST(BackwardModes, TreeGraphsGiveIdenticalBits) {
    const std::vector<GraphCase> trees = {
        {"elementwise tree", [](std::vector<Tensor>& leaves) {
             Tensor a = leaf(Shape({3, 4}), 5), b = leaf(Shape({4}), 6), c = leaf(Shape({3, 4}), 7),
                    d = leaf(Shape({3, 1}), 8);
             leaves = {a, b, c, d};
             return mean(div(mul(a, b), add(sub(c, d), scalar(4.0f))));
         }},
        {"matmul tree", [](std::vector<Tensor>& leaves) {
             Tensor a = leaf(Shape({3, 5}), 9), b = leaf(Shape({5, 2}), 10), c = leaf(Shape({2, 4}), 11);
             leaves = {a, b, c};
             return sum(matmul(matmul(a, b), c));
         }},
        {"embedding, linear, cross-entropy", [](std::vector<Tensor>& leaves) {
             static Embedding embedding(9, 6);
             static Linear head(6, 9, true);
             embedding.weight().zero_grad();
             head.weight().zero_grad();
             head.bias().zero_grad();
             leaves = {embedding.weight(), head.weight(), head.bias()};
             const Tensor ids = testsupport::make_ids64(Shape({2, 4}), {1, 2, 3, 4, 8, 7, 6, 5});
             const Tensor targets = testsupport::make_ids64(Shape({2, 4}), {2, 3, 4, 5, 7, 6, 5, 4});
             return CrossEntropyLoss(-100, true).forward(head.forward(embedding.forward(ids)), targets);
         }},
    };
    for (const GraphCase& c : trees) {
        const auto [depth_first, accumulated] = both_passes(c);
        for (std::size_t i = 0; i < depth_first.size(); ++i) {
            EXPECT_TRUE(same_bits(accumulated[i], depth_first[i])) << c.name << " leaf " << i;
        }
    }
}

TEST(BackwardModes, AccumulatedRunsEveryNodeOnceDepthFirstOncePerPath) {
    for (std::size_t layers : {1u, 2u}) {
        LanguageModel model = testsupport::small_model(layers, true);
        const Tensor ids = testsupport::make_ids64(Shape({1, 4}), {1, 2, 3, 4});
        const Tensor targets = testsupport::make_ids64(Shape({1, 4}), {2, 3, 4, 5});
        Tensor loss = CrossEntropyLoss(-100, true).forward(model.forward(ids), targets);
        std::shared_ptr<std::map<AutogradNode*, int>> counts;
        count_runs(loss, counts);
        ASSERT_GE(counts->size(), 8u * layers);

        loss.backward(BackwardMode::Accumulated);
        for (const auto& [node, runs] : *counts) EXPECT_EQ(runs, 1) << layers << " layers";

        // The depth-first pass runs the embedding-side nodes once per path: 4 per layer.
        for (auto& [node, runs] : *counts) runs = 0;
        loss.backward();
        int most = 0;
        for (const auto& [node, runs] : *counts) most = std::max(most, runs);
        EXPECT_EQ(most, layers == 1 ? 4 : 16);
    }
}

// Gradients land in every tensor on the way, a second pass adds again, and the entry
// checks are those of the depth-first pass.
TEST(BackwardModes, AccumulatedKeepsTheContractOfTheDefaultPass) {
    Tensor x = leaf(Shape({3}), 21);
    Tensor y = mul(x, x);
    Tensor z = sum(add(y, y));
    z.backward(BackwardMode::Accumulated);
    const std::vector<float> once = values_of<float>(x.grad());
    ASSERT_TRUE(y.has_grad());
    EXPECT_EQ(values_of<float>(y.grad()), std::vector<float>(3, 2.0f));
    z.backward(BackwardMode::Accumulated);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(x.grad().data_as<float>()[i], 2.0f * once[i]);
    EXPECT_TRUE(x.grad_state()->grad_fn == nullptr && y.grad_state()->grad_fn != nullptr);

    Tensor v = leaf(Shape({2}), 22);
    expect_throw<std::runtime_error>([&] { v.backward(BackwardMode::Accumulated); },
                                     "Tensor::backward: implicit gradient requires scalar tensor");
    expect_throw<std::runtime_error>([&] { v.backward(Tensor::ones(Shape({3})), BackwardMode::Accumulated); },
                                     "Tensor::backward: gradient shape mismatch");
    Tensor plain = Tensor::ones(Shape({1}));
    expect_throw<std::runtime_error>([&] { plain.backward(BackwardMode::Accumulated); },
                                     "Tensor::backward: tensor does not require gradients");
}

// An exception thrown by a backward function leaves what was accumulated before it.
TEST(BackwardModes, ExceptionPropagatesAndKeepsEarlierGradients) {
    for (BackwardMode mode : {BackwardMode::DepthFirst, BackwardMode::Accumulated}) {
        Tensor a = leaf(Shape({2}), 31);
        Tensor b = leaf(Shape({2}), 32);
        Tensor s = add(a, b);
        auto node = std::make_shared<AutogradNode>();
        node->inputs = {s};
        node->backward = [s](const Tensor& g) {
            backward_tensor(s, g);
            throw std::runtime_error("broken backward");
        };
        Tensor top = make_tensor(Shape({2}), {0.0f, 0.0f});
        top.set_grad_fn(node);
        Tensor root = sum(top);
        expect_throw<std::runtime_error>([&] { root.backward(mode); }, "broken backward");
        EXPECT_TRUE(root.has_grad() && top.has_grad());
        // The nodes stay attached: a pass after the failure still reaches them.
        EXPECT_TRUE(root.grad_state()->grad_fn != nullptr && s.grad_state()->grad_fn != nullptr);
    }
}

// Chains far deeper than the call stack: both passes and the release of the graph run in
// loops. x <- x + 1 a million times: dx = 1 through every add.
TEST(BackwardModes, MillionOperationChains) {
    const std::size_t n = 1000000;
    const Tensor one = scalar(1.0f);
    for (BackwardMode mode : {BackwardMode::DepthFirst, BackwardMode::Accumulated}) {
        Tensor x0 = leaf(Shape({1}), 41);
        Tensor x = x0;
        for (std::size_t i = 0; i < n; ++i) x = add(x, one);
        x.backward(mode);
        EXPECT_EQ(x0.grad().data_as<float>()[0], 1.0f);
        x = Tensor();  // releases the chain
    }
    // Released without a backward pass ever running over it.
    Tensor y = leaf(Shape({1}), 42);
    for (std::size_t i = 0; i < n; ++i) y = mul(y, one);
    y = Tensor();
    SUCCEED();
}
