#include "nn/sampling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace kavri {

namespace {

// First index of the largest value; only a strictly greater value replaces the maximum.
std::size_t greedy_choice(const float* logits, std::size_t vocab) {
    std::size_t best = 0;
    for (std::size_t j = 1; j < vocab; ++j) {
        if (logits[j] > logits[best]) best = j;
    }
    return best;
}

// Ranking of the candidates: larger logit first, equal logits by the lower id, NaN
// after every number (so the order stays a strict weak ordering).
struct LogitRank {
    const float* logits;
    bool operator()(std::size_t a, std::size_t b) const {
        const float la = logits[a];
        const float lb = logits[b];
        const bool na = std::isnan(la);
        const bool nb = std::isnan(lb);
        if (na != nb) return nb;
        if (!na && la != lb) return la > lb;
        return a < b;
    }
};

// Marks in scratch.kept the ids that take part in the draw; returns false when every
// id does (no option narrows the set), which keeps the plain sampler's loops.
bool select_candidates(const float* logits, std::size_t vocab, const GenerationConfig& config, float m,
                       SamplingScratch& scratch) {
    const std::size_t k = config.top_k > 0 && static_cast<std::uint64_t>(config.top_k) < vocab
                              ? static_cast<std::size_t>(config.top_k)
                              : vocab;
    const bool nucleus = config.top_p < 1.0f;
    if (k == vocab && !nucleus) return false;

    std::vector<std::size_t>& order = scratch.order;
    order.resize(vocab);
    for (std::size_t j = 0; j < vocab; ++j) order[j] = j;
    const LogitRank rank{logits};
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), rank);

    std::size_t count = k;
    if (nucleus) {
        // Probabilities of the top-k candidates at this temperature: weights over their
        // total, the total summed in id order as the draw sums it.
        const float temperature = config.temperature;
        std::vector<unsigned char>& in_top = scratch.kept;
        in_top.assign(vocab, 0);
        for (std::size_t r = 0; r < k; ++r) in_top[order[r]] = 1;
        double total = 0.0;
        for (std::size_t j = 0; j < vocab; ++j) {
            if (in_top[j]) total += std::exp(static_cast<double>(logits[j] / temperature - m));
        }
        const double reach = static_cast<double>(config.top_p) * total;
        double cumulative = 0.0;
        count = 0;
        while (count < k) {
            const std::size_t j = order[count++];
            cumulative += std::exp(static_cast<double>(logits[j] / temperature - m));
            if (cumulative >= reach) break;
        }
    }
    scratch.kept.assign(vocab, 0);
    for (std::size_t r = 0; r < count; ++r) scratch.kept[order[r]] = 1;
    return true;
}

}  // namespace

void check_sampling_options(const GenerationConfig& config) {
    if (!std::isfinite(config.temperature) || config.temperature < 0.0f) {
        throw std::invalid_argument("generate: invalid temperature");
    }
    if (config.top_k < 0) throw std::invalid_argument("generate: top_k must not be negative");
    if (!(config.top_p > 0.0f && config.top_p <= 1.0f)) {
        throw std::invalid_argument("generate: top_p must be greater than 0 and at most 1");
    }
    if (config.seed < 0 || config.seed > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        throw std::invalid_argument("generate: seed must be between 0 and 4294967295");
    }
    // Skipping is linear in the count: the bound keeps a call from running for hours.
    if (config.discard < 0 || config.discard > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        throw std::invalid_argument("generate: discard must be between 0 and 4294967295");
    }
}

std::size_t sample_next_token(const float* logits, std::size_t vocab, const GenerationConfig& config,
                              std::mt19937& generator, SamplingScratch& scratch) {
    if (vocab == 0) throw std::runtime_error("generate: empty vocabulary");
    if (config.temperature <= 0.0f) return greedy_choice(logits, vocab);

    const float temperature = config.temperature;
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < vocab; ++j) {
        const float scaled = logits[j] / temperature;
        if (scaled > m) m = scaled;
    }
    const bool narrowed = select_candidates(logits, vocab, config, m, scratch);
    const unsigned char* kept = narrowed ? scratch.kept.data() : nullptr;

    std::vector<float>& weights = scratch.weights;
    weights.resize(vocab);
    double z = 0.0;
    std::size_t last = 0;
    for (std::size_t j = 0; j < vocab; ++j) {
        if (kept && !kept[j]) continue;
        const float diff = logits[j] / temperature - m;  // formed in single precision
        const double e = std::exp(static_cast<double>(diff));
        weights[j] = static_cast<float>(e);
        z += e;
        last = j;
    }
    if (!std::isfinite(z) || z <= 0.0) return greedy_choice(logits, vocab);
    float u = static_cast<float>(generator()) * 0x1p-32f;
    if (u >= 1.0f) u = std::nextafter(1.0f, 0.0f);
    const float target = static_cast<float>(z) * u + 0.0f;
    float running = 0.0f;
    for (std::size_t j = 0; j < vocab; ++j) {
        if (kept && !kept[j]) continue;
        running += weights[j];
        if (running >= target) return j;
    }
    return last;  // the walk passed the last candidate (V - 1 when every id competes)
}

}  // namespace kavri
