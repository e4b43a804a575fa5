// Opt-in threads: the partition helper, and every threaded kernel, a model's forward and
// backward and a few Adam steps giving the same bits for 1, 2, 3 and 4 threads as for
// one thread (which the other suites pin against plain loops).

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/dense.h"
#include "core/parallel.h"
#include "kernels/precision.h"
#include "nn/cross_entropy_loss.h"
#include "nn/embedding.h"
#include "nn/feed_forward.h"
#include "nn/layer_norm.h"
#include "nn/multi_head_attention.h"
#include "nn/generation.h"
#include "nn/language_model.h"
#include "ops/elementwise.h"
#include "optim/adam.h"
#include "optim/adamw.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Tests the opt-in thread pool and the bit-for-bit determinism of every threaded path. It checks
// the default of one thread and the refused counts, how parallel::for_ranges partitions a range,
// and how errors and nested calls behave. It then checks dense kernels, column sums and transpose,
// single layers, whole-model training with generation, Adam and AdamW steps, gradient accumulation
// and embedding scatter-adds. Each comparison builds a wanted result once, from a plain loop or
// from a run before any ThreadCount is set, then reruns under ThreadCount for each count in
// kCounts and compares with expect_bits_equal. A change in summation order across threads
// therefore shows up as a failure.
const std::size_t kCounts[] = {1, 2, 3, 4};

}  // namespace

TEST(Threads, DefaultIsOneAndBadCountsAreRefused) {
    EXPECT_EQ(num_threads(), 1u);
    // Zero and one past kMaxThreads must throw and must leave the current count unchanged.
    for (std::size_t bad : {std::size_t{0}, kMaxThreads + 1}) {
        expect_throw<std::invalid_argument>([&] { set_num_threads(bad); }, "set_num_threads: n must be between 1 and 256");
        EXPECT_EQ(num_threads(), 1u);
    }
    ThreadCount four(4);
    EXPECT_EQ(num_threads(), 4u);
}

TEST(Threads, RangesCoverEveryIndexOnceOnAlignedBoundaries) {
    struct Case {
        std::size_t count, grain, align, threads;
    };
    // Each case is {count, grain, align, threads}. {5, 10, 1, 4} has a grain larger than the
    // count, and {1000, 1, 64, 3} needs 64-aligned starts.
    const Case cases[] = {{1, 1, 1, 4}, {7, 1, 1, 3}, {100, 8, 8, 4}, {33, 16, 8, 4}, {5, 10, 1, 4}, {1000, 1, 64, 3}};
    for (const Case& c : cases) {
        ThreadCount threads(c.threads);
        // Counters are atomic because the ranges may run concurrently.
        std::vector<std::atomic<int>> seen(c.count);
        std::atomic<int> calls{0};
        std::vector<std::size_t> begins(c.count + 1, 0);
        // Each range must be non-empty and start on a multiple of align, and every index must be
        // visited exactly once.
        parallel::for_ranges(c.count, c.grain, c.align, [&](std::size_t b, std::size_t e) {
            ++calls;
            EXPECT_LT(b, e);
            EXPECT_EQ(b % c.align, 0u) << "range start " << b;
            for (std::size_t i = b; i < e; ++i) ++seen[i];
        });
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen[i].load(), 1) << "index " << i << " count " << c.count;
        // There are at most as many calls as threads and at least one.
        EXPECT_LE(static_cast<std::size_t>(calls.load()), c.threads);
        EXPECT_GE(calls.load(), 1);
    }
}

TEST(Threads, ExceptionsReachTheCallerAndNestedCallsRunInline) {
    ThreadCount threads(3);
    expect_throw<std::runtime_error>(
        [] {
            // Any range not starting at 0 throws, and the exception must reach the caller of
            // for_ranges.
            parallel::for_ranges(30, 1, 1, [](std::size_t b, std::size_t) {
                if (b != 0) throw std::runtime_error("range failed");
            });
        },
        "range failed");
    // The pool still works after a failure, and a range may itself ask for ranges.
    std::atomic<int> inner{0};
    // Each outer range asks for its own sub-ranges; an inner total of 30 shows that every index
    // was covered once through the nested calls.
    parallel::for_ranges(30, 1, 1, [&](std::size_t b, std::size_t e) {
        parallel::for_ranges(e - b, 1, 1, [&](std::size_t ib, std::size_t ie) { inner += static_cast<int>(ie - ib); });
    });
    EXPECT_EQ(inner.load(), 30);
}

