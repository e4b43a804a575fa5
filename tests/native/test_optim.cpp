/*
 * Tests the SGD and Adam optimisers through their public surface: parameter registration and its
 * checks, constructor and setter validation, step arithmetic against loops written out in single
 * precision, and the byte streams that save and load optimiser state. The helpers make Float32
 * parameters and replace their gradients. Bytes assembles state streams field by field, so tests
 * can compare saved output with an exact expected stream and feed in corrupt or refused streams.
 * The SGD stream is three floats, a 64-bit parameter count, and then for each parameter a presence
 * byte followed by a length-prefixed vector when present. The Adam stream holds five floats, a
 * 64-bit step count and the parameter count before the per-parameter entries, which carry two
 * vectors each.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "kernels/adam.h"
#include "kernels/isa.h"
#include "optim/adam.h"
#include "optim/sgd.h"
#include "test_support.h"

using namespace kavri;

namespace {

using namespace testsupport;

// Builds a 1-D Float32 tensor holding the given values and marks it as requiring gradients, which
// registration demands.
Tensor make_param(const std::vector<float>& values) {
    Tensor t = Tensor::zeros(Shape{values.size()});
    std::memcpy(t.data(), values.data(), values.size() * sizeof(float));
    t.requires_grad_(true);
    return t;
}

// Clears any earlier gradient first, so the accumulate leaves exactly these values rather than
// adding to them. The memcpy copies values.size() floats, so the list must not be longer than the
// tensor.
void set_grad(Tensor& t, const std::vector<float>& values) {
    t.zero_grad();
    Tensor g = Tensor::zeros(t.shape());
    std::memcpy(g.data(), values.data(), values.size() * sizeof(float));
    t.accumulate_grad(g);
}

// Little-endian byte builder for hand-made state streams.
struct Bytes {
    std::string s;
    template <typename T>
    Bytes& put(T v) {
        // Appends the in-memory bytes of v, so each field takes exactly sizeof(T) bytes in the
        // stream.
        s.append(reinterpret_cast<const char*>(&v), sizeof(T));
        return *this;
    }
    Bytes& floats(const std::vector<float>& v) {
        // A vector field is a 64-bit element count followed by that many floats, e.g. {1, 2}
        // becomes 8 + 2 * 4 = 16 bytes.
        put<std::uint64_t>(v.size());
        for (float x : v) put<float>(x);
        return *this;
    }
};


}  // namespace

TEST(OptimizerRegistration, DuplicatesNullsAndParameterChecks) {
    SGD opt(0.1f, 0.0f, 0.0f);
    Tensor a = make_param({1, 2});
    Tensor b = make_param({3});
    opt.add_parameter(a);
    // Registering the same tensor twice is expected to be ignored rather than counted again.
    opt.add_parameter(a);
    EXPECT_EQ(opt.parameter_count(), 1u);

    // A null entry stops the walk; the tensors before it stay registered.
    expect_throw<std::invalid_argument>([&] { opt.add_parameters({&b, nullptr, &a}); },
                                        "Optimizer::add_parameters: null parameter");
    // The count is 2 because b was added before the null entry, and a, listed after it, was
    // already registered anyway.
    EXPECT_EQ(opt.parameter_count(), 2u);
    // Registration order is kept: a first, then b.
    EXPECT_EQ(opt.parameters()[1], &b);

    Tensor empty = Tensor::zeros(Shape{0});
    empty.requires_grad_(true);
    expect_throw<std::invalid_argument>([&] { opt.add_parameter(empty); },
                                        "Optimizer: parameter tensor is empty");
    // A default-constructed tensor is reported as empty, with the same message as a zero-length
    // one.
    Tensor default_tensor;
    expect_throw<std::invalid_argument>([&] { opt.add_parameter(default_tensor); },
                                        "Optimizer: parameter tensor is empty");
    Tensor ints = Tensor::zeros(Shape{2}, DType::Int64);
    ints.requires_grad_(true);
    expect_throw<std::runtime_error>([&] { opt.add_parameter(ints); },
                                     "Optimizer: only Float32 parameters are supported");
    Tensor frozen = Tensor::zeros(Shape{2});
    expect_throw<std::runtime_error>([&] { opt.add_parameter(frozen); },
                                     "Optimizer: parameter must require gradients");
    // None of the rejected tensors were added.
    EXPECT_EQ(opt.parameter_count(), 2u);

    set_grad(a, {5, 6});
    // The optimiser's zero_grad is expected to clear the gradient of each registered parameter.
    opt.zero_grad();
    EXPECT_EQ(values_of(a.grad()), (std::vector<float>{0, 0}));
}

TEST(OptimizerConstruction, RejectsBadHyperparameters) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::function<void()> make;
        const char* message;
    };
    const std::vector<Case> cases = {
        {[&] { SGD(0.0f, 0.0f, 0.0f); }, "SGD: learning_rate must be finite and greater than zero"},
        {[&] { SGD(inf, 0.0f, 0.0f); }, "SGD: learning_rate must be finite and greater than zero"},
        {[&] { SGD(nan, nan, nan); }, "SGD: learning_rate must be finite and greater than zero"},
        {[&] { SGD(0.1f, 1.0f, 0.0f); }, "SGD: momentum must be in [0, 1)"},
        {[&] { SGD(0.1f, nan, 0.0f); }, "SGD: momentum must be in [0, 1)"},
        {[&] { SGD(0.1f, -0.1f, 0.0f); }, "SGD: momentum must be in [0, 1)"},
        {[&] { SGD(0.1f, 0.0f, -1.0f); }, "SGD: weight_decay must be finite and non-negative"},
        {[&] { SGD(0.1f, 0.0f, inf); }, "SGD: weight_decay must be finite and non-negative"},
        {[&] { Adam(-1.0f, 0.9f, 0.999f, 1e-8f, 0.0f); }, "Adam: learning_rate must be finite and greater than zero"},
        {[&] { Adam(inf, 0.9f, 0.999f, 1e-8f, 0.0f); }, "Adam: learning_rate must be finite and greater than zero"},
        {[&] { Adam(0.1f, 1.0f, 0.999f, 1e-8f, 0.0f); }, "Adam: beta1 must be in [0, 1)"},
        {[&] { Adam(0.1f, 0.9f, nan, 1e-8f, 0.0f); }, "Adam: beta2 must be in [0, 1)"},
        {[&] { Adam(0.1f, 0.9f, 0.999f, 0.0f, 0.0f); }, "Adam: epsilon must be finite and greater than zero"},
        {[&] { Adam(0.1f, 0.9f, 0.999f, 1e-8f, -0.5f); }, "Adam: weight_decay must be finite and non-negative"},
    };
    for (const Case& c : cases) expect_throw<std::invalid_argument>(c.make, c.message);

    // The upper limits are accepted: any finite positive learning rate, and momentum just below 1.
    EXPECT_NO_THROW(SGD(1000.0f, 0.999f, 0.0f));
    SGD sgd(0.1f, 0.5f, 0.0f);
    expect_throw<std::invalid_argument>([&] { sgd.set_learning_rate(0.0f); },
                                        "SGD::set_learning_rate: value must be finite and greater than zero");
    // A refused setter call leaves the earlier learning rate in place.
    EXPECT_EQ(sgd.learning_rate(), 0.1f);
    sgd.set_learning_rate(0.25f);
    EXPECT_EQ(sgd.learning_rate(), 0.25f);
    Adam adam(0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
    expect_throw<std::invalid_argument>([&] { adam.set_learning_rate(nan); },
                                        "Adam::set_learning_rate: value must be finite and greater than zero");
    EXPECT_STREQ(sgd.type_name(), "SGD");
    EXPECT_STREQ(adam.type_name(), "Adam");
}

TEST(SGDStep, PlainStepSubtractsLearningRateAndKeepsNoBuffer) {
    SGD opt(0.1f, 0.0f, 0.0f);
    Tensor w = make_param({1.0f, -2.0f, 0.5f});
    opt.add_parameter(w);
    set_grad(w, {1, 1, 1});
    opt.step();
    opt.step();
    // The expected values repeat the two subtractions in the same float order, so exact equality
    // holds.
    const std::vector<float> expected = {(1.0f - 0.1f) - 0.1f, (-2.0f - 0.1f) - 0.1f, (0.5f - 0.1f) - 0.1f};
    EXPECT_EQ(values_of(w), expected);
    // step does not consume or clear the gradient, which is why the second step sees the same
    // gradient.
    EXPECT_EQ(values_of(w.grad()), (std::vector<float>{1, 1, 1}));  // gradient untouched
    Bytes b;
    // With momentum 0, the single parameter's presence byte is 0, so no buffer is kept.
    b.put<float>(0.1f).put<float>(0.0f).put<float>(0.0f).put<std::uint64_t>(1).put<std::uint8_t>(0);
    EXPECT_EQ(saved_state(opt), b.s);
}

TEST(SGDStep, MomentumSequenceWithConstantGradient) {
    SGD opt(0.1f, 0.9f, 0.0f);
    Tensor w = make_param({0.0f});
    opt.add_parameter(w);
    set_grad(w, {1.0f});
    // The moves follow v = 0.9v + 1: v = 1, 1.9 and 2.71, each times 0.1, giving 0.1, 0.19 and
    // 0.271.
    const float expected_moves[] = {0.1f, 0.19f, 0.271f};
    float before = 0.0f;
    float v = 0.0f;
    for (float move : expected_moves) {
        opt.step();
        const float after = w.data_as<float>()[0];
        EXPECT_NEAR(before - after, move, 1e-6f);
        // Exact single-precision sequence: v = mu*v + d; w = w - v*lr.
        v = 0.9f * v + 1.0f;
        // Exact equality pins the order of operations, v * lr subtracted from w, not only the
        // result.
        EXPECT_EQ(after, before - v * 0.1f);
        before = after;
    }
}

TEST(SGDStep, WeightDecayUsesWeightBeforeUpdateAndSkipsMissingGradients) {
    SGD opt(0.05f, 0.5f, 0.01f);
    Tensor a = make_param({2.0f, -3.0f});
    Tensor b = make_param({7.0f});  // never receives a gradient
    opt.add_parameters({&a, &b});
    set_grad(a, {0.25f, -1.5f});
    std::vector<float> w = {2.0f, -3.0f}, v = {0.0f, 0.0f};
    const std::vector<float> g = {0.25f, -1.5f};
    for (int s = 0; s < 3; ++s) {
        opt.step();
        for (int i = 0; i < 2; ++i) {
            float d = g[i];
            // Weight decay is added to the gradient using the weight from before this step's
            // update.
            d = d + 0.01f * w[i];
            v[i] = 0.5f * v[i] + d;
            w[i] = w[i] - v[i] * 0.05f;
        }
        EXPECT_EQ(values_of(a), w);
    }
    // A parameter with no gradient is skipped and keeps its value.
    EXPECT_EQ(values_of(b), std::vector<float>{7.0f});
    Bytes expected;
    expected.put<float>(0.05f).put<float>(0.5f).put<float>(0.01f).put<std::uint64_t>(2);
    // Parameter a has a buffer (presence 1, then v) and b, never stepped, has none (presence 0).
    expected.put<std::uint8_t>(1).floats(v).put<std::uint8_t>(0);
    EXPECT_EQ(saved_state(opt), expected.s);
}

TEST(AdamStep, FirstStepMovesByLearningRateAndMatchesReference) {
    Adam opt(0.001f, 0.9f, 0.999f, 1e-8f, 0.0f);
    Tensor a = make_param({0.5f, -1.0f, 2.0f, 0.0f});
    Tensor b = make_param({3.0f});
    opt.add_parameters({&a, &b});
    set_grad(a, {0.3f, -4.0f, 1e-3f, 0.0f});
    // On a first step the bias-corrected ratio m_hat / sqrt(v_hat) reduces to g / |g| when epsilon
    // is negligible, so each element with a nonzero gradient moves by about lr against the
    // gradient's sign.
    opt.step();
    const std::vector<float> after = values_of(a);
    EXPECT_NEAR(0.5f - after[0], 0.001f, 1e-6f);
    // A negative gradient increases the weight by about lr.
    EXPECT_NEAR(-1.0f - after[1], -0.001f, 1e-6f);
    // Here |g| = 1e-3, so epsilon 1e-8 is no longer negligible next to sqrt(v_hat) = 1e-3; the
    // move falls slightly short of lr, and the tolerance is looser.
    EXPECT_NEAR(2.0f - after[2], 0.001f, 1e-5f);
    // A zero gradient leaves m at 0, so the update is exactly 0.
    EXPECT_EQ(after[3], 0.0f);
    EXPECT_EQ(values_of(b), std::vector<float>{3.0f});
    // The count advances once per step, even though b had no gradient.
    EXPECT_EQ(opt.step_count(), 1u);

    // Bit-exact reference of the update over three more steps with weight decay.
    Adam decayed(0.01f, 0.8f, 0.99f, 1e-6f, 0.1f);
    Tensor p = make_param({1.0f, -0.5f, 0.25f});
    decayed.add_parameter(p);
    const std::vector<float> g = {0.5f, 0.125f, -2.0f};
    set_grad(p, g);
    std::vector<float> w = values_of(p), m(3, 0.0f), v(3, 0.0f);
    for (int s = 1; s <= 4; ++s) {
        decayed.step();
        const float t = static_cast<float>(s);
        // The bias corrections depend only on the step number, e.g. 1 - 0.8 = 0.2 at step 1.
        const float bc1 = 1.0f - powf(0.8f, t), bc2 = 1.0f - powf(0.99f, t);
        for (int i = 0; i < 3; ++i) {
            float d = g[i] + 0.1f * w[i];
            m[i] = m[i] * 0.8f + (1.0f - 0.8f) * d;
            float dd = (1.0f - 0.99f) * d;
            v[i] = dd * d + 0.99f * v[i];
            const float v_hat = v[i] / bc2;
            const float u = (m[i] / bc1) * 0.01f;
            w[i] = w[i] - u / (sqrtf(v_hat) + 1e-6f);
        }
        ASSERT_EQ(values_of(p), w) << "step " << s;
    }
    Bytes expected;
    expected.put<float>(0.01f).put<float>(0.8f).put<float>(0.99f).put<float>(1e-6f).put<float>(0.1f);
    // The stream holds step count 4, then parameter count 1, then p's presence byte and its two
    // moment vectors, m before v.
    expected.put<std::uint64_t>(4).put<std::uint64_t>(1).put<std::uint8_t>(1).floats(m).floats(v);
    EXPECT_EQ(saved_state(decayed), expected.s);
}

// The element update on every instruction-set path against a literal loop, bit for bit:
// lengths around the 16-element vectors, with and without weight decay, and gradients,
// weights and moments that hold zeros of both signs, subnormals, huge values, infinities
// and NaNs.
TEST(AdamStep, ElementUpdatePathsMatchLiteralLoop) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float specials[] = {0.0f, -0.0f, 1e-40f, -3e38f, inf, -inf, nan, 1e-20f};
    std::vector<kavri::kernels::Isa> isas = {kavri::kernels::Isa::Generic};
    // AVX-512 is tested only when the processor reports it; the generic path always runs.
    if (kavri::kernels::processor_has(kavri::kernels::Isa::Avx512)) isas.push_back(kavri::kernels::Isa::Avx512);
    // 15, 16 and 17 straddle one 16-element vector, and 33 is two full vectors plus one element,
    // so tail handling is exercised; 1 and 100 cover the extremes.
    for (std::size_t n : {1, 15, 16, 17, 33, 100})
        for (float decay : {0.0f, 0.1f}) {
            std::vector<float> w0 = testsupport::random_values(n, 3 + static_cast<std::uint32_t>(n), -2.0f, 2.0f);
            std::vector<float> g = testsupport::random_values(n, 5 + static_cast<std::uint32_t>(n), -1.0f, 1.0f);
            // Every fifth gradient is replaced by a special value, cycling through the eight in
            // turn.
            for (std::size_t i = 0; i < n; i += 5) g[i] = specials[(i / 5) % 8];
            for (std::size_t i = 2; i < n; i += 7) w0[i] = specials[(i / 7 + 3) % 8];
            // Both literal steps and both kernel calls reuse these step-3 scalars, so the bias
            // corrections stay fixed across the two steps.
            kavri::AdamScalars s = kavri::AdamScalars::for_step(3, 0.8f, 0.99f, 0.01f, 1e-6f);
            s.weight_decay = decay;
            // Literal loop, two steps from moments that are not zero.
            std::vector<float> w = w0, m(n, 0.25f), v(n, 0.5f);
            for (std::size_t i = 1; i < n; i += 6) m[i] = specials[(i / 6 + 1) % 8];
            const std::vector<float> m0 = m, v0 = v;
            for (int step = 0; step < 2; ++step)
                for (std::size_t i = 0; i < n; ++i) {
                    float d = g[i];
                    // With decay 0 the addition is skipped entirely. This matters bit for bit:
                    // -0.0 + 0 * w gives +0.0, and 0 * inf gives NaN, so any kernel path must skip
                    // it too.
                    if (decay != 0.0f) d = d + decay * w[i];
                    m[i] = m[i] * 0.8f + (1.0f - 0.8f) * d;
                    const float dd = (1.0f - 0.99f) * d;
                    v[i] = dd * d + 0.99f * v[i];
                    const float u = (m[i] / s.bias_correction1) * 0.01f;
                    w[i] = w[i] - u / (sqrtf(v[i] / s.bias_correction2) + 1e-6f);
                }
            for (kavri::kernels::Isa isa : isas) {
                SCOPED_TRACE(std::string(kavri::kernels::isa_name(isa)) + " n=" + std::to_string(n) +
                             " decay=" + std::to_string(decay));
                // Each instruction-set path starts from the same weights and moments as the
                // literal loop.
                std::vector<float> pw = w0, pm = m0, pv = v0;
                for (int step = 0; step < 2; ++step) kavri::adam_update(isa, pw.data(), pm.data(), pv.data(), g.data(), n, s);
                // NaNs are compared by bit pattern, so sign and payload must match as well.
                EXPECT_TRUE(testsupport::same_bits(pw, w, testsupport::NaNs::CompareBits)) << "weights";
                EXPECT_TRUE(testsupport::same_bits(pm, m, testsupport::NaNs::CompareBits)) << "first moments";
                EXPECT_TRUE(testsupport::same_bits(pv, v, testsupport::NaNs::CompareBits)) << "second moments";
            }
        }
}

TEST(AdamStep, CountAdvancesWithoutGradientsAndFailingParameterStopsStep) {
    Adam opt(0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
    Tensor a = make_param({1.0f});
    Tensor b = make_param({1.0f});
    opt.add_parameters({&a, &b});
    opt.step();
    // The step count advances even when no parameter has a gradient.
    EXPECT_EQ(opt.step_count(), 1u);
    EXPECT_EQ(values_of(a), std::vector<float>{1.0f});

    set_grad(a, {1.0f});
    set_grad(b, {1.0f});
    // b is frozen after registration, so the failure surfaces only when step reaches it.
    b.requires_grad_(false);
    expect_throw<std::runtime_error>([&] { opt.step(); }, "Optimizer: parameter must require gradients");
    // The count is already 2, so it advances before the parameter walk that threw.
    EXPECT_EQ(opt.step_count(), 2u);
    EXPECT_NE(values_of(a), std::vector<float>{1.0f});  // updated before b's turn

    SGD sgd(0.1f, 0.0f, 0.0f);
    Tensor c = make_param({1.0f});
    sgd.add_parameter(c);
    // parameters() gives mutable access, which lets a null entry in past add_parameter's checks;
    // step reports it as a runtime_error.
    sgd.parameters().push_back(nullptr);
    expect_throw<std::runtime_error>([&] { sgd.step(); }, "SGD::step: null parameter");
    opt.parameters().push_back(nullptr);
    // b is unfrozen again, so the Adam step reaches the null entry instead of failing at b.
    b.requires_grad_(true);
    expect_throw<std::runtime_error>([&] { opt.step(); }, "Adam::step: null parameter");
}

TEST(OptimizerState, RoundTripRestoresStateAndContinuesIdentically) {
    // Two identical setups; one is saved after two steps and loaded into a fresh optimiser.
    auto run = [](Optimizer& opt, Tensor& p, int steps) {
        for (int s = 0; s < steps; ++s) {
            // The gradient changes each step, so the continued runs only agree if the restored
            // buffers are right.
            set_grad(p, {0.5f * (s + 1), -1.0f, 0.25f});
            opt.step();
        }
    };
    for (int kind = 0; kind < 2; ++kind) {
        auto make = [&]() -> std::unique_ptr<Optimizer> {
            if (kind == 0) return std::make_unique<SGD>(0.1f, 0.9f, 0.01f);
            return std::make_unique<Adam>(0.01f, 0.9f, 0.999f, 1e-8f, 0.01f);
        };
        Tensor p1 = make_param({1, 2, 3}), p2 = make_param({1, 2, 3});
        auto o1 = make();
        o1->add_parameter(p1);
        run(*o1, p1, 2);
        const std::string state = saved_state(*o1);

        // The second optimiser starts with different settings, so loading must replace every
        // setting.
        auto o2 = kind == 0 ? std::unique_ptr<Optimizer>(std::make_unique<SGD>(0.5f, 0.1f, 0.0f))
                            : std::unique_ptr<Optimizer>(std::make_unique<Adam>(0.5f, 0.5f, 0.5f, 1.0f, 0.0f));
        // Weights are copied separately because they are not part of the state stream.
        std::memcpy(p2.data(), p1.data(), p1.nbytes());
        o2->add_parameter(p2);
        load_state(*o2, state);
        // Saving right after loading reproduces the stream byte for byte.
        EXPECT_EQ(saved_state(*o2), state);
        EXPECT_EQ(o2->learning_rate(), o1->learning_rate());
        run(*o1, p1, 3);
        run(*o2, p2, 3);
        EXPECT_EQ(values_of(p1), values_of(p2)) << o1->type_name();
    }
}

TEST(OptimizerState, RejectsMismatchedAndCorruptStreams) {
    Tensor a = make_param({1, 2}), b = make_param({3, 4, 5}), c = make_param({6});
    SGD three(0.1f, 0.9f, 0.0f);
    three.add_parameters({&a, &b, &c});
    SGD two(0.1f, 0.9f, 0.0f);
    two.add_parameters({&a, &b});
    expect_throw<std::runtime_error>([&] { load_state(two, saved_state(three)); }, "SGD checkpoint parameter count mismatch");
    Adam adam3(0.1f, 0.9f, 0.999f, 1e-8f, 0.0f), adam2(0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
    adam3.add_parameters({&a, &b, &c});
    adam2.add_parameters({&a, &b});
    expect_throw<std::runtime_error>([&] { load_state(adam2, saved_state(adam3)); },
                                     "Adam checkpoint parameter count mismatch");

    // Buffer sizes: a wrong count, and a huge count, fail with the size message before any allocation.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2;
    // 3 disagrees with a's two elements; the huge value must fail on the size check too.
    for (std::uint64_t bad : {std::uint64_t{3}, huge}) {
        Bytes s;
        s.put<float>(0.1f).put<float>(0.9f).put<float>(0.0f).put<std::uint64_t>(2);
        // Presence byte 7 counts as present, so the size field is read and refused.
        s.put<std::uint8_t>(7).put<std::uint64_t>(bad).put<float>(1).put<float>(2).put<float>(3);
        expect_throw<std::runtime_error>([&] { load_state(two, s.s); }, "SGD momentum buffer size mismatch");
        Bytes first;
        first.put<float>(0.1f).put<float>(0.9f).put<float>(0.999f).put<float>(1e-8f).put<float>(0.0f);
        // Step count 5, parameter count 2, first parameter present; the first moment's size is
        // then bad.
        first.put<std::uint64_t>(5).put<std::uint64_t>(2).put<std::uint8_t>(1);
        Bytes second = first;
        first.put<std::uint64_t>(bad);
        expect_throw<std::runtime_error>([&] { load_state(adam2, first.s); }, "Adam optimizer state size mismatch");
        // Here the first moment is valid and only the second moment's size is bad.
        second.floats({1, 2}).put<std::uint64_t>(bad).put<float>(0).put<float>(0);
        expect_throw<std::runtime_error>([&] { load_state(adam2, second.s); }, "Adam optimizer state size mismatch");
    }

    // A presence byte of any non-zero value means present.
    Bytes ok;
    ok.put<float>(0.2f).put<float>(0.3f).put<float>(0.0f).put<std::uint64_t>(2);
    // a has no buffer, while b's presence byte is 200 with three floats, matching b's three
    // elements.
    ok.put<std::uint8_t>(0).put<std::uint8_t>(200).floats({1, 2, 3});
    load_state(two, ok.s);
    Bytes normalised;
    normalised.put<float>(0.2f).put<float>(0.3f).put<float>(0.0f).put<std::uint64_t>(2);
    normalised.put<std::uint8_t>(0).put<std::uint8_t>(1).floats({1, 2, 3});
    // Saving writes the presence byte back as 1.
    EXPECT_EQ(saved_state(two), normalised.s);
    // The momentum value in the stream is applied to the optimiser.
    EXPECT_EQ(two.momentum(), 0.3f);
}

// A stream can never install settings that the constructor refuses: the settings are
// checked with the constructor's rules and messages before any of them is applied, and a
// refused stream leaves the optimiser's settings and state as they were.
TEST(OptimizerState, RefusesSettingsTheConstructorRefuses) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    Tensor a = make_param({1, 2}), b = make_param({3, 4, 5});
    struct SgdCase {
        float lr, momentum, decay;
        const char* message;
    };
    const std::vector<SgdCase> sgd_cases = {
        {nan, 0.9f, 0.0f, "SGD: learning_rate must be finite and greater than zero"},
        {-5.0f, 0.9f, 0.0f, "SGD: learning_rate must be finite and greater than zero"},
        {0.0f, 0.9f, 0.0f, "SGD: learning_rate must be finite and greater than zero"},
        {inf, 0.9f, 0.0f, "SGD: learning_rate must be finite and greater than zero"},
        {0.1f, 1.0f, 0.0f, "SGD: momentum must be in [0, 1)"},
        {0.1f, nan, 0.0f, "SGD: momentum must be in [0, 1)"},
        {0.1f, -0.1f, 0.0f, "SGD: momentum must be in [0, 1)"},
        {0.1f, 0.5f, -1.0f, "SGD: weight_decay must be finite and non-negative"},
        {0.1f, 0.5f, inf, "SGD: weight_decay must be finite and non-negative"},
        {nan, 2.0f, -1.0f, "SGD: learning_rate must be finite and greater than zero"},  // first check wins
    };
    for (const SgdCase& c : sgd_cases) {
        SCOPED_TRACE(c.message);
        SGD opt(0.25f, 0.5f, 0.125f);
        opt.add_parameters({&a, &b});
        Bytes before_state;
        // The prior state gives a a momentum buffer {7, 8}, so any partial overwrite by a refused
        // load would show.
        before_state.put<float>(0.25f).put<float>(0.5f).put<float>(0.125f).put<std::uint64_t>(2);
        before_state.put<std::uint8_t>(1).floats({7, 8}).put<std::uint8_t>(0);
        load_state(opt, before_state.s);
        const std::string before = saved_state(opt);
        Bytes s;
        s.put<float>(c.lr).put<float>(c.momentum).put<float>(c.decay).put<std::uint64_t>(2);
        // Both parameters are marked absent, so only the settings can cause the refusal.
        s.put<std::uint8_t>(0).put<std::uint8_t>(0);
        expect_throw<std::invalid_argument>([&] { load_state(opt, s.s); }, c.message);
        // A refused load leaves the saved state, buffers included, as it was.
        EXPECT_EQ(saved_state(opt), before);
    }
    struct AdamCase {
        float lr, beta1, beta2, epsilon, decay;
        const char* message;
    };
    const std::vector<AdamCase> adam_cases = {
        {nan, 0.9f, 0.999f, 1e-8f, 0.0f, "Adam: learning_rate must be finite and greater than zero"},
        {-5.0f, 0.9f, 0.999f, 1e-8f, 0.0f, "Adam: learning_rate must be finite and greater than zero"},
        {0.1f, 1.0f, 0.999f, 1e-8f, 0.0f, "Adam: beta1 must be in [0, 1)"},
        {0.1f, 0.9f, 1.0f, 0.0f, 0.0f, "Adam: beta2 must be in [0, 1)"},
        {0.1f, 0.9f, nan, 1e-8f, 0.0f, "Adam: beta2 must be in [0, 1)"},
        {0.1f, 0.9f, 0.999f, 0.0f, 0.0f, "Adam: epsilon must be finite and greater than zero"},
        {0.1f, 0.9f, 0.999f, inf, 0.0f, "Adam: epsilon must be finite and greater than zero"},
        {0.1f, 0.9f, 0.999f, 1e-8f, nan, "Adam: weight_decay must be finite and non-negative"},
        {0.1f, 0.9f, 0.999f, 1e-8f, -1.0f, "Adam: weight_decay must be finite and non-negative"},
    };
    for (const AdamCase& c : adam_cases) {
        SCOPED_TRACE(c.message);
        Adam opt(0.25f, 0.5f, 0.75f, 0.125f, 0.0625f);
        opt.add_parameters({&a, &b});
        Bytes before_state;
        before_state.put<float>(0.25f).put<float>(0.5f).put<float>(0.75f).put<float>(0.125f).put<float>(0.0625f);
        // Step count 9 and parameter count 2, followed by a's moments {1, 2} and {3, 4}; b is
        // absent.
        before_state.put<std::uint64_t>(9).put<std::uint64_t>(2);
        before_state.put<std::uint8_t>(1).floats({1, 2}).floats({3, 4}).put<std::uint8_t>(0);
        load_state(opt, before_state.s);
        const std::string before = saved_state(opt);
        Bytes s;
        s.put<float>(c.lr).put<float>(c.beta1).put<float>(c.beta2).put<float>(c.epsilon).put<float>(c.decay);
        s.put<std::uint64_t>(1).put<std::uint64_t>(2).put<std::uint8_t>(0).put<std::uint8_t>(0);
        expect_throw<std::invalid_argument>([&] { load_state(opt, s.s); }, c.message);
        EXPECT_EQ(saved_state(opt), before);
        // The refused stream's step count of 1 is not applied either.
        EXPECT_EQ(opt.step_count(), 9u);
    }
    // The boundary values the constructor accepts load as well.
    SGD edge(1.0f, 0.0f, 0.0f);
    edge.add_parameters({&a});
    Bytes accepted;
    // Learning rate 1000 and momentum 0.999, the upper values the constructor accepts, followed by
    // one parameter with no buffer.
    accepted.put<float>(1000.0f).put<float>(0.999f).put<float>(0.0f).put<std::uint64_t>(1).put<std::uint8_t>(0);
    load_state(edge, accepted.s);
    EXPECT_EQ(edge.learning_rate(), 1000.0f);
    EXPECT_EQ(edge.momentum(), 0.999f);
}

TEST(OptimizerState, TruncationSweepFailsCleanlyWithTheFieldMessage) {
    Tensor a = make_param({1, 2}), b = make_param({3, 4, 5});
    for (int kind = 0; kind < 2; ++kind) {
        std::unique_ptr<Optimizer> opt;
        if (kind == 0) opt = std::make_unique<SGD>(0.1f, 0.9f, 0.0f);
        else opt = std::make_unique<Adam>(0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
        opt->add_parameters({&a, &b});
        set_grad(a, {1, 1});
        set_grad(b, {1, 1, 1});
        // One step with gradients on both parameters gives each a buffer, so every per-parameter
        // field is present to truncate.
        opt->step();
        // SGD: scalars and one vector per parameter (momentum); Adam: two (the moments).
        expect_state_truncations_fail(*opt, kind == 0 ? 3 * 4 + 8 : 5 * 4 + 8 + 8, kind == 0 ? 1 : 2, {2, 3});
    }
}
