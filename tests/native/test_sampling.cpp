/*
 * Checks the next-token sampler against exact expectations: temperature 0 picks the largest logit
 * without touching the generator, every other setting consumes exactly one generator value, top_k
 * ranks by logit with ties to the lower id, and top_p keeps the shortest ranked prefix whose
 * cumulative probability reaches p. Exact outcomes at chosen points of the cumulative weights come
 * from draw_at, which searches for a seed. Statistical outcomes come from many draws of one seeded
 * generator, with one SamplingScratch reused across calls. Option validation and seed and discard
 * handling through generate come last.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "nn/generation.h"
#include "nn/sampling.h"
#include "test_support.h"

using kavri::GenerationConfig;
using kavri::SamplingScratch;

namespace {

using namespace testsupport;

// Only temperature, top_k and top_p differ from a default GenerationConfig; k = 0 and p = 1 cut
// nothing, as the oracle in FrequenciesMatchTheTruncatedSoftmax also assumes.
GenerationConfig sampling(float temperature, std::int64_t top_k = 0, float top_p = 1.0f) {
    GenerationConfig config;
    config.temperature = temperature;
    config.top_k = top_k;
    config.top_p = top_p;
    return config;
}

// The choice of a draw depends on u = x * 2^-32 alone (x the generator's value): a seed
// whose first value lies within 2^-12 of u pins the draw to a known point of the
// cumulative weights. The seed search is deterministic.
std::size_t draw_at(const std::vector<float>& logits, const GenerationConfig& config, double u) {
    // Seeds are tried from 0 upward, so the same target u always yields the same seed and
    // therefore the same draw.
    for (std::uint32_t seed = 0;; ++seed) {
        std::mt19937 probe(seed);
        // Multiplying by 2^-32 maps the 32-bit output into [0, 1); for the target 0.9995 an
        // accepted x lies between about 0.99926 and 0.99974.
        const double x = static_cast<double>(probe()) * 0x1p-32;
        if (std::fabs(x - u) < 0x1p-12) {
            // A fresh engine with the found seed is needed because probe has already consumed its
            // first value, and the sampler must see that same value.
            std::mt19937 generator(seed);
            SamplingScratch scratch;
            return kavri::sample_next_token(logits.data(), logits.size(), config, generator, scratch);
        }
    }
}

}  // namespace

// Temperature 0 is greedy even with top_k 2 and top_p 0.5 set, and it leaves the generator as it
// was. Every sampling setting advances the generator by exactly one value, even top_k 1 with a
// single candidate or top_p 0.01.
TEST(SamplingTest, GreedyDrawsNothingAndSamplingDrawsOneValuePerToken) {
    const std::vector<float> logits = {0.5f, 2.0f, 2.0f, -1.0f};
    SamplingScratch scratch;
    std::mt19937 generator(7);
    const std::mt19937 untouched(7);
    // Ids 1 and 2 tie at 2.0, and greedy returns the lower id, 1.
    EXPECT_EQ(kavri::sample_next_token(logits.data(), 4, sampling(0.0f, 2, 0.5f), generator, scratch), 1u);
    EXPECT_TRUE(generator == untouched);
    // one_behind is the engine state after exactly one draw from seed 7, which is the state each
    // sampled call must leave.
    std::mt19937 one_behind(7);
    one_behind.discard(1);
    for (const GenerationConfig& config : {sampling(1.0f), sampling(1.0f, 1), sampling(0.5f, 0, 0.01f), sampling(2.0f, 3, 0.9f)}) {
        std::mt19937 g(7);
        kavri::sample_next_token(logits.data(), 4, config, g, scratch);
        EXPECT_TRUE(g == one_behind);
    }
    // An empty vocabulary is rejected with runtime_error rather than invalid_argument.
    expect_throw<std::runtime_error>([&] { kavri::sample_next_token(logits.data(), 0, sampling(1.0f, 2), generator, scratch); },
                                     "generate: empty vocabulary");
}

TEST(SamplingTest, TopKKeepsTheLargestLogitsWithTiesToTheLowerId) {
    // Ranking: id 4 (3.0), id 1 (2.0), then ids 0, 2, 5 tie at 1.0: the 3rd place is id 0.
    const std::vector<float> logits = {1.0f, 2.0f, 1.0f, -5.0f, 3.0f, 1.0f};
    struct Row {
        std::int64_t k;
        std::vector<std::size_t> kept;
    };
    // Each row pairs k with the ids that may ever be drawn: k 3 keeps id 0 but not the tied ids 2
    // and 5, and k 6 keeps everything, including id 3 at -5.
    const Row rows[] = {{1, {4}}, {2, {1, 4}}, {3, {0, 1, 4}}, {4, {0, 1, 2, 4}}, {6, {0, 1, 2, 3, 4, 5}}};
    for (const Row& row : rows) {
        // Only membership matters, so seen holds flags rather than counts.
        std::vector<int> seen(logits.size(), 0);
        SamplingScratch scratch;
        std::mt19937 generator(3);
        for (int i = 0; i < 4000; ++i) {
            // Temperature 4 flattens the weights so that every kept id shows up: for k 6, id 3 has
            // weight e^-1.25 ≈ 0.29 out of a total near 7.9, or about 145 of the 4000 draws.
            seen[kavri::sample_next_token(logits.data(), logits.size(), sampling(4.0f, row.k), generator, scratch)] = 1;
        }
        std::vector<std::size_t> got;
        for (std::size_t j = 0; j < seen.size(); ++j) {
            if (seen[j]) got.push_back(j);
        }
        EXPECT_EQ(got, row.kept) << "top_k " << row.k;
    }
}

TEST(SamplingTest, TopPKeepsTheShortestPrefixThatReachesP) {
    // Weights at T = 1: 1, 1/2, 1/4, 1/4 (exact powers of two): probabilities 0.5, 0.25,
    // 0.125, 0.125 in ranking order 0, 1, 2, 3.
    const float ln2 = static_cast<float>(std::log(2.0));
    // These logits exponentiate to weights 1, 1/2, 1/4 and 1/4 at temperature 1, so the cumulative
    // probabilities are 0.5, 0.75, 0.875 and 1.
    const std::vector<float> logits = {0.0f, -ln2, -2.0f * ln2, -2.0f * ln2};
    struct Row {
        float p;
        std::size_t count;  // candidates kept
    };
    // A prefix is kept once its cumulative probability is at least p. So p 0.5 is met by id 0
    // alone, 0.5000001 also needs id 1, 0.75 is met by two ids, 0.875 by three, and 0.9 needs all
    // four.
    const Row rows[] = {{1e-6f, 1}, {0.5f, 1}, {0.5000001f, 2}, {0.75f, 2}, {0.7500001f, 3}, {0.875f, 3}, {0.9f, 4}};
    for (const Row& row : rows) {
        // The draw at u just below 1 lands on the last candidate.
        EXPECT_EQ(draw_at(logits, sampling(1.0f, 0, row.p), 0.9995), row.count - 1) << "top_p " << row.p;
        // u near 0 always lands on id 0, the top-ranked candidate, whatever p is.
        EXPECT_EQ(draw_at(logits, sampling(1.0f, 0, row.p), 0.0005), 0u) << "top_p " << row.p;
    }
    // After top_k = 2 the probabilities are 2/3 and 1/3 of those two.
    EXPECT_EQ(draw_at(logits, sampling(1.0f, 2, 0.66f), 0.9995), 0u);
    // top_p works on the probabilities renormalised after top_k: 0.66 is below 2/3, so only id 0
    // survives, while 0.67 exceeds it and u 0.9995 reaches id 1.
    EXPECT_EQ(draw_at(logits, sampling(1.0f, 2, 0.67f), 0.9995), 1u);
}

TEST(SamplingTest, FrequenciesMatchTheTruncatedSoftmax) {
    // Ids 1 and 3 tie at 1.2, so the expected ranking relies on the lower-id rule.
    const std::vector<float> logits = {0.3f, 1.2f, -0.4f, 1.2f, 0.9f, -2.0f, 0.0f};
    struct Row {
        float temperature;
        std::int64_t k;
        float p;
    };
    // Chi-square critical values at p = 0.001 for 1 to 6 degrees of freedom.
    const double critical[] = {10.83, 13.82, 16.27, 18.47, 20.52, 22.46};
    // The rows cover no cut, top_k alone, top_p alone and both together, each at a different
    // temperature.
    for (const Row& row : {Row{1.0f, 0, 1.0f}, Row{0.6f, 4, 1.0f}, Row{1.5f, 0, 0.7f}, Row{0.9f, 5, 0.85f}}) {
        // Oracle in double: rank, cut by k, then by cumulative probability.
        std::vector<std::size_t> order = {1, 3, 4, 0, 6, 2, 5};
        if (row.k > 0) order.resize(static_cast<std::size_t>(row.k));
        std::vector<double> w(logits.size(), 0.0);
        double total = 0.0;
        // Only ranked ids get a weight; cut ids keep 0 and so have an expected count of 0.
        for (std::size_t j : order) total += (w[j] = std::exp(static_cast<double>(logits[j]) / row.temperature));
        if (row.p < 1.0f) {
            double cumulative = 0.0;
            std::size_t n = 0;
            // Same rule as the sampler: stop at the first prefix whose cumulative probability
            // reaches p, so n is at least 1.
            while (n < order.size()) {
                cumulative += w[order[n++]] / total;
                if (cumulative >= row.p) break;
            }
            for (std::size_t r = n; r < order.size(); ++r) w[order[r]] = 0.0;
            order.resize(n);
            // The survivors are renormalised, so the expected counts use their total alone.
            total = 0.0;
            for (std::size_t j : order) total += w[j];
        }
        const int draws = 40000;
        std::vector<int> counts(logits.size(), 0);
        SamplingScratch scratch;
        std::mt19937 generator(20240607u);
        for (int i = 0; i < draws; ++i) {
            ++counts[kavri::sample_next_token(logits.data(), logits.size(), sampling(row.temperature, row.k, row.p),
                                              generator, scratch)];
        }
        double chi2 = 0.0;
        for (std::size_t j = 0; j < logits.size(); ++j) {
            const double expected = draws * w[j] / total;
            // An excluded id adds no term, since it would divide by zero; any draw of it fails
            // instead.
            if (expected == 0.0) {
                EXPECT_EQ(counts[j], 0) << "id " << j << " is not a candidate";
            } else {
                chi2 += (counts[j] - expected) * (counts[j] - expected) / expected;
            }
        }
        // The degrees of freedom are the candidates minus 1, hence critical[order.size() - 2].
        // With k 4 and p 1 there are 4 candidates, 3 degrees and a limit of 16.27.
        ASSERT_GE(order.size(), 2u);
        EXPECT_LT(chi2, critical[order.size() - 2]) << "T " << row.temperature << " k " << row.k << " p " << row.p;
    }
}

TEST(SamplingTest, NaNLogitsRankLastAndNonFiniteWeightsFallBackToGreedy) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaNs at ids 0 and 3 rank below every finite logit, so top_k 3 keeps ids 2, 4 and 1.
    const std::vector<float> logits = {nan, 1.0f, 3.0f, nan, 2.0f};
    SamplingScratch scratch;
    std::mt19937 generator(1);
    for (int i = 0; i < 200; ++i) {
        const std::size_t id = kavri::sample_next_token(logits.data(), 5, sampling(1.0f, 3), generator, scratch);
        EXPECT_TRUE(id == 1 || id == 2 || id == 4) << id;
    }
    // With a NaN among the candidates the total is NaN: the greedy choice on the raw
    // logits (whose scan never replaces a NaN at index 0).
    EXPECT_EQ(kavri::sample_next_token(logits.data(), 5, sampling(1.0f, 4), generator, scratch), 0u);
}

TEST(SamplingTest, OptionChecks) {
    struct Row {
        GenerationConfig config;
        const char* message;
    };
    GenerationConfig base;
    std::vector<Row> rows;
    // with copies the defaults and applies one change, so each row holds exactly one invalid
    // option and only its message is expected.
    auto with = [&](auto set, const char* message) {
        GenerationConfig c = base;
        set(c);
        rows.push_back({c, message});
    };
    with([](GenerationConfig& c) { c.temperature = -1.0f; }, "generate: invalid temperature");
    with([](GenerationConfig& c) { c.top_k = -1; }, "generate: top_k must not be negative");
    with([](GenerationConfig& c) { c.top_p = 0.0f; }, "generate: top_p must be greater than 0 and at most 1");
    // The smallest float above 1 is already rejected.
    with([](GenerationConfig& c) { c.top_p = std::nextafter(1.0f, 2.0f); },
         "generate: top_p must be greater than 0 and at most 1");
    // A NaN top_p fails the range check with the same message as out-of-range values.
    with([](GenerationConfig& c) { c.top_p = std::numeric_limits<float>::quiet_NaN(); },
         "generate: top_p must be greater than 0 and at most 1");
    with([](GenerationConfig& c) { c.seed = -1; }, "generate: seed must be between 0 and 4294967295");
    // 2^32 is one past the largest accepted seed.
    with([](GenerationConfig& c) { c.seed = 4294967296LL; }, "generate: seed must be between 0 and 4294967295");
    with([](GenerationConfig& c) { c.discard = -1; }, "generate: discard must be between 0 and 4294967295");
    for (const Row& row : rows) {
        expect_throw<std::invalid_argument>([&] { kavri::check_sampling_options(row.config); }, row.message);
    }
    // Every limit that must pass: the largest seed and discard, the smallest positive top_p (a
    // denormal), and the largest int64 top_k, which check_sampling_options does not bound above.
    GenerationConfig edge;
    edge.seed = 4294967295LL;
    edge.top_p = std::numeric_limits<float>::denorm_min();
    edge.top_k = std::numeric_limits<std::int64_t>::max();
    edge.discard = 4294967295LL;
    EXPECT_NO_THROW(kavri::check_sampling_options(edge));
}

TEST(SamplingTest, GenerateUsesTheSeedAndResumesASequenceAfterDiscard) {
    kavri::LanguageModel model(23, 40, 16, 4, 32, 2, true);
    const std::vector<std::int64_t> prompt = {3, 1, 4};
    auto run = [&](const std::vector<std::int64_t>& ids, std::size_t count, std::int64_t seed, std::int64_t discard,
                   std::int64_t top_k) {
        GenerationConfig config = sampling(1.4f, top_k);
        config.max_new_tokens = count;
        config.seed = seed;
        config.discard = discard;
        // The output holds the prompt followed by the new tokens.
        const kavri::Tensor out = kavri::generate(model, testsupport::make_ids64(kavri::Shape{ids.size()}, ids), config);
        const std::int64_t* p = out.data_as<std::int64_t>();
        // Only the newly generated tokens are returned, skipping the prompt's length.
        return std::vector<std::int64_t>(p + ids.size(), p + out.numel());
    };
    const std::vector<std::int64_t> whole = run(prompt, 24, 5, 0, 0);
    // Another seed gives a different sequence.
    EXPECT_NE(whole, run(prompt, 24, 6, 0, 0));
    // 10 tokens, then 14 more from the longer prompt with the 10 drawn values skipped.
    const std::vector<std::int64_t> head = run(prompt, 10, 5, 0, 0);
    std::vector<std::int64_t> longer = prompt;
    longer.insert(longer.end(), head.begin(), head.end());
    std::vector<std::int64_t> joined = head;
    // Each sampled token draws one value, so discard 10 skips exactly the values the first 10
    // tokens used, and the tail continues the same stream.
    const std::vector<std::int64_t> tail = run(longer, 14, 5, 10, 0);
    joined.insert(joined.end(), tail.begin(), tail.end());
    EXPECT_EQ(joined, whole);
    // A single candidate is the greedy choice, whatever the seed.
    GenerationConfig greedy;
    // A default GenerationConfig with only max_new_tokens set gives the reference output.
    greedy.max_new_tokens = 24;
    const kavri::Tensor g = kavri::generate(model, testsupport::make_ids64(kavri::Shape{3}, prompt), greedy);
    const std::vector<std::int64_t> expected(g.data_as<std::int64_t>() + 3, g.data_as<std::int64_t>() + g.numel());
    EXPECT_EQ(run(prompt, 24, 5, 0, 1), expected);
    // A different seed together with a nonzero discard still changes nothing when only one
    // candidate remains.
    EXPECT_EQ(run(prompt, 24, 77, 3, 1), expected);
}
