// AdamW: hyperparameter checks, hand-computed first steps, the element update against a
// literal loop on every instruction-set path, parameter groups, thread counts, and the
// state stream (round trip, corrupt and truncated streams).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "kernels/adam.h"
#include "kernels/isa.h"
#include "optim/adam.h"
#include "optim/adamw.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Parameters must require gradients, or the optimiser refuses them.
Tensor make_param(const Shape& shape, const std::vector<float>& values) {
    Tensor t = testsupport::make_tensor(shape, values);
    t.requires_grad_(true);
    return t;
}

Tensor make_param(const std::vector<float>& values) { return make_param(Shape{values.size()}, values); }

// Zeroing before accumulating makes the gradient exactly the given values instead of adding them
// to a previous step's gradient.
void set_grad(Tensor& t, const std::vector<float>& values) {
    t.zero_grad();
    t.accumulate_grad(testsupport::make_tensor(t.shape(), values));
}


// The update written out from the definition, one element at a time, in float.
void literal_adamw(std::vector<float>& w, std::vector<float>& m, std::vector<float>& v, const std::vector<float>& g,
                   float lr, float b1, float b2, float eps, float decay, std::uint64_t step) {
    // The tests compare against this loop bit for bit, so its float operation order is part of
    // what they check.
    const float t = static_cast<float>(step);
    const float bc1 = 1.0f - powf(b1, t);
    const float bc2 = 1.0f - powf(b2, t);
    // The shrink factor is worked out in double and then rounded to float once; the kernel scalars
    // at 800 are built the same way.
    const float shrink = static_cast<float>(1.0 - static_cast<double>(lr) * static_cast<double>(decay));
    for (std::size_t i = 0; i < w.size(); ++i) {
        // With no decay the multiply is skipped altogether rather than applied as times 1.
        if (decay != 0.0f) w[i] = w[i] * shrink;
        m[i] = m[i] * b1 + (1.0f - b1) * g[i];
        const float gg = (1.0f - b2) * g[i];
        v[i] = gg * g[i] + b2 * v[i];
        const float u = (m[i] / bc1) * lr;
        w[i] = w[i] - u / (sqrtf(v[i] / bc2) + eps);
    }
}

}  // namespace

TEST(AdamW, RejectsBadHyperparameters) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float lr, b1, b2, eps, wd;
        const char* message;
    };
    // Order matters: the all-NaN row expects the learning-rate message, so learning_rate is
    // checked first. The beta1 = 1.0 row shows that the upper bound is excluded.
    const Row rows[] = {
        {0.0f, 0.9f, 0.999f, 1e-8f, 0.0f, "AdamW: learning_rate must be finite and greater than zero"},
        {inf, 0.9f, 0.999f, 1e-8f, 0.0f, "AdamW: learning_rate must be finite and greater than zero"},
        {0.1f, 1.0f, 0.999f, 1e-8f, 0.0f, "AdamW: beta1 must be in [0, 1)"},
        {0.1f, 0.9f, nan, 1e-8f, 0.0f, "AdamW: beta2 must be in [0, 1)"},
        {0.1f, 0.9f, 0.999f, 0.0f, 0.0f, "AdamW: epsilon must be finite and greater than zero"},
        {0.1f, 0.9f, 0.999f, 1e-8f, -0.1f, "AdamW: weight_decay must be finite and non-negative"},
        {0.1f, 0.9f, 0.999f, 1e-8f, nan, "AdamW: weight_decay must be finite and non-negative"},
        {nan, nan, nan, nan, nan, "AdamW: learning_rate must be finite and greater than zero"},
    };
    for (const Row& r : rows) {
        expect_throw<std::invalid_argument>([&] { AdamW(r.lr, r.b1, r.b2, r.eps, r.wd); }, r.message, r.message);
    }
    // A valid optimiser starts with one group, holding the constructor's decay.
    AdamW opt(0.1f, 0.9f, 0.95f, 1e-8f, 0.01f);
    EXPECT_EQ(opt.weight_decay(), 0.01f);
    EXPECT_EQ(opt.group_count(), 1u);
    expect_throw<std::invalid_argument>([&] { opt.set_learning_rate(-1.0f); },
                                        "AdamW::set_learning_rate: value must be finite and greater than zero");
    EXPECT_STREQ(opt.type_name(), "AdamW");
}