TEST(Threads, DenseKernelsGiveTheSameBitsForEveryThreadCount) {
    struct Case {
        std::size_t m, k, n;
        bool transposed;
    };
    // Row counts that do not divide into the thread count or the 8-row tiles.
    const Case cases[] = {{133, 129, 77, false}, {257, 64, 33, true}, {1031, 16, 9, false}, {9, 4096, 40, false}};
    for (const Case& c : cases) {
        const auto a = random_values(c.m * c.k, 3);
        const auto b = random_values(c.k * c.n, 4);
        const auto bias = random_values(c.n, 5);
        // ars and acs are a's row and column strides. Transposed, element (i, p) of the m×k
        // operand is read at p·m + i from a k×m buffer.
        const std::size_t ars = c.transposed ? 1 : c.k;
        const std::size_t acs = c.transposed ? c.m : 1;
        std::vector<float> want32(c.m * c.n), want64(c.m * c.n), want_fast(c.m * c.n);
        // The wanted results are computed before any ThreadCount in this test.
        dense_f32(want32.data(), a.data(), ars, acs, b.data(), bias.data(), c.m, c.k, c.n);
        project_f64(want64.data(), a.data(), ars, acs, b.data(), bias.data(), c.m, c.k, c.n);
        dense_fast_f32(want_fast.data(), a.data(), ars, acs, b.data(), bias.data(), c.m, c.k, c.n);
        for (std::size_t t : kCounts) {
            ThreadCount threads(t);
            // The -7 fill makes an element a kernel skipped visible in the first comparison; later
            // kernels overwrite the same buffer.
            std::vector<float> got(c.m * c.n, -7.0f);
            const std::string label = "m=" + std::to_string(c.m) + " threads=" + std::to_string(t);
            dense_f32(got.data(), a.data(), ars, acs, b.data(), bias.data(), c.m, c.k, c.n);
            expect_bits_equal(got.data(), want32.data(), got.size(), label + " f32");
            project_f64(got.data(), a.data(), ars, acs, b.data(), bias.data(), c.m, c.k, c.n);
            expect_bits_equal(got.data(), want64.data(), got.size(), label + " f64");
            dense_fast_f32(got.data(), a.data(), ars, acs, b.data(), bias.data(), c.m, c.k, c.n);
            expect_bits_equal(got.data(), want_fast.data(), got.size(), label + " fast");
        }
    }
}

TEST(Threads, ColumnSumsAndTransposeGiveThePlainLoopsBitsForEveryThreadCount) {
    // Large enough to be split over columns; 77 columns do not divide into the ranges.
    const std::size_t m = 1031, n = 77;
    // Values up to ±1000 make the column sums sensitive to the order of additions.
    const auto a = random_values(m * n, 6, -1e3f, 1e3f);
    const auto start = random_values(n, 7);
    // The reference adds the rows into the starting values in increasing row order;
    // add_column_sums_f32 must add into got's existing contents in the same order.
    std::vector<float> want(start);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) want[j] = want[j] + a[i * n + j];
    for (std::size_t t : kCounts) {
        ThreadCount threads(t);
        std::vector<float> got(start);
        add_column_sums_f32(got.data(), a.data(), m, n);
        expect_bits_equal(got.data(), want.data(), n, "column sums threads=" + std::to_string(t));
        // The transpose, split over blocks of its rows.
        std::vector<float> at(m * n, -1.0f);
        transpose_f32(at.data(), a.data(), m, n);
        // at is n×m: element (i, j) of a moves to j·m + i.
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(at[j * m + i], a[i * n + j]) << "threads=" << t;
    }
}

