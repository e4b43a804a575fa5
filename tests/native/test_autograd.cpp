#include <gtest/gtest.h>

#include <cmath>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/autograd.h"
#include "core/checks.h"
#include "ops/elementwise.h"
#include "ops/matmul.h"
#include "ops/reduction.h"
#include "ops_test_util.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// An identity whose node records every gradient it receives, then forwards it.
Tensor recording(const Tensor& input, const std::string& name, std::vector<std::string>& log) {
    Tensor out = make_tensor(input.shape(), values_of(input));
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input};
    node->backward = [input, name, &log](const Tensor& g) {
        log.push_back(name + ":" + std::to_string(g.data_as<float>()[0]));
        backward_tensor(input, g);
    };
    out.set_grad_fn(node);
    return out;
}

// What one run of a caching node saw.
struct CacheRun {
    std::uint64_t pass;  // backward_pass::current_id() during the run
    bool cached;         // PassCache::values() gave storage
    bool fresh;          // ... and it was empty (the node's first run in the pass)
};

// Values a probing node keeps for a pass; the token shows when they are released.
struct ProbeValues {
    std::shared_ptr<int> token;
};

// An identity whose node keeps ProbeValues in a PassCache, logs every run and, when
// `fail` is set, throws after filling its cache. `token` observes the latest values.
Tensor caching_identity(const Tensor& input, std::vector<CacheRun>& runs, std::weak_ptr<int>& token,
                        bool fail = false) {
    Tensor out = make_tensor(input.shape(), values_of(input));
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input};
    auto cache = std::make_shared<PassCache<ProbeValues>>();
    node->backward = [input, cache, &runs, &token, fail](const Tensor& g) {
        ProbeValues* kept = cache->values();
        runs.push_back(CacheRun{backward_pass::current_id(), kept != nullptr, kept != nullptr && !kept->token});
        if (kept != nullptr && !kept->token) {
            kept->token = std::make_shared<int>(0);
            token = kept->token;
        }
        if (fail) throw std::runtime_error("probe failure");
        backward_tensor(input, g);
    };
    out.set_grad_fn(node);
    return out;
}

}  // namespace

TEST(Autograd, ImplicitBackwardOnOneElementTensors) {
    Tensor x = make_tensor({}, {3.0f}, true);
    x.backward();
    EXPECT_EQ(values_of(x.grad()), std::vector<float>{1});
    x.backward();  // nothing is released: a second pass adds again
    EXPECT_EQ(values_of(x.grad()), std::vector<float>{2});

    Tensor y = make_tensor({1, 1}, {3.0f}, true);
    y.backward();
    EXPECT_EQ(y.grad().shape(), Shape({1, 1}));

    expect_throw<std::runtime_error>([] { make_tensor({2}, {1, 2}, true).backward(); },
                                     "Tensor::backward: implicit gradient requires scalar tensor");
}

TEST(Autograd, ExplicitBackwardChecks) {
    Tensor plain = make_tensor({2}, {1, 2});
    expect_throw<std::runtime_error>([&] { plain.backward(Tensor::ones({2})); },
                                     "Tensor::backward: tensor does not require gradients");
    Tensor x = make_tensor({2}, {1, 2}, true);
    expect_throw<std::runtime_error>([&] { x.backward(Tensor::ones({3})); },
                                     "Tensor::backward: gradient shape mismatch");
    expect_throw<std::runtime_error>([&] { x.backward(Tensor::zeros({2}, DType::Int64)); },
                                     "Tensor::accumulate_grad: only Float32 supported");
    EXPECT_FALSE(x.has_grad());
}