TEST(AdamW, FirstStepsMatchHandValues) {
    // w = 1, g = 0.5, lr = 0.1, decay 0.1: the weight is shrunk to 0.99 first, then the
    // first Adam step moves it by lr * g / (|g| + eps), almost exactly lr.
    Tensor w = make_param({1.0f, -2.0f});
    AdamW opt(0.1f, 0.9f, 0.999f, 1e-8f, 0.1f);
    opt.add_parameter(w);
    set_grad(w, {0.5f, -0.25f});
    opt.step();
    // Element 0: the shrink gives 0.99, and a first step with bias correction moves it by about lr
    // against the gradient's sign, giving 0.89.
    EXPECT_NEAR(w.data_as<float>()[0], 0.99 - 0.1, 1e-6);
    // Element 1: -2 shrinks to -1.98, and the negative gradient moves it up by 0.1.
    EXPECT_NEAR(w.data_as<float>()[1], -1.98 + 0.1, 1e-6);
    // Second step with the same gradient: the bias-corrected ratio is still the sign.
    opt.step();
    // The next shrink applies to the value after step 1, for example 0.89 times 0.99, minus lr
    // again.
    EXPECT_NEAR(w.data_as<float>()[0], 0.89 * 0.99 - 0.1, 1e-6);
    EXPECT_NEAR(w.data_as<float>()[1], -1.88 * 0.99 + 0.1, 1e-6);
    EXPECT_EQ(opt.step_count(), 2u);
    // A zero gradient with decay only shrinks: m and v stay 0, the update is 0 / eps.
    Tensor z = make_param({3.0f});
    AdamW shrink_only(0.5f, 0.9f, 0.999f, 1e-8f, 0.2f);
    shrink_only.add_parameter(z);
    set_grad(z, {0.0f});
    shrink_only.step();
    // lr 0.5 times decay 0.2 gives a shrink of 0.9. With m and v both 0 the Adam part adds 0 / eps
    // = 0, so 3 becomes exactly 3 times 0.9f.
    EXPECT_EQ(z.data_as<float>()[0], 3.0f * 0.9f);
}

TEST(AdamW, StepsMatchLiteralLoopAndAdamWithoutDecay) {
    const std::size_t n = 37;
    const auto w0 = testsupport::random_values(n, 11, -2.0f, 2.0f);
    std::vector<float> w = w0, m(n, 0.0f), v(n, 0.0f);
    // Three separate copies of the same start let the decayed, undecayed and plain Adam paths be
    // compared step by step.
    Tensor p = make_param(w0), q = make_param(w0), r = make_param(w0);
    AdamW decayed(0.01f, 0.8f, 0.95f, 1e-6f, 0.3f);
    decayed.add_parameter(p);
    AdamW plain(0.01f, 0.8f, 0.95f, 1e-6f, 0.0f);
    plain.add_parameter(q);
    Adam adam(0.01f, 0.8f, 0.95f, 1e-6f, 0.0f);
    adam.add_parameter(r);
    for (std::uint64_t step = 1; step <= 4; ++step) {
        const auto g = testsupport::random_values(n, 20 + static_cast<std::uint32_t>(step));
        set_grad(p, g);
        set_grad(q, g);
        set_grad(r, g);
        decayed.step();
        plain.step();
        adam.step();
        literal_adamw(w, m, v, g, 0.01f, 0.8f, 0.95f, 1e-6f, 0.3f, step);
        EXPECT_TRUE(same_bits(values_of(p), w)) << "step " << step;
        // With zero decay, AdamW must reproduce Adam's bits exactly.
        EXPECT_TRUE(same_bits(values_of(q), values_of(r))) << "no decay equals Adam, step " << step;
    }
}