namespace {

// Logits, loss, every parameter gradient and the parameters after three Adam steps,
// concatenated, for a model large enough that every threaded kernel splits its work.
std::vector<float> train_fingerprint(bool bias, BackwardMode mode) {
    // Token ids are drawn from 0..49 for a 4×40 batch.
    LanguageModel model(50, 40, 32, 4, 64, 2, bias);
    std::mt19937 gen(11);
    std::uniform_int_distribution<std::int64_t> id(0, 49);
    std::vector<std::int64_t> ids(4 * 40), targets(4 * 40);
    for (auto& v : ids) v = id(gen);
    for (auto& v : targets) v = id(gen);
    const Tensor input = testsupport::make_ids64(Shape{4, 40}, ids);
    const Tensor target = testsupport::make_ids64(Shape{4, 40}, targets);
    Adam adam(0.01f, 0.9f, 0.999f, 1e-8f, 0.01f);
    for (Tensor* p : model.parameters()) adam.add_parameter(*p);
    CrossEntropyLoss loss_fn(-100, true);
    std::vector<float> out;
    for (int step = 0; step < 3; ++step) {
        // Backward adds into gradients, so each step starts from zeroed gradients.
        for (Tensor* p : model.parameters()) p->zero_grad();
        const Tensor logits = model.forward(input);
        Tensor loss = loss_fn.forward(logits, target);
        loss.backward(mode);
        // Logits and gradients are recorded only at the first step; the loss is recorded every
        // step and the parameters after the third.
        if (step == 0) {
            out.insert(out.end(), logits.data_as<float>(), logits.data_as<float>() + logits.numel());
            for (Tensor* p : model.parameters()) {
                out.insert(out.end(), p->grad().data_as<float>(), p->grad().data_as<float>() + p->numel());
            }
        }
        out.push_back(loss.data_as<float>()[0]);
        adam.step();
    }
    for (Tensor* p : model.parameters()) out.insert(out.end(), p->data_as<float>(), p->data_as<float>() + p->numel());
    // Generation (through the caches) with a batch-1 prompt.
    GenerationConfig config;
    config.max_new_tokens = 20;
    config.temperature = 0.9f;
    // Generation runs through the model's caches; the token ids are stored as floats so they join
    // the same fingerprint.
    const Tensor generated = generate(model, testsupport::make_ids64(Shape{5}, {1, 2, 3, 4, 5}), config);
    for (std::size_t i = 0; i < generated.numel(); ++i) out.push_back(static_cast<float>(generated.data_as<std::int64_t>()[i]));
    return out;
}

}  // namespace

TEST(Threads, FastPrecisionTrainingGivesTheSameBitsForEveryThreadCount) {
    // exact is taken before the guard, so it uses the default precision.
    const std::vector<float> exact = train_fingerprint(true, BackwardMode::Accumulated);
    PrecisionGuard fast(Precision::Fast);
    const std::vector<float> want = train_fingerprint(true, BackwardMode::Accumulated);
    ASSERT_EQ(want.size(), exact.size());
    // The setting reaches the model's kernels: fast training is not the exact one.
    ASSERT_NE(std::memcmp(want.data(), exact.data(), want.size() * sizeof(float)), 0);
    for (std::size_t t : kCounts) {
        ThreadCount threads(t);
        const std::vector<float> got = train_fingerprint(true, BackwardMode::Accumulated);
        ASSERT_EQ(got.size(), want.size());
        expect_bits_equal(got.data(), want.data(), got.size(), "fast threads=" + std::to_string(t));
    }
}

TEST(Threads, ModelTrainingGivesTheSameBitsForEveryThreadCount) {
    // Both backward modes and both bias settings are checked, each against its own single-run
    // fingerprint.
    for (BackwardMode mode : {BackwardMode::DepthFirst, BackwardMode::Accumulated}) {
        for (bool bias : {true, false}) {
            const std::vector<float> want = train_fingerprint(bias, mode);
            for (std::size_t t : kCounts) {
                ThreadCount threads(t);
                const std::vector<float> got = train_fingerprint(bias, mode);
                ASSERT_EQ(got.size(), want.size());
                expect_bits_equal(got.data(), want.data(), got.size(),
                                  std::string(bias ? "bias" : "no bias") + " threads=" + std::to_string(t) +
                                      (mode == BackwardMode::Accumulated ? " accumulated" : " depth-first"));
            }
        }
    }
}

