#include "nn/generation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace kavri {

namespace {

constexpr std::uint32_t kGenerationSeed = 0x4B415652u;  // 1262573138, the Linear initialiser's seed

// First index of the largest value; only a strictly greater value replaces the maximum.
std::size_t greedy_choice(const float* logits, std::size_t vocab) {
    if (vocab == 0) throw std::runtime_error("generate: empty vocabulary");
    std::size_t best = 0;
    for (std::size_t j = 1; j < vocab; ++j) {
        if (logits[j] > logits[best]) best = j;
    }
    return best;
}

// weights: scratch of `vocab` floats.
std::size_t sampled_choice(const float* logits, std::size_t vocab, float temperature, std::mt19937& gen,
                           std::vector<float>& weights) {
    if (vocab == 0) throw std::runtime_error("generate: empty vocabulary");
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < vocab; ++j) {
        const float scaled = logits[j] / temperature;
        if (scaled > m) m = scaled;
    }
    double z = 0.0;
    for (std::size_t j = 0; j < vocab; ++j) {
        const float diff = logits[j] / temperature - m;  // formed in single precision
        const double e = std::exp(static_cast<double>(diff));
        weights[j] = static_cast<float>(e);
        z += e;
    }
    if (!std::isfinite(z) || z <= 0.0) return greedy_choice(logits, vocab);
    float u = static_cast<float>(gen()) * 0x1p-32f;
    if (u >= 1.0f) u = std::nextafter(1.0f, 0.0f);
    const float target = static_cast<float>(z) * u + 0.0f;
    float running = 0.0f;
    for (std::size_t j = 0; j < vocab; ++j) {
        running += weights[j];
        if (running >= target) return j;
    }
    return vocab - 1;
}

}  // namespace

Tensor generate(LanguageModel& model, const Tensor& prompt, const GenerationConfig& config) {
    if (prompt.ndim() != 1 && prompt.ndim() != 2) throw std::runtime_error("generate: prompt must be 1D or 2D");
    if (prompt.dtype() != DType::Int32 && prompt.dtype() != DType::Int64) {
        throw std::runtime_error("generate: prompt must use Int32 or Int64");
    }
    if (!prompt.device().is_cpu()) throw std::runtime_error("generate: prompt must be on CPU");
    if (prompt.numel() == 0) throw std::runtime_error("generate: prompt cannot be empty");
    if (prompt.ndim() == 2 && prompt.shape()[0] != 1) throw std::runtime_error("generate: batch size must be one");
    if (!std::isfinite(config.temperature) || config.temperature < 0.0f) {
        throw std::invalid_argument("generate: invalid temperature");
    }
    const std::size_t prompt_len = prompt.shape().dimensions().back();
    const std::size_t max_len = model.max_seq_len();
    if (prompt_len > max_len) throw std::out_of_range("generate: prompt exceeds max_seq_len");

    std::vector<std::int64_t> tokens;
    // max_new_tokens may be huge; the sum must not wrap around.
    const std::size_t room = max_len - prompt_len;
    tokens.reserve(prompt_len + std::min(config.max_new_tokens, room));
    if (prompt.dtype() == DType::Int32) {
        const std::int32_t* ids = prompt.data_as<std::int32_t>();
        for (std::size_t i = 0; i < prompt_len; ++i) tokens.push_back(ids[i]);
    } else {
        const std::int64_t* ids = prompt.data_as<std::int64_t>();
        tokens.assign(ids, ids + prompt_len);
    }

    std::mt19937 gen(kGenerationSeed);
    std::vector<float> weights;
    for (std::size_t step = 0; step < config.max_new_tokens; ++step) {
        const std::size_t n = tokens.size();
        if (n >= max_len) break;
        Tensor input = Tensor::empty(Shape{n}, DType::Int64, Device::cpu());
        std::memcpy(input.data(), tokens.data(), n * sizeof(std::int64_t));
        const Tensor logits = model.forward(input);
        const std::size_t vocab = logits.shape().dimensions().back();
        const float* last = logits.data_as<float>() + (n - 1) * vocab;
        std::size_t next;
        if (config.temperature <= 0.0f) {
            next = greedy_choice(last, vocab);
        } else {
            weights.resize(vocab);
            next = sampled_choice(last, vocab, config.temperature, gen, weights);
        }
        const std::int64_t id = static_cast<std::int64_t>(next);
        tokens.push_back(id);
        if (config.stop_on_eos && config.eos_token_id >= 0 && id == config.eos_token_id) break;
    }

    Tensor result = Tensor::empty(Shape{tokens.size()}, DType::Int64, Device::cpu());
    std::memcpy(result.data(), tokens.data(), tokens.size() * sizeof(std::int64_t));
    return result;
}

}  // namespace kavri