TEST(AdamW, ElementUpdatePathsMatchLiteralLoop) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float specials[] = {0.0f, -0.0f, 1e-40f, -3e38f, inf, -inf, nan, 1e-20f};
    std::vector<kernels::Isa> isas = {kernels::Isa::Generic};
    if (kernels::processor_has(kernels::Isa::Avx512)) isas.push_back(kernels::Isa::Avx512);
    for (std::size_t n : {1, 3, 7, 15, 16, 17, 33, 132})
        for (float decay : {0.0f, 0.1f}) {
            // One extra leading element is allocated so that the update can start at offset 1, and
            // so a write before the run can be detected at 810.
            std::vector<float> w0 = testsupport::random_values(n + 1, 3 + static_cast<std::uint32_t>(n), -2.0f, 2.0f);
            std::vector<float> g = testsupport::random_values(n + 1, 5 + static_cast<std::uint32_t>(n));
            // Special values (zeros, a subnormal, huge, infinite, NaN) are put into every fifth
            // gradient and every seventh weight, so they fall in both vector and tail positions.
            for (std::size_t i = 0; i < n; i += 5) g[i + 1] = specials[(i / 5) % 8];
            for (std::size_t i = 2; i < n; i += 7) w0[i + 1] = specials[(i / 7 + 3) % 8];
            std::vector<float> m0(n + 1, 0.25f), v0(n + 1, 0.5f);
            // The literal loop over elements 1..n (a misaligned start for the vector path).
            std::vector<float> w(w0.begin() + 1, w0.end()), m(m0.begin() + 1, m0.end()), v(v0.begin() + 1, v0.end());
            const std::vector<float> gs(g.begin() + 1, g.end());
            literal_adamw(w, m, v, gs, 0.01f, 0.8f, 0.99f, 1e-6f, decay, 3);
            // Step 3 with moments of 0.25 and 0.5 matches the literal call above, so the bias
            // corrections agree.
            AdamScalars s = AdamScalars::for_step(3, 0.8f, 0.99f, 0.01f, 1e-6f);
            s.shrink = static_cast<float>(1.0 - 0.01 * static_cast<double>(decay));
            // The shrinks flag is set to match the literal loop, which skips the multiply when
            // decay is 0.
            s.shrinks = decay != 0.0f;
            for (kernels::Isa isa : isas) {
                SCOPED_TRACE(std::string(kernels::isa_name(isa)) + " n=" + std::to_string(n) +
                             " decay=" + std::to_string(decay));
                std::vector<float> pw = w0, pm = m0, pv = v0;
                // Each instruction set the processor supports runs on fresh copies of the same
                // inputs; Generic is always included.
                adam_update(isa, pw.data() + 1, pm.data() + 1, pv.data() + 1, g.data() + 1, n, s);
                EXPECT_TRUE(same_bits(std::vector<float>(pw.begin() + 1, pw.end()), w, testsupport::NaNs::CompareBits));
                EXPECT_TRUE(same_bits(std::vector<float>(pm.begin() + 1, pm.end()), m, testsupport::NaNs::CompareBits));
                EXPECT_TRUE(same_bits(std::vector<float>(pv.begin() + 1, pv.end()), v, testsupport::NaNs::CompareBits));
                // The element before the run must keep its original bits, which shows the kernel
                // writes only the n elements it was given.
                EXPECT_EQ(testsupport::bits(pw[0]), testsupport::bits(w0[0])) << "element before the run";
            }
        }
}

TEST(AdamW, GroupsCarryTheirOwnDecay) {
    Tensor matrix = make_param(Shape{2, 2}, {1.0f, 2.0f, 3.0f, 4.0f});
    Tensor bias = make_param({1.0f, 2.0f});
    Tensor norm = make_param({1.0f, 1.0f});
    Tensor embedding = make_param(Shape{3, 1}, {1.0f, 1.0f, 1.0f});
    AdamW opt(0.1f, 0.9f, 0.999f, 1e-8f, 0.5f);
    // matrix goes to group 0 with the constructor's decay, while bias and norm go to group 1 with
    // no decay. The returned index is the one parameter_group later reports for them.
    EXPECT_EQ(opt.add_parameters_decaying_matrices({&matrix, &bias, &norm}), 1u);
    // embedding appears twice in the list but is registered once, as the parameter list below
    // shows.
    EXPECT_EQ(opt.add_parameter_group({&embedding, &embedding}, 0.25f), 2u);
    // Registration keeps the order given: the state stream follows the caller's order.
    EXPECT_EQ(opt.parameters(), (std::vector<Tensor*>{&matrix, &bias, &norm, &embedding}));
    EXPECT_EQ(opt.group_count(), 3u);
    EXPECT_EQ(opt.parameter_group(matrix), 0u);
    EXPECT_EQ(opt.parameter_group(bias), 1u);
    EXPECT_EQ(opt.parameter_group(norm), 1u);
    EXPECT_EQ(opt.parameter_group(embedding), 2u);
    EXPECT_EQ(opt.group_weight_decay(1), 0.0f);
    EXPECT_EQ(opt.group_weight_decay(2), 0.25f);
    expect_throw<std::out_of_range>([&] { opt.group_weight_decay(3); },
                                    "AdamW::group_weight_decay: group index out of range");
    // Zero gradients: only the decay moves the weights.
    for (Tensor* t : {&matrix, &bias, &norm, &embedding}) set_grad(*t, std::vector<float>(t->numel(), 0.0f));
    opt.step();
    // Group 0: lr 0.1 times decay 0.5 gives a factor of 0.95. Zero gradients add nothing, so only
    // the shrink shows.
    EXPECT_TRUE(same_bits(values_of(matrix), {0.95f, 2.0f * 0.95f, 3.0f * 0.95f, 4.0f * 0.95f}));
    // Group 1 has decay 0, so these weights are unchanged.
    EXPECT_TRUE(same_bits(values_of(bias), {1.0f, 2.0f}));
    EXPECT_TRUE(same_bits(values_of(norm), {1.0f, 1.0f}));
    // Group 2's factor is built in double, as the optimiser does, so the float comparison can be
    // bit-exact.
    const float shrink = static_cast<float>(1.0 - static_cast<double>(0.1f) * 0.25);
    EXPECT_TRUE(same_bits(values_of(embedding), {shrink, shrink, shrink}));
}

