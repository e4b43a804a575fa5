/*
 * Checks kavri::generate and GenerationSession against oracles written out here: greedy_oracle
 * reruns a full forward per step, full_forward_generation adds the seeded temperature draw and
 * hands top-k or top-p to sample_next_token, and sliding_oracle repeats one-token generation over
 * a window that is cut whenever it fills. Small LanguageModel instances either get every parameter
 * redrawn by randomise or a constant head from fix_logits, so each expected id follows from the
 * code alone. The sampling oracles draw from std::mt19937 seeded by config.seed after skipping
 * config.discard outputs, so matching ids also require the engine to consume generator outputs in
 * the same order. Sessions are further checked for validation, stopping, error handling and
 * parallel use on one model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nn/generation.h"
#include "nn/generation_session.h"
#include "nn/language_model.h"
#include "nn/sampling.h"
#include "test_support.h"

using kavri::DType;
using kavri::GenerationConfig;
using kavri::LanguageModel;
using kavri::Shape;
using kavri::Tensor;

namespace {

using namespace testsupport;

// Reads a 1-D Int64 tensor into a vector, and records any other dtype or rank as a test failure.
std::vector<std::int64_t> values(const Tensor& t) {
    EXPECT_EQ(t.dtype(), DType::Int64);
    EXPECT_EQ(t.ndim(), 1u);
    const std::int64_t* p = t.data_as<std::int64_t>();
    return std::vector<std::int64_t>(p, p + t.numel());
}

// Greedy oracle: argmax (first on ties) of the last row of a fresh full forward.
std::vector<std::int64_t> greedy_oracle(const LanguageModel& model, std::vector<std::int64_t> seq, std::size_t steps) {
    const std::size_t V = model.vocab_size();
    // Stops after steps tokens or once the sequence fills max_seq_len, so a prompt already at the
    // limit comes back unchanged.
    for (std::size_t s = 0; s < steps && seq.size() < model.max_seq_len(); ++s) {
        const Tensor logits = model.forward(make_ids64(Shape{seq.size()}, seq));
        // Logits are laid out row by position, so the last position's row starts at (len - 1) * V.
        const float* row = logits.data_as<float>() + (seq.size() - 1) * V;
        std::size_t best = 0;
        for (std::size_t j = 0; j < V; ++j) {
            // Strict > keeps the first maximum on ties.
            if (row[j] > row[best]) best = j;
        }
        seq.push_back(static_cast<std::int64_t>(best));
    }
    return seq;
}

// A head that ignores its input: every step sees logits equal to `bias`.
void fix_logits(LanguageModel& model, const std::vector<float>& bias) {
    Tensor& w = model.lm_head().weight();
    // With a zero weight the head's output is its bias alone, whatever the hidden state.
    std::memset(w.data(), 0, w.nbytes());
    std::memcpy(model.lm_head().bias().data(), bias.data(), bias.size() * sizeof(float));
}

}  // namespace

// Several bad prompts fail more than one check, so the expected message fixes the order: a Float32
// 3-D prompt reports its rank, an empty batch-of-two prompt reports emptiness, and the temperature
// is rejected even with a prompt that is too long.
TEST(GenerationTest, DefaultsAndValidationOrder) {
    const GenerationConfig defaults;
    EXPECT_EQ(defaults.max_new_tokens, 32u);
    EXPECT_EQ(defaults.temperature, 0.0f);
    EXPECT_EQ(defaults.eos_token_id, -1);
    EXPECT_TRUE(defaults.stop_on_eos);

    // Constructor arguments follow the Case order used later (vocab, context, embed, heads,
    // hidden, layers, bias), so the context is 6 and a 7-token prompt is one too many.
    LanguageModel model(20, 6, 8, 2, 16, 1, true);
    GenerationConfig config;
    expect_throw<std::runtime_error>([&] { kavri::generate(model, Tensor::zeros(Shape{1, 1, 2}, DType::Float32), config); },
                                     "generate: prompt must be 1D or 2D");
    expect_throw<std::runtime_error>([&] { kavri::generate(model, Tensor::zeros(Shape{3}, DType::Float32), config); },
                                     "generate: prompt must use Int32 or Int64");
    expect_throw<std::runtime_error>([&] { kavri::generate(model, Tensor::zeros(Shape{2, 0}, DType::Int64), config); },
                                     "generate: prompt cannot be empty");
    expect_throw<std::runtime_error>([&] { kavri::generate(model, Tensor::zeros(Shape{2, 3}, DType::Int64), config); },
                                     "generate: batch size must be one");
    expect_throw<std::out_of_range>([&] { kavri::generate(model, Tensor::zeros(Shape{7}, DType::Int64), config); },
                                    "generate: prompt exceeds max_seq_len");
    for (float t : {-0.5f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        config.temperature = t;
        expect_throw<std::invalid_argument>(
            [&] { kavri::generate(model, Tensor::zeros(Shape{7}, DType::Int64), config); },
            "generate: invalid temperature");
    }
}

TEST(GenerationTest, GreedyFollowsTheFullForwardAndStopsAtTheLengthLimit) {
    LanguageModel model(30, 12, 16, 4, 32, 2, true);
    const std::vector<std::int64_t> prompt = {4, 9, 1};
    GenerationConfig config;
    config.max_new_tokens = 5;
    const std::vector<std::int64_t> got = values(kavri::generate(model, make_ids64(Shape{3}, prompt), config));
    EXPECT_EQ(got, greedy_oracle(model, prompt, 5));

    // Context 12 with a 3-token prompt leaves room for 9 new tokens, so 100 is cut to a 12-long
    // result; the 2-D batch-of-one prompt is accepted too.
    config.max_new_tokens = 100;  // the model's length limit stops it
    const std::vector<std::int64_t> longest = values(kavri::generate(model, make_ids64(Shape{1, 3}, prompt), config));
    EXPECT_EQ(longest.size(), 12u);
    EXPECT_EQ(longest, greedy_oracle(model, prompt, 100));

    const std::vector<std::int64_t> near_full = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Ten tokens leave room for two new ones; a 12-token prompt has no room and is returned as
    // given.
    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{10}, near_full), config)).size(), 12u);
    std::vector<std::int64_t> full = near_full;
    full.push_back(11);
    full.push_back(12);
    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{12}, full), config)), full);
}

TEST(GenerationTest, NoNewTokensGivesThePromptAsInt64) {
    LanguageModel model(30, 12, 16, 4, 32, 1, false);
    Tensor prompt = Tensor::zeros(Shape{1, 3}, DType::Int32);
    // -0 is plain 0 for an integer; the Int32 ids come back widened to Int64 and flattened to
    // shape {3}.
    const std::int32_t p[] = {7, -0, 29};
    std::memcpy(prompt.data(), p, sizeof(p));
    GenerationConfig config;
    config.max_new_tokens = 0;
    const Tensor out = kavri::generate(model, prompt, config);
    EXPECT_EQ(out.shape(), (Shape{3}));
    EXPECT_EQ(values(out), (std::vector<std::int64_t>{7, 0, 29}));
}

TEST(GenerationTest, EndOfSequenceStopsOnlyWhenAsked) {
    LanguageModel model(30, 12, 16, 4, 32, 2, true);
    const std::vector<std::int64_t> prompt = {4, 9, 1};
    const std::vector<std::int64_t> greedy = greedy_oracle(model, prompt, 4);
    GenerationConfig config;
    config.max_new_tokens = 4;
    // The eos id is the first generated token, so with stopping on, the result is the prompt plus
    // that one token.
    config.eos_token_id = greedy[3];
    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{3}, prompt), config)),
              std::vector<std::int64_t>(greedy.begin(), greedy.begin() + 4));
    config.stop_on_eos = false;
    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{3}, prompt), config)), greedy);
    config.stop_on_eos = true;
    // A negative eos id turns stopping off even with stop_on_eos set.
    config.eos_token_id = -1;
    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{3}, prompt), config)), greedy);
}

TEST(GenerationTest, GreedyTiesPickTheSmallestId) {
    LanguageModel model(5, 8, 8, 2, 16, 1, true);
    // Ids 1 and 2 tie at 3, the smaller wins, and the constant head repeats that choice on each
    // step.
    fix_logits(model, {1.0f, 3.0f, 3.0f, 2.0f, -1.0f});
    GenerationConfig config;
    config.max_new_tokens = 2;
    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{1}, {0}), config)), (std::vector<std::int64_t>{0, 1, 1}));
}

TEST(GenerationTest, SamplingIsSeededAndFollowsTheCumulativeWeights) {
    // Logits fixed to [0, 0, ln 2]: weights e^(x/T - m) are known, so the choice of each
    // step follows from the generator's outputs alone.
    LanguageModel model(3, 16, 8, 2, 16, 1, true);
    const float T = 0.8f;
    // Divided by T = 0.8 the logits become 0, 0 and about 0.866; after subtracting that maximum
    // the weights are about 0.42, 0.42 and 1, so z is about 1.84.
    const std::vector<float> logits = {0.0f, 0.0f, 0.6931472f};
    fix_logits(model, logits);
    GenerationConfig config;
    config.temperature = T;
    config.max_new_tokens = 12;
    const std::vector<std::int64_t> a = values(kavri::generate(model, make_ids64(Shape{1}, {1}), config));
    EXPECT_EQ(a, values(kavri::generate(model, make_ids64(Shape{1}, {1}), config)));

    // The config's seed is left at its default, so this expectation holds only if the default seed
    // is this value.
    std::mt19937 gen(1262573138u);
    float m = -std::numeric_limits<float>::infinity();
    for (float x : logits) m = std::max(m, x / T);
    std::vector<float> w;
    double z = 0.0;
    for (float x : logits) {
        const double e = std::exp(static_cast<double>(x / T - m));
        w.push_back(static_cast<float>(e));
        z += e;
    }
    std::vector<std::int64_t> expected = {1};
    for (int step = 0; step < 12; ++step) {
        // u scales the generator's 32-bit output into [0, 1), and is clamped below 1 if float
        // rounding reaches it.
        float u = static_cast<float>(gen()) * 0x1p-32f;
        if (u >= 1.0f) u = std::nextafter(1.0f, 0.0f);
        const float target = static_cast<float>(z) * u + 0.0f;
        float running = 0.0f;
        // Pick starts at the last id for when rounding leaves the running sum just short of
        // target; u = 0.3 gives a target of about 0.55, first passed by the cumulative weight
        // 0.84, so id 1.
        std::int64_t pick = 2;
        for (std::int64_t j = 0; j < 3; ++j) {
            running += w[j];
            if (running >= target) {
                pick = j;
                break;
            }
        }
        expected.push_back(pick);
    }
    EXPECT_EQ(a, expected);
    // Not degenerate: the sample visits more than one id.
    EXPECT_NE(std::count(a.begin() + 1, a.end(), a[1]), 12);
}

TEST(GenerationTest, SamplingFallsBackToGreedyWhenTheWeightsAreNotFinite) {
    LanguageModel model(4, 8, 8, 2, 16, 1, true);
    // A NaN logit leaves the weights non-finite, so the expected output is greedy: the argmax
    // comparisons never pick NaN and return id 2, the largest, on every step.
    fix_logits(model, {0.0f, std::numeric_limits<float>::quiet_NaN(), 5.0f, 1.0f});
    GenerationConfig config;
    config.temperature = 0.8f;
    config.max_new_tokens = 3;
    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{1}, {0}), config)), (std::vector<std::int64_t>{0, 2, 2, 2}));
}

namespace {

// The definition of generation, one full forward over all tokens per step: the oracle
// for the cached path of generate(). Greedy for temperature 0, else the seeded
// cumulative-weight draw.
std::vector<std::int64_t> full_forward_generation(const LanguageModel& model, std::vector<std::int64_t> seq,
                                                  const GenerationConfig& config) {
    // The generator skips config.discard outputs first, so a later call can continue where an
    // earlier one stopped drawing.
    std::mt19937 gen(static_cast<std::uint32_t>(config.seed));
    gen.discard(static_cast<unsigned long long>(config.discard));
    kavri::SamplingScratch scratch;
    const std::size_t V = model.vocab_size();
    for (std::size_t s = 0; s < config.max_new_tokens && seq.size() < model.max_seq_len(); ++s) {
        const Tensor logits = model.forward(make_ids64(Shape{seq.size()}, seq));
        const float* row = logits.data_as<float>() + (seq.size() - 1) * V;
        // Any candidate filter hands the whole choice to the engine's sample_next_token, so only
        // the unfiltered paths are spelled out here.
        if (config.top_k != 0 || config.top_p < 1.0f) {
            // The candidate filters: the engine's own sampling step over the full forward's row.
            seq.push_back(static_cast<std::int64_t>(kavri::sample_next_token(row, V, config, gen, scratch)));
            if (config.stop_on_eos && config.eos_token_id >= 0 && seq.back() == config.eos_token_id) break;
            continue;
        }
        // The greedy choice, which is also kept as the fallback when the sampling weights are
        // unusable.
        std::size_t best = 0;
        for (std::size_t j = 0; j < V; ++j) {
            if (row[j] > row[best]) best = j;
        }
        std::size_t next = best;
        if (config.temperature > 0.0f) {
            const float t = config.temperature;
            float m = -std::numeric_limits<float>::infinity();
            // Subtracting the largest scaled logit makes the biggest weight exactly 1 and keeps
            // exp from overflowing.
            for (std::size_t j = 0; j < V; ++j) m = std::max(m, row[j] / t);
            std::vector<float> w(V);
            double z = 0.0;
            for (std::size_t j = 0; j < V; ++j) {
                const double e = std::exp(static_cast<double>(row[j] / t - m));
                w[j] = static_cast<float>(e);
                z += e;
            }
            // A zero or non-finite total leaves next at the greedy choice and draws nothing from
            // the generator.
            if (std::isfinite(z) && z > 0.0) {
                float u = static_cast<float>(gen()) * 0x1p-32f;
                // 0.99999994f is the largest float below 1.
                if (u >= 1.0f) u = 0.99999994f;
                const float target = static_cast<float>(z) * u;
                float running = 0.0f;
                // The last id is the default for when the float running sum falls short of target
                // through rounding.
                next = V - 1;
                for (std::size_t j = 0; j < V; ++j) {
                    running += w[j];
                    if (running >= target) {
                        next = j;
                        break;
                    }
                }
            }
        }
        seq.push_back(static_cast<std::int64_t>(next));
        // The eos id is appended before stopping, and stopping needs a non-negative id.
        if (config.stop_on_eos && config.eos_token_id >= 0 && seq.back() == config.eos_token_id) break;
    }
    return seq;
}

// Every parameter redrawn from a seeded uniform: biases non-zero, logits spread wide
// enough that sampling visits many ids.
void randomise(LanguageModel& model, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-0.6f, 0.6f);
    // Every parameter, weights and biases alike, is drawn from U(-0.6, 0.6).
    for (Tensor* p : model.parameters()) {
        float* d = p->data_as<float>();
        for (std::size_t i = 0; i < p->numel(); ++i) d[i] = dist(gen);
    }
}

}  // namespace

// Generation runs through the key/value caches; the ids must be those of the full
// forward per step at every prompt length, for greedy and sampled choices, up to the
// context and when an end-of-sequence id stops it.
TEST(GenerationTest, CachedGenerationEqualsFullForwardGeneration) {
    struct Case {
        std::size_t vocab, context, embed, heads, hidden, layers;
        bool bias;
    };
    // The cases mix vocabularies, contexts, head counts, layer counts and bias on or off.
    const Case cases[] = {{23, 12, 8, 2, 16, 2, true}, {17, 9, 12, 3, 20, 1, false}, {41, 16, 16, 4, 24, 3, true},
                          {5, 7, 4, 1, 8, 2, false}};
    struct Sampling {
        float temperature;
        std::int64_t top_k;
        float top_p;
        std::int64_t seed;
    };
    // Greedy, three temperatures with no filter, top-k 4, and top-p 0.6.
    const Sampling samplings[] = {{0.0f, 0, 1.0f, 1262573138}, {0.7f, 0, 1.0f, 1262573138}, {1.0f, 0, 1.0f, 5},
                                  {2.5f, 0, 1.0f, 1262573138},  {1.3f, 4, 1.0f, 9},          {0.9f, 0, 0.6f, 77}};
    std::uint32_t seed = 7;
    for (const Case& c : cases) {
        LanguageModel model(c.vocab, c.context, c.embed, c.heads, c.hidden, c.layers, c.bias);
        // seed advances on each use, so each case gets its own model and its own prompt stream.
        randomise(model, seed++);
        std::mt19937 prompt_gen(seed++);
        for (std::size_t len = 1; len <= c.context; ++len) {
            std::vector<std::int64_t> prompt(len);
            for (auto& id : prompt) id = static_cast<std::int64_t>(prompt_gen() % c.vocab);
            for (const Sampling& sm : samplings) {
                SCOPED_TRACE("vocab " + std::to_string(c.vocab) + " prompt length " + std::to_string(len) +
                             " temperature " + std::to_string(sm.temperature) + " top_k " + std::to_string(sm.top_k) +
                             " top_p " + std::to_string(sm.top_p));
                GenerationConfig config;
                config.temperature = sm.temperature;
                config.top_k = sm.top_k;
                config.top_p = sm.top_p;
                config.seed = sm.seed;
                // A prompt of len tokens leaves context - len slots, always fewer than context, so
                // this many new tokens always fill them.
                config.max_new_tokens = c.context;  // always reaches the context
                const std::vector<std::int64_t> expected = full_forward_generation(model, prompt, config);
                ASSERT_EQ(expected.size(), c.context);
                const Tensor ids = make_ids64(Shape{len}, prompt);
                EXPECT_EQ(values(kavri::generate(model, ids, config)), expected);
                // At least two generated ids are needed: with context 12, a prompt of 11 yields
                // only one and is skipped.
                if (expected.size() < len + 2) continue;
                // Stop at the second generated id (or earlier where it already occurred).
                config.eos_token_id = expected[len + 1];
                const std::vector<std::int64_t> stopped = full_forward_generation(model, prompt, config);
                // If the second generated id equals the first, stopping happens one token earlier,
                // hence at most len + 2.
                ASSERT_LE(stopped.size(), len + 2);
                EXPECT_EQ(stopped.back(), config.eos_token_id);
                EXPECT_EQ(values(kavri::generate(model, ids, config)), stopped);
            }
        }
    }
}

namespace {

// The command line's continuation, one generate() call per token: the window is the
// prompt (its last context - 1 tokens when longer), and whenever it is full it is cut to
// its last max(1, context / 2) tokens; each call skips the values earlier calls drew.
std::vector<std::int64_t> sliding_oracle(const LanguageModel& model, std::vector<std::int64_t> window,
                                         const GenerationConfig& config) {
    const std::size_t W = model.max_seq_len();
    // A prompt at or past the context keeps its last W - 1 tokens (1 when W is 1), leaving room
    // for one new token; W = 8 with 10 tokens keeps 7.
    if (window.size() >= W) window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(W > 1 ? W - 1 : 1));
    std::vector<std::int64_t> produced;
    while (produced.size() < config.max_new_tokens) {
        if (window.size() >= W) {
            // A full window keeps its last max(1, W / 2) tokens: 4 for W = 8, 2 for W = 5, 1 for W
            // = 1.
            const std::size_t keep = std::max<std::size_t>(1, W / 2);
            window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(keep));
        }
        GenerationConfig one = config;
        one.max_new_tokens = 1;
        // Each sampled token uses one generator output, so skipping produced.size() outputs
        // continues the stream across calls; greedy draws nothing and skips nothing.
        one.discard = config.temperature > 0.0f ? static_cast<std::int64_t>(produced.size()) : 0;
        // The window is always shorter than W here, so the call appends exactly one id and back()
        // is that id.
        const std::int64_t id = full_forward_generation(model, window, one).back();
        produced.push_back(id);
        window.push_back(id);
        if (config.stop_on_eos && config.eos_token_id >= 0 && id == config.eos_token_id) break;
    }
    return produced;
}

std::vector<std::int64_t> run_session(const LanguageModel& model, const std::vector<std::int64_t>& prompt,
                                      const GenerationConfig& config) {
    kavri::GenerationSession session(model, prompt, config);
    std::vector<std::int64_t> out;
    std::int64_t id = 0;
    while (session.next(id)) out.push_back(id);
    EXPECT_TRUE(session.finished());
    EXPECT_FALSE(session.next(id));  // stays finished
    return out;
}

}  // namespace

// A session is generate() within the context and the command line's sliding window past
// it, for every prompt length (longer than the context too), greedy and sampled.
TEST(GenerationSessionTest, EqualsGenerateWithinTheContextAndSlidesPastIt) {
    struct Case {
        std::size_t vocab, context, embed, heads, hidden, layers;
    };
    const Case cases[] = {{23, 8, 8, 2, 16, 2}, {11, 5, 4, 1, 8, 1}};
    struct Sampling {
        float temperature;
        std::int64_t top_k;
        float top_p;
        std::int64_t seed;
    };
    const Sampling samplings[] = {{0.0f, 0, 1.0f, 1262573138}, {0.8f, 0, 1.0f, 1262573138}, {1.2f, 3, 0.9f, 41}};
    std::uint32_t seed = 101;
    for (const Case& c : cases) {
        LanguageModel model(c.vocab, c.context, c.embed, c.heads, c.hidden, c.layers, true);
        randomise(model, seed++);
        std::mt19937 prompt_gen(seed++);
        // Lengths up to context + 2 include prompts that must be cut before the first step.
        for (std::size_t len = 1; len <= c.context + 2; ++len) {
            std::vector<std::int64_t> prompt(len);
            for (auto& id : prompt) id = static_cast<std::int64_t>(prompt_gen() % c.vocab);
            for (const Sampling& sm : samplings) {
                SCOPED_TRACE("context " + std::to_string(c.context) + " prompt length " + std::to_string(len) +
                             " temperature " + std::to_string(sm.temperature));
                GenerationConfig config;
                config.temperature = sm.temperature;
                config.top_k = sm.top_k;
                config.top_p = sm.top_p;
                config.seed = sm.seed;
                // 3 * context + 1 tokens force several window cuts, and the session must deliver
                // every one of them.
                config.max_new_tokens = 3 * c.context + 1;
                const std::vector<std::int64_t> produced = run_session(model, prompt, config);
                EXPECT_EQ(produced, sliding_oracle(model, prompt, config));
                EXPECT_EQ(produced.size(), config.max_new_tokens);
                if (len <= c.context) {
                    // generate() is the same session stopped at the context.
                    std::vector<std::int64_t> expected = prompt;
                    // The output of generate() is the prompt followed by the produced ids until
                    // the context is full.
                    for (std::size_t i = 0; expected.size() < c.context; ++i) expected.push_back(produced[i]);
                    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{len}, prompt), config)), expected);
                }
                // An end-of-sequence id stops the session after it, past the context too.
                config.eos_token_id = produced.back();
                const std::vector<std::int64_t> stopped = run_session(model, prompt, config);
                EXPECT_EQ(stopped, sliding_oracle(model, prompt, config));
                EXPECT_EQ(stopped.back(), config.eos_token_id);
            }
        }
    }
}

// A context of one token: every step sees only the token before it (the window is cut
// to that one token each time), so greedy decoding follows the argmax of one-token forwards.
TEST(GenerationSessionTest, AContextOfOneTokenStillGenerates) {
    // Context is 1 by the constructor order; the 2-token prompt is cut to its last token, 1, which
    // is why previous starts at 1.
    LanguageModel model(7, 1, 4, 1, 8, 1, true);
    randomise(model, 5);
    GenerationConfig config;
    config.max_new_tokens = 6;
    const std::vector<std::int64_t> produced = run_session(model, {4, 1}, config);
    std::int64_t previous = 1;
    ASSERT_EQ(produced.size(), 6u);
    for (const std::int64_t id : produced) {
        EXPECT_EQ(greedy_oracle(model, {previous}, 1), (std::vector<std::int64_t>{previous}));  // generate() stops
        const Tensor logits = model.forward(make_ids64(Shape{1}, {previous}));
        const float* row = logits.data_as<float>();
        std::int64_t best = 0;
        // Argmax with the first maximum kept on ties, matching the greedy rule.
        for (std::int64_t j = 1; j < 7; ++j) {
            if (row[j] > row[best]) best = j;
        }
        EXPECT_EQ(id, best);
        previous = id;
    }
}

TEST(GenerationSessionTest, RejectsBadInputAndFinishesOnAModelError) {
    LanguageModel model(9, 6, 4, 1, 8, 1, true);
    GenerationConfig config;
    // An empty prompt and a negative temperature both throw from the constructor, the latter with
    // generate's message.
    expect_throw<std::invalid_argument>([&] { kavri::GenerationSession(model, {}, config); },
                                        "GenerationSession: prompt cannot be empty");
    config.temperature = -1.0f;
    expect_throw<std::invalid_argument>([&] { kavri::GenerationSession(model, {1}, config); },
                                        "generate: invalid temperature");
    config.temperature = 0.0f;
    config.max_new_tokens = 0;
    // With no tokens to make, the session is finished before any call to next.
    kavri::GenerationSession empty(model, {1, 2}, config);
    std::int64_t id = -1;
    EXPECT_TRUE(empty.finished());
    EXPECT_FALSE(empty.next(id));
    config.max_new_tokens = 4;
    kavri::GenerationSession bad(model, {1, 99}, config);  // 99 is outside the vocabulary
    // The id outside the vocabulary surfaces only at the first step's forward; after the throw the
    // session reports finished and yields nothing.
    EXPECT_THROW(bad.next(id), std::exception);
    EXPECT_TRUE(bad.finished());
    EXPECT_FALSE(bad.next(id));
}

// Sessions only read the model: several in parallel threads on one model give the ids
// of the same sessions run one after the other (the sanitizer stage runs this too).
TEST(GenerationSessionTest, ParallelSessionsOnOneModelMatchSequentialOnes) {
    LanguageModel model(19, 8, 8, 2, 16, 2, true);
    randomise(model, 77);
    std::vector<GenerationConfig> configs(4);
    for (std::size_t i = 0; i < configs.size(); ++i) {
        configs[i].max_new_tokens = 20;
        configs[i].temperature = i % 2 ? 0.9f : 0.0f;
        configs[i].seed = 1000 + static_cast<std::int64_t>(i);
    }
    std::vector<std::vector<std::int64_t>> expected;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        // Sequential runs fix the expected ids; the configs alternate greedy and sampled, with
        // distinct seeds.
        expected.push_back(run_session(model, {static_cast<std::int64_t>(i), 3}, configs[i]));
    }
    std::vector<std::vector<std::int64_t>> got(configs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        // Each thread writes only its own got[i] and only reads the model; i is captured by value.
        threads.emplace_back([&, i] {
            kavri::GenerationSession session(model, {static_cast<std::int64_t>(i), 3}, configs[i]);
            std::int64_t id = 0;
            while (session.next(id)) got[i].push_back(id);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(got, expected);
}