namespace {

// Appends a Float32 tensor's elements to out.
void append(std::vector<float>& out, const Tensor& t) {
    out.insert(out.end(), t.data_as<float>(), t.data_as<float>() + t.numel());
}

// Output, input gradient and parameter gradients of one layer at sizes where its rows or
// elements are split across threads.
std::vector<float> layer_fingerprint(const std::string& layer) {
    std::vector<float> out;
    // 2000×40 rows split across threads, with weight and bias replaced by seeded values.
    if (layer == "LayerNorm") {
        LayerNorm norm(40, 1e-5f);
        testsupport::fill(norm.weight(), random_values(40, 21, 0.5f, 1.5f));
        testsupport::fill(norm.bias(), random_values(40, 22));
        Tensor x = testsupport::random_tensor(Shape{2000, 40}, 23, -3.0f, 3.0f);
        x.requires_grad_(true);
        Tensor y = norm.forward(x);
        y.backward(testsupport::random_tensor(Shape{2000, 40}, 24), BackwardMode::Accumulated);
        append(out, y);
        append(out, x.grad());
        append(out, norm.weight().grad());
        append(out, norm.bias().grad());
    } else if (layer == "FeedForward") {
        FeedForward ff(24, 64, true);
        Tensor x = testsupport::random_tensor(Shape{300, 24}, 25, -3.0f, 3.0f);
        x.requires_grad_(true);
        Tensor y = ff.forward(x);
        y.backward(testsupport::random_tensor(Shape{300, 24}, 26), BackwardMode::Accumulated);
        append(out, y);
        append(out, x.grad());
        append(out, ff.input_weight().grad());
        append(out, ff.output_weight().grad());
    } else if (layer == "MultiHeadAttention" || layer == "WideMultiHeadAttention") {
        // 1500 rows of width 32: the gathering of the input gradient's rows is split too;
        // at width 128 the transposed projection weights the backward pass uses.
        const bool wide = layer == "WideMultiHeadAttention";
        // Narrow: 5×300×32 (1500 rows). Wide: 2×9×128.
        const std::size_t E = wide ? 128 : 32;
        const Shape shape = wide ? Shape{2, 9, E} : Shape{5, 300, E};
        MultiHeadAttention attention(E, 4, true, true);
        Tensor x = testsupport::random_tensor(shape, 28, -2.0f, 2.0f);
        x.requires_grad_(true);
        Tensor y = attention.forward(x);
        y.backward(testsupport::random_tensor(shape, 29), BackwardMode::Accumulated);
        append(out, y);
        append(out, x.grad());
        for (const Tensor* p : {&attention.q_weight(), &attention.k_weight(), &attention.v_weight(),
                                &attention.out_weight(), &attention.q_bias(), &attention.out_bias()}) {
            append(out, p->grad());
        }
    } else {
        // Any name not matched above runs the cross-entropy case.
        Tensor logits = testsupport::random_tensor(Shape{1000, 37}, 27, -6.0f, 6.0f);
        logits.requires_grad_(true);
        std::vector<std::int64_t> targets(1000);
        // Entries where i % 7 == 3 get -100, the value also passed to the loss constructor; the
        // others take the class i % 37.
        for (std::size_t i = 0; i < targets.size(); ++i) targets[i] = i % 7 == 3 ? -100 : static_cast<std::int64_t>(i % 37);
        Tensor loss = CrossEntropyLoss(-100, true).forward(logits, testsupport::make_ids64(Shape{1000}, targets));
        loss.backward(BackwardMode::Accumulated);
        append(out, loss);
        append(out, logits.grad());
    }
    return out;
}

}  // namespace