TEST(AdamW, FailedGroupRegistrationChangesNothing) {
    Tensor a = make_param({1.0f}), b = make_param({2.0f});
    // This tensor does not require gradients, so it triggers the Optimizer-level rejection below.
    Tensor frozen = testsupport::make_tensor(Shape{1}, {0.0f});
    AdamW opt(0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
    opt.add_parameter(a);
    struct Row {
        std::vector<Tensor*> list;
        float decay;
        const char* message;
    };
    const Row invalid[] = {
        {{&b, nullptr}, 0.0f, "AdamW::add_parameter_group: null parameter"},
        {{&b, &a}, 0.0f, "AdamW::add_parameter_group: parameter is already registered"},
        {{&b}, -1.0f, "AdamW::add_parameter_group: weight_decay must be finite and non-negative"},
    };
    // Each invalid list also contains a valid new parameter b. The counts at 867 show that b was
    // not registered by any of these failures.
    for (const Row& row : invalid) {
        expect_throw<std::invalid_argument>([&] { opt.add_parameter_group(row.list, row.decay); }, row.message,
                                            row.message);
    }
    expect_throw<std::runtime_error>([&] { opt.add_parameter_group({&b, &frozen}, 0.0f); },
                                     "Optimizer: parameter must require gradients");
    expect_throw<std::invalid_argument>([&] { opt.add_parameters_decaying_matrices({&b, &a}); },
                                        "AdamW::add_parameters_decaying_matrices: parameter is already registered");
    EXPECT_EQ(opt.parameter_count(), 1u);
    EXPECT_EQ(opt.group_count(), 1u);
    expect_throw<std::invalid_argument>([&] { opt.parameter_group(b); },
                                        "AdamW::parameter_group: parameter is not registered");
}

TEST(AdamW, ThreadCountsGiveIdenticalBits) {
    // Large enough to be split between threads (the element grain is 16384).
    const std::size_t n = 70001;
    const auto w0 = testsupport::random_values(n, 61);
    const auto g = testsupport::random_values(n, 62);
    // Two steps are run so that the state stored after the first step also passes through the
    // threaded path.
    expect_same_bits_for_thread_counts([&] {
        Tensor p = make_param(w0);
        AdamW opt(0.01f, 0.9f, 0.95f, 1e-8f, 0.1f);
        opt.add_parameter(p);
        for (int step = 0; step < 2; ++step) {
            set_grad(p, g);
            opt.step();
        }
        return std::vector<std::vector<float>>{values_of(p)};
    });
}

TEST(AdamW, StateRoundTripContinuesIdentically) {
    Tensor a = make_param(Shape{2, 2}, {1, 2, 3, 4}), b = make_param({5, 6}), c = make_param({7});
    auto build = [&](AdamW& opt) {
        opt.add_parameters_decaying_matrices({&a, &b});
        opt.add_parameter(c);
    };
    AdamW first(0.05f, 0.9f, 0.99f, 1e-8f, 0.2f);
    build(first);
    set_grad(a, {1, -1, 0.5f, 0.25f});
    set_grad(b, {0.5f, 0.5f});
    // c's gradient is cleared, so the first step gives it no state and it is saved as a single
    // zero flag.
    c.zero_grad();  // c has no state yet
    first.step();
    // The expected size adds up as follows: a 48-byte header; a with a flag and two 4-float
    // vectors, 1 + 2 * 24 = 49 bytes; b with two 2-float vectors, 33 bytes; c's flag, 1 byte. That
    // is 131 in all.
    const std::string bytes = saved_state(first);
    // Header: five floats, one extra group with its decay, step count, parameter count.
    ASSERT_EQ(bytes.size(), 5 * 4 + 8 + 4 + 8 + 8 + (1 + 2 * (8 + 16)) + (1 + 2 * (8 + 8)) + 1);

    const auto wa = values_of(a), wb = values_of(b);
    first.step();
    const auto want_a = values_of(a), want_b = values_of(b);

    // load_state restores only optimiser state, so the weights are set back by hand to their
    // values after the first step.
    std::memcpy(a.data(), wa.data(), wa.size() * sizeof(float));
    std::memcpy(b.data(), wb.data(), wb.size() * sizeof(float));
    // The constructor's settings are deliberately different, so the checks below show they come
    // from the stream.
    AdamW second(1.0f, 0.5f, 0.5f, 1.0f, 0.0f);
    build(second);
    load_state(second, bytes);
    EXPECT_EQ(second.learning_rate(), 0.05f);
    EXPECT_EQ(second.weight_decay(), 0.2f);
    EXPECT_EQ(second.step_count(), 1u);
    second.step();
    EXPECT_TRUE(same_bits(values_of(a), want_a));
    EXPECT_TRUE(same_bits(values_of(b), want_b));

    // The loading optimiser must have the same groups and parameters.
    AdamW fewer_groups(0.05f, 0.9f, 0.99f, 1e-8f, 0.2f);
    // Registering everything in one group gives one group instead of two, so the loader rejects
    // the stream.
    fewer_groups.add_parameters({&a, &b, &c});
    expect_throw<std::runtime_error>([&] { load_state(fewer_groups, bytes); }, "AdamW checkpoint group count mismatch");
    AdamW fewer_params(0.05f, 0.9f, 0.99f, 1e-8f, 0.2f);
    // Two groups but only two parameters, against three in the stream.
    fewer_params.add_parameters_decaying_matrices({&a, &b});
    expect_throw<std::runtime_error>([&] { load_state(fewer_params, bytes); }, "AdamW checkpoint parameter count mismatch");
    // A negative group decay is refused before any setting is applied.
    std::string bad = bytes;
    const float negative = -1.0f;
    // Offset 28 is the extra group's decay, just after the five floats and the 8-byte group count.
    std::memcpy(&bad[5 * 4 + 8], &negative, sizeof(float));
    AdamW target(0.5f, 0.9f, 0.99f, 1e-8f, 0.2f);
    build(target);
    expect_throw<std::invalid_argument>([&] { load_state(target, bad); }, "AdamW: weight_decay must be finite and non-negative");
    // The learning rate is unchanged, which shows that nothing was applied before the rejection.
    EXPECT_EQ(target.learning_rate(), 0.5f);
    // A moment vector of the wrong length.
    std::string wrong = bytes;
    const std::uint64_t three = 3;
    // Offset 49 is the length of a's first moment vector, just after the 48-byte header and a's
    // presence flag; 3 does not match a's 4 elements.
    std::memcpy(&wrong[5 * 4 + 8 + 4 + 8 + 8 + 1], &three, sizeof(three));
    expect_throw<std::runtime_error>([&] { load_state(target, wrong); }, "AdamW optimizer state size mismatch");
}

TEST(AdamW, TruncationSweepFailsCleanlyWithTheFieldMessage) {
    Tensor a = make_param({1, 2}), b = make_param({3, 4, 5});
    AdamW opt(0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
    opt.add_parameter(a);
    opt.add_parameter_group({&b}, 0.5f);
    set_grad(a, {1, 1});
    set_grad(b, {1, 1, 1});
    opt.step();
    // The header here also holds one extra group, so it is again 48 bytes; the other arguments
    // describe the two parameters' sizes.
    expect_state_truncations_fail(opt, 5 * 4 + 8 + 4 + 8 + 8, 2, {2, 3});
}