TEST(Autograd, AccumulateGrad) {
    Tensor plain = make_tensor({2}, {1, 2});
    // Ignored entirely when the tensor does not require gradients.
    plain.accumulate_grad(Tensor::zeros({5}, DType::Int64));
    EXPECT_FALSE(plain.has_grad());

    Tensor x = make_tensor({2}, {1, 2}, true);
    expect_throw<std::runtime_error>([&] { x.accumulate_grad(Tensor::zeros({2}, DType::Int32)); },
                                     "Tensor::accumulate_grad: only Float32 supported");
    expect_throw<std::runtime_error>([&] { x.accumulate_grad(Tensor::ones({1, 2})); },
                                     "Tensor::accumulate_grad: gradient shape mismatch");
    Tensor g = make_tensor({2}, {0.5f, 1.5f});
    x.accumulate_grad(g);
    g.data_as<float>()[0] = 100.0f;  // the stored gradient has a buffer of its own
    x.accumulate_grad(g);
    EXPECT_EQ(values_of(x.grad()), (std::vector<float>{100.5f, 3.0f}));

    // The first gradient is added to a zero, as every later one is added to the sum:
    // a -0 arrives as +0 (a plain copy would keep the sign).
    Tensor y = make_tensor({3}, {1, 2, 3}, true);
    y.accumulate_grad(make_tensor({3}, {-0.0f, 2.0f, -0.0f}));
    EXPECT_FALSE(std::signbit(y.grad().data_as<float>()[0]));
    EXPECT_FALSE(std::signbit(y.grad().data_as<float>()[2]));
    EXPECT_EQ(values_of(y.grad()), (std::vector<float>{0.0f, 2.0f, 0.0f}));
}

TEST(Autograd, ReduceToShape) {
    const Tensor g = Tensor::ones({2, 3});
    EXPECT_EQ(values_of(reduce_to_shape(g, {3})), (std::vector<float>{2, 2, 2}));
    const Tensor rows = reduce_to_shape(g, {2, 1});
    EXPECT_EQ(rows.shape(), Shape({2, 1}));
    EXPECT_EQ(values_of(rows), (std::vector<float>{3, 3}));
    EXPECT_EQ(values_of(reduce_to_shape(g, {})), std::vector<float>{6});
    EXPECT_EQ(values_of(reduce_to_shape(g, {1, 1})), std::vector<float>{6});
    // Same shape: the gradient itself, whatever its dtype.
    const Tensor ints = Tensor::zeros({2}, DType::Int64);
    EXPECT_EQ(reduce_to_shape(ints, {2}).data(), ints.data());
    expect_throw<std::runtime_error>([&] { reduce_to_shape(g, {2}); }, "reduce_to_shape: incompatible broadcast shape");
    expect_throw<std::runtime_error>([&] { reduce_to_shape(g, {1, 2, 3}); },
                                     "reduce_to_shape: target rank exceeds gradient rank");
    expect_throw<std::runtime_error>([&] { reduce_to_shape(ints, {1}); }, "reduce_to_shape: only Float32 supported");

    // Larger case against the unravel-per-element definition.
    std::mt19937 rng(2);
    const Tensor big = random_tensor({3, 4, 1, 5}, rng);
    const Shape target{4, 1, 1};
    std::vector<float> want(target.numel(), 0.0f);
    for (std::size_t p = 0; p < big.numel(); ++p) {
        const auto c = unravel_index(p, big.shape());
        want[c[1]] += big.data_as<float>()[p];
    }
    EXPECT_TRUE(same_bits(values_of(reduce_to_shape(big, target)), want));
}

TEST(Autograd, SquareThroughMulIsTwoContributions) {
    const float xv = 1.7f, gv = 0.3f;
    Tensor x = make_tensor({}, {xv}, true);
    Tensor y = mul(x, x);
    y.backward(make_tensor({}, {gv}));
    const float one = gv * xv;
    EXPECT_EQ(bits(x.grad().data_as<float>()[0]), bits(one + one));

    // Seen from below: the node under the square receives two separate contributions.
    std::vector<std::string> log;
    Tensor leaf = make_tensor({}, {3.0f}, true);
    Tensor r = recording(leaf, "r", log);
    mul(r, r).backward();
    EXPECT_EQ(log, (std::vector<std::string>{"r:3.000000", "r:3.000000"}));
}