TEST(Threads, LayersGiveTheSameBitsForEveryThreadCount) {
    // Each name is copied into a std::string so it can be compared and concatenated.
    for (const std::string layer :
         {"LayerNorm", "FeedForward", "MultiHeadAttention", "WideMultiHeadAttention", "CrossEntropyLoss"}) {
        const std::vector<float> want = layer_fingerprint(layer);
        for (std::size_t t : kCounts) {
            ThreadCount threads(t);
            const std::vector<float> got = layer_fingerprint(layer);
            ASSERT_EQ(got.size(), want.size());
            expect_bits_equal(got.data(), want.data(), got.size(), layer + " threads=" + std::to_string(t));
        }
    }
}

namespace {

// Parameters of awkward sizes, many below a thread's share: the optimiser lays them end
// to end and splits them as one range, so ranges start and end inside parameters.
const std::size_t kParameterSizes[] = {1, 7, 13, 33, 132, 5000, 20000, 9, 40001, 3};

// Each parameter gets its own seed, 31 + i, and requires gradients so the optimisers accept it.
std::vector<Tensor> adam_parameters() {
    std::vector<Tensor> params;
    for (std::size_t i = 0; i < std::size(kParameterSizes); ++i) {
        params.push_back(testsupport::random_tensor(Shape{kParameterSizes[i]}, 31 + static_cast<std::uint32_t>(i)));
        params.back().requires_grad_(true);
    }
    return params;
}

// Seed 100·step + i, for example 203 for step 2 and parameter 3. With fewer than 100 parameters,
// no two step and parameter pairs share a seed.
Tensor adam_gradient(std::size_t i, std::uint32_t step) {
    return testsupport::random_tensor(Shape{kParameterSizes[i]}, 100 * step + static_cast<std::uint32_t>(i));
}

// Three steps of `optimizer` (Adam, or AdamW with a decaying group and one without) over
// the parameters; the last parameter has no gradient at the second step.
std::vector<float> adam_run(bool decoupled) {
    // AdamW uses beta2 = 0.95 and Adam 0.999; the reference picks the same value by mode.
    std::vector<Tensor> params = adam_parameters();
    Adam adam(0.01f, 0.9f, 0.999f, 1e-8f, 0.1f);
    AdamW adamw(0.01f, 0.9f, 0.95f, 1e-8f, 0.1f);
    if (decoupled) {
        // AdamW gets even-indexed parameters in its default group and odd-indexed ones in a group
        // with zero decay.
        for (std::size_t i = 0; i < params.size(); i += 2) adamw.add_parameter(params[i]);
        std::vector<Tensor*> rest;
        for (std::size_t i = 1; i < params.size(); i += 2) rest.push_back(&params[i]);
        adamw.add_parameter_group(rest, 0.0f);
    } else {
        for (Tensor& p : params) adam.add_parameter(p);
    }
    // Both modes drive the same loop through the Optimizer base.
    Optimizer& optimizer = decoupled ? static_cast<Optimizer&>(adamw) : adam;
    for (std::uint32_t step = 0; step < 3; ++step) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            // Dropping the gradient tensor means each step sees only that step's gradient. The
            // last parameter then has none at step 1 and must be left untouched.
            params[i].grad_state()->grad.reset();
            if (!(step == 1 && i + 1 == params.size())) params[i].accumulate_grad(adam_gradient(i, step));
        }
        optimizer.step();
    }
    std::vector<float> out;
    for (const Tensor& p : params) append(out, p);
    return out;
}

