#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/generation.h"
#include "nn/language_model.h"
#include "test_support.h"

using kavri::DType;
using kavri::GenerationConfig;
using kavri::LanguageModel;
using kavri::Shape;
using kavri::Tensor;

namespace {

using testsupport::expect_throw;
using testsupport::make_ids64;

std::vector<std::int64_t> values(const Tensor& t) {
    EXPECT_EQ(t.dtype(), DType::Int64);
    EXPECT_EQ(t.ndim(), 1u);
    const std::int64_t* p = t.data_as<std::int64_t>();
    return std::vector<std::int64_t>(p, p + t.numel());
}

// Greedy oracle: argmax (first on ties) of the last row of a fresh full forward.
std::vector<std::int64_t> greedy_oracle(const LanguageModel& model, std::vector<std::int64_t> seq, std::size_t steps) {
    const std::size_t V = model.vocab_size();
    for (std::size_t s = 0; s < steps && seq.size() < model.max_seq_len(); ++s) {
        const Tensor logits = model.forward(make_ids64(Shape{seq.size()}, seq));
        const float* row = logits.data_as<float>() + (seq.size() - 1) * V;
        std::size_t best = 0;
        for (std::size_t j = 0; j < V; ++j) {
            if (row[j] > row[best]) best = j;
        }
        seq.push_back(static_cast<std::int64_t>(best));
    }
    return seq;
}

// A head that ignores its input: every step sees logits equal to `bias`.
void fix_logits(LanguageModel& model, const std::vector<float>& bias) {
    Tensor& w = model.lm_head().weight();
    std::memset(w.data(), 0, w.nbytes());
    std::memcpy(model.lm_head().bias().data(), bias.data(), bias.size() * sizeof(float));
}

}  // namespace

TEST(GenerationTest, DefaultsAndValidationOrder) {
    const GenerationConfig defaults;
    EXPECT_EQ(defaults.max_new_tokens, 32u);
    EXPECT_EQ(defaults.temperature, 0.0f);
    EXPECT_EQ(defaults.eos_token_id, -1);
    EXPECT_TRUE(defaults.stop_on_eos);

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

    config.max_new_tokens = 100;  // the model's length limit stops it
    const std::vector<std::int64_t> longest = values(kavri::generate(model, make_ids64(Shape{1, 3}, prompt), config));
    EXPECT_EQ(longest.size(), 12u);
    EXPECT_EQ(longest, greedy_oracle(model, prompt, 100));

    const std::vector<std::int64_t> near_full = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{10}, near_full), config)).size(), 12u);
    std::vector<std::int64_t> full = near_full;
    full.push_back(11);
    full.push_back(12);
    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{12}, full), config)), full);
}

TEST(GenerationTest, NoNewTokensGivesThePromptAsInt64) {
    LanguageModel model(30, 12, 16, 4, 32, 1, false);
    Tensor prompt = Tensor::zeros(Shape{1, 3}, DType::Int32);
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
    config.eos_token_id = greedy[3];
    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{3}, prompt), config)),
              std::vector<std::int64_t>(greedy.begin(), greedy.begin() + 4));
    config.stop_on_eos = false;
    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{3}, prompt), config)), greedy);
    config.stop_on_eos = true;
    config.eos_token_id = -1;
    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{3}, prompt), config)), greedy);
}

TEST(GenerationTest, GreedyTiesPickTheSmallestId) {
    LanguageModel model(5, 8, 8, 2, 16, 1, true);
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
    const std::vector<float> logits = {0.0f, 0.0f, 0.6931472f};
    fix_logits(model, logits);
    GenerationConfig config;
    config.temperature = T;
    config.max_new_tokens = 12;
    const std::vector<std::int64_t> a = values(kavri::generate(model, make_ids64(Shape{1}, {1}), config));
    EXPECT_EQ(a, values(kavri::generate(model, make_ids64(Shape{1}, {1}), config)));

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
        float u = static_cast<float>(gen()) * 0x1p-32f;
        if (u >= 1.0f) u = std::nextafter(1.0f, 0.0f);
        const float target = static_cast<float>(z) * u + 0.0f;
        float running = 0.0f;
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
    fix_logits(model, {0.0f, std::numeric_limits<float>::quiet_NaN(), 5.0f, 1.0f});
    GenerationConfig config;
    config.temperature = 0.8f;
    config.max_new_tokens = 3;
    EXPECT_EQ(values(kavri::generate(model, make_ids64(Shape{1}, {0}), config)), (std::vector<std::int64_t>{0, 2, 2, 2}));
}