TEST(Autograd, OnlyInputsRequiringGradientsReceiveThem) {
    Tensor x = make_tensor({2}, {1, 2});
    Tensor y = make_tensor({2}, {3, 4}, true);
    Tensor z = add(x, y);
    EXPECT_TRUE(z.requires_grad());
    sum(z).backward();
    EXPECT_FALSE(x.has_grad());
    EXPECT_TRUE(y.has_grad());
    // Intermediate results keep their gradients too.
    EXPECT_TRUE(z.has_grad());
    EXPECT_EQ(values_of(z.grad()), (std::vector<float>{1, 1}));

    // An input that stops requiring gradients before the pass is skipped.
    Tensor a = make_tensor({2}, {1, 2}, true);
    Tensor b = make_tensor({2}, {3, 4}, true);
    Tensor c = mul(a, b);
    a.requires_grad_(false);
    sum(c).backward();
    EXPECT_FALSE(a.has_grad());
    EXPECT_EQ(values_of(b.grad()), (std::vector<float>{1, 2}));
}

// Depth first, one contribution per path: a shared intermediate's node runs once per
// contribution, immediately after that contribution arrives, before the next input.
TEST(Autograd, DepthFirstOneContributionPerPath) {
    std::vector<std::string> log;
    Tensor leaf = make_tensor({}, {1.0f}, true);
    Tensor shared = recording(leaf, "shared", log);
    Tensor left = recording(shared, "left", log);
    Tensor z = add(mul(left, make_tensor({}, {2.0f})), shared);
    z.backward();
    const std::vector<std::string> expected = {"left:2.000000", "shared:2.000000", "shared:1.000000"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(values_of(shared.grad()), std::vector<float>{3});
    EXPECT_EQ(values_of(leaf.grad()), std::vector<float>{3});

    // A second pass runs everything again and adds again.
    log.clear();
    z.backward();
    EXPECT_EQ(log, expected);
    EXPECT_EQ(values_of(leaf.grad()), std::vector<float>{6});
}

TEST(Autograd, ExceptionInsideThePassKeepsEarlierGradients) {
    Tensor a = make_tensor({}, {1.0f}, true);
    Tensor v = make_tensor({3}, {1, 2, 3}, true);
    Tensor bad = sum(matmul(v, Tensor::ones({2, 3, 4})));  // its backward refuses this rank combination
    Tensor z = add(a, bad);
    expect_throw<std::runtime_error>([&] { z.backward(); }, "matmul backward: unsupported rank combination");
    EXPECT_EQ(values_of(a.grad()), std::vector<float>{1});  // delivered before the failing branch
    EXPECT_FALSE(v.has_grad());
}

TEST(Autograd, ReleasingTheResultReleasesTheGraph) {
    std::weak_ptr<GradState> inner_state;
    Tensor x = make_tensor({2}, {1, 2}, true);
    {
        Tensor inner = mul(x, x);
        inner_state = inner.grad_state();
        Tensor outer = sum(inner);
        EXPECT_FALSE(inner_state.expired());
        inner = Tensor();  // the outer node still holds it
        EXPECT_FALSE(inner_state.expired());
    }
    EXPECT_TRUE(inner_state.expired());
    // requires_grad_(false) detaches a result from its node at once.
    Tensor r = add(x, x);
    std::weak_ptr<AutogradNode> node = r.grad_state()->grad_fn;
    r.requires_grad_(false);
    EXPECT_TRUE(node.expired());
    EXPECT_TRUE(r.is_leaf());
}

TEST(Autograd, DeliverGradientSkipsShapeReduction) {
    Tensor x = make_tensor({2}, {1, 2}, true);
    deliver_gradient(x, make_tensor({2}, {3, 4}));
    EXPECT_EQ(values_of(x.grad()), (std::vector<float>{3, 4}));
    // backward_tensor reduces a broadcast gradient first; deliver_gradient does not.
    backward_tensor(x, Tensor::ones({3, 2}));
    EXPECT_EQ(values_of(x.grad()), (std::vector<float>{6, 7}));
    expect_throw<std::runtime_error>([&] { deliver_gradient(x, Tensor::ones({3, 2})); },
                                     "Tensor::accumulate_grad: gradient shape mismatch");
    // backward_tensor on a tensor that does not require gradients does nothing at all.
    backward_tensor(make_tensor({2}, {1, 2}), Tensor::ones({7}));
}

// A node reached twice in one pass finds what its first run kept; the end of the pass
// releases it; the next pass has a new id and starts empty; outside a pass nothing is kept.
TEST(Autograd, PassCacheLivesForOnePass) {
    EXPECT_EQ(backward_pass::current_id(), 0u);
    std::vector<CacheRun> runs;
    std::weak_ptr<int> token;
    Tensor x = make_tensor({}, {1.0f}, true);
    Tensor y = caching_identity(x, runs, token);
    Tensor z = add(y, y);

    z.backward();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].pass, 0u);
    EXPECT_EQ(runs[1].pass, runs[0].pass);
    EXPECT_TRUE(runs[0].cached && runs[0].fresh);
    EXPECT_TRUE(runs[1].cached && !runs[1].fresh);
    EXPECT_TRUE(token.expired()) << "the pass ended without releasing the cache";
    EXPECT_EQ(backward_pass::current_id(), 0u);

    z.backward();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_NE(runs[2].pass, runs[0].pass);
    EXPECT_EQ(runs[3].pass, runs[2].pass);
    EXPECT_TRUE(runs[2].fresh) << "a second pass must not see the first pass's values";
    EXPECT_FALSE(runs[3].fresh);
    EXPECT_EQ(values_of(x.grad()), std::vector<float>{4});

    // A node's backward called directly is no pass.
    y.grad_state()->grad_fn->backward(make_tensor({}, {1.0f}));
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[4].pass, 0u);
    EXPECT_FALSE(runs[4].cached);
}