// The same steps one parameter at a time through the generic element loop.
std::vector<float> adam_reference(bool decoupled) {
    std::vector<Tensor> params = adam_parameters();
    // First and second moments per parameter, starting at zero, advanced only when that parameter
    // is updated.
    std::vector<std::vector<float>> m(params.size()), v(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        m[i].assign(params[i].numel(), 0.0f);
        v[i].assign(params[i].numel(), 0.0f);
    }
    for (std::uint32_t step = 0; step < 3; ++step) {
        // Steps are numbered from 1 here; the step number is the same for every parameter,
        // including the one skipped at step 1.
        AdamScalars s = AdamScalars::for_step(step + 1, 0.9f, decoupled ? 0.95f : 0.999f, 0.01f, 1e-8f);
        for (std::size_t i = 0; i < params.size(); ++i) {
            // Mirrors the missing gradient in adam_run: no update and no moment change.
            if (step == 1 && i + 1 == params.size()) continue;
            const float decay = i % 2 == 0 ? 0.1f : 0.0f;
            if (decoupled) {
                // Even indices decay: shrink = 1 − 0.01·0.1 = 0.999, formed in double then
                // rounded. Odd indices have decay 0, so shrinks is false.
                s.shrinks = decay != 0.0f;
                s.shrink = static_cast<float>(1.0 - 0.01 * static_cast<double>(decay));
            } else {
                // Plain Adam applies weight decay 0.1 to every parameter, the value given to its
                // constructor.
                s.weight_decay = 0.1f;
            }
            const Tensor g = adam_gradient(i, step);
            // The generic element loop, one parameter at a time, is the reference the threaded
            // split over concatenated parameters must match.
            adam_update(kernels::Isa::Generic, params[i].data_as<float>(), m[i].data(), v[i].data(),
                        g.data_as<float>(), params[i].numel(), s);
        }
    }
    std::vector<float> out;
    for (const Tensor& p : params) append(out, p);
    return out;
}

}  // namespace

TEST(Threads, AdamStepsGiveThePerParameterLoopsBitsForEveryThreadCount) {
    for (bool decoupled : {false, true}) {
        const std::vector<float> want = adam_reference(decoupled);
        for (std::size_t t : kCounts) {
            ThreadCount threads(t);
            const std::vector<float> got = adam_run(decoupled);
            ASSERT_EQ(got.size(), want.size());
            expect_bits_equal(got.data(), want.data(), got.size(),
                              std::string(decoupled ? "AdamW" : "Adam") + " threads=" + std::to_string(t));
        }
    }
}

TEST(Threads, GradientSumsGiveTheSameBitsForEveryThreadCount) {
    // At sizes split across threads: the element-wise operations themselves; the sums of
    // a (reached three times: two pending contributions summed into a buffer of the
    // pass's own, then a third added) and of x (twice, added into its gradient).
    auto run = [](BackwardMode mode) {
        // 400×101 = 40400 elements, enough to be split across threads.
        Tensor x = testsupport::random_tensor(Shape{400, 101}, 51, -2.0f, 2.0f);
        x.requires_grad_(true);
        // a = x², b = a + a and c = b + a, so a is reached three times and x twice, through the
        // two operands of mul.
        const Tensor a = mul(x, x);
        const Tensor b = add(a, a);
        Tensor c = add(b, a);
        // Each mode is compared with its own single-run result.
        c.backward(testsupport::random_tensor(Shape{400, 101}, 52), mode);
        std::vector<float> out;
        append(out, c);
        append(out, x.grad());
        return out;
    };
    for (BackwardMode mode : {BackwardMode::DepthFirst, BackwardMode::Accumulated}) {
        const std::vector<float> want = run(mode);
        for (std::size_t t : kCounts) {
            ThreadCount threads(t);
            const std::vector<float> got = run(mode);
            expect_bits_equal(got.data(), want.data(), got.size(), "threads=" + std::to_string(t));
        }
    }
}

TEST(Threads, EmbeddingGradientGivesThePlainScatterAddsBitsForEveryThreadCount) {
    // 3000 ids drawn from 40 of the 300 rows, so rows receive many terms; 70 columns leave
    // a column block that is not a multiple of the alignment.
    const std::size_t vocab = 300, dim = 70, count = 3000;
    std::mt19937 gen(61);
    std::uniform_int_distribution<std::int64_t> id(0, 39);
    std::vector<std::int64_t> ids(count);
    // Ids are multiples of 7 from 0 to 273, so 40 of the 300 rows receive all the terms.
    for (auto& v : ids) v = id(gen) * 7;
    const Tensor upstream = testsupport::random_tensor(Shape{3, count / 3, dim}, 62);
    std::vector<float> want(vocab * dim, 0.0f);
    // The reference adds in id order i for each element, the order the threaded scatter-add must
    // reproduce bit for bit.
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < dim; ++j) {
            want[ids[i] * dim + j] += upstream.data_as<float>()[i * dim + j];
        }
    }
    for (std::size_t t : kCounts) {
        ThreadCount threads(t);
        Embedding embedding(vocab, dim);
        // The ids form a 3×1000 batch whose row-major order matches the flat i·dim + j indexing of
        // upstream.
        Tensor y = embedding.forward(testsupport::make_ids64(Shape{3, count / 3}, ids));
        y.backward(upstream, BackwardMode::Accumulated);
        ASSERT_EQ(embedding.weight().grad().numel(), want.size());
        expect_bits_equal(embedding.weight().grad().data_as<float>(), want.data(), want.size(),
                          "threads=" + std::to_string(t));
    }
}

TEST(Threads, ZeroGradClearsEveryGradientForEveryThreadCount) {
    for (std::size_t t : kCounts) {
        ThreadCount threads(t);
        std::vector<Tensor> params = adam_parameters();
        // Zero weight decay; this test uses the optimiser only for zero_grad.
        Adam adam(0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
        for (Tensor& p : params) adam.add_parameter(p);
        std::vector<float> weights;
        for (const Tensor& p : params) append(weights, p);
        // The second parameter has no gradient, and keeps none.
        for (std::size_t i = 0; i < params.size(); ++i) {
            // Seed 7 keeps these gradients distinct from the training steps' seeds.
            if (i != 1) params[i].accumulate_grad(adam_gradient(i, 7));
        }
        adam.zero_grad();
        std::vector<float> after;
        for (std::size_t i = 0; i < params.size(); ++i) {
            append(after, params[i]);
            if (i == 1) {
                EXPECT_FALSE(params[i].has_grad());
                continue;
            }
            const float* g = params[i].grad().data_as<float>();
            for (std::size_t k = 0; k < params[i].numel(); ++k) {
                ASSERT_EQ(g[k], 0.0f) << "threads=" << t << " parameter " << i << " element " << k;
                // Zeroed gradients must be +0, not -0.
                ASSERT_FALSE(std::signbit(g[k]));
            }
        }
        // zero_grad must not touch the parameter values.
        expect_bits_equal(after.data(), weights.data(), weights.size(), "weights, threads=" + std::to_string(t));
    }
}

TEST(Threads, FeedForwardBackwardSeesAChangeInAnyRangeOfItsInput) {
    // 1100 rows of width 64: the input kept at the forward is copied and compared in
    // ranges split across threads; a change after the forward, in the last range, must
    // make the backward recompute, as a forward of the changed input would.
    const Shape shape{1100, 64};
    const Tensor upstream = testsupport::random_tensor(shape, 72);
    // The flag chooses whether the input changes before or after the forward. The want run changes
    // it before, so its gradients are those of the changed input.
    auto run = [&](bool change_after_forward) {
        FeedForward ff(64, 32, true);
        Tensor x = testsupport::random_tensor(shape, 71, -2.0f, 2.0f);
        x.requires_grad_(true);
        // Element numel − 5 = 70395 lies in the last row (row 1099), so the change falls in the
        // last range.
        if (!change_after_forward) x.data_as<float>()[shape.numel() - 5] += 1.5f;
        Tensor y = ff.forward(x);
        if (change_after_forward) x.data_as<float>()[shape.numel() - 5] += 1.5f;
        y.backward(upstream, BackwardMode::Accumulated);
        std::vector<float> out;
        append(out, x.grad());
        append(out, ff.input_weight().grad());
        append(out, ff.input_bias().grad());
        return out;
    };
    const std::vector<float> want = run(false);
    for (std::size_t t : kCounts) {
        ThreadCount threads(t);
        // Changing x after the forward must give the same gradients as the want run, so the
        // backward has to notice the changed input at every thread count.
        const std::vector<float> got = run(true);
        ASSERT_EQ(got.size(), want.size());
        expect_bits_equal(got.data(), want.data(), got.size(), "threads=" + std::to_string(t));
    }
}