// A backward call made by a node during a pass belongs to that pass: same id, and the
// caches live until the outermost call returns.
TEST(Autograd, NestedBackwardCallStaysInTheOuterPass) {
    std::vector<CacheRun> runs;
    std::weak_ptr<int> token;
    Tensor a = make_tensor({}, {1.0f}, true);
    Tensor inner = caching_identity(a, runs, token);
    bool alive_after_inner = false;
    std::uint64_t outer_pass = 0;
    Tensor x = make_tensor({}, {1.0f}, true);
    Tensor outer = make_tensor({}, {1.0f});
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {x};
    node->backward = [&, x](const Tensor& g) {
        outer_pass = backward_pass::current_id();
        inner.backward();
        alive_after_inner = !token.expired();
        backward_tensor(x, g);
    };
    outer.set_grad_fn(node);
    outer.backward();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(outer_pass, 0u);
    EXPECT_EQ(runs[0].pass, outer_pass);
    EXPECT_TRUE(alive_after_inner);
    EXPECT_TRUE(token.expired());
    EXPECT_EQ(backward_pass::current_id(), 0u);
}

// An exception leaving the pass still ends it and releases what was kept.
TEST(Autograd, PassEndsWhenABackwardThrows) {
    std::vector<CacheRun> runs;
    std::weak_ptr<int> token;
    Tensor x = make_tensor({}, {1.0f}, true);
    Tensor z = add(x, caching_identity(x, runs, token, true));
    expect_throw<std::runtime_error>([&] { z.backward(); }, "probe failure");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].fresh);
    EXPECT_TRUE(token.expired());
    EXPECT_EQ(backward_pass::current_id(), 0u);

    // The next pass opens normally, with an id of its own, and closes again.
    Tensor y = caching_identity(x, runs, token);
    add(y, y).backward();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_NE(runs[1].pass, runs[0].pass);
    EXPECT_TRUE(runs[1].fresh);
    EXPECT_FALSE(runs[2].fresh);
    EXPECT_TRUE(token.expired());
    EXPECT_EQ(backward_pass::current_id(), 0u);
}
