#include "nn/generation.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "nn/kv_cache.h"
#include "nn/sampling.h"
#include "ops/elementwise.h"

namespace kavri {

namespace {

// Runs a model incrementally: each call feeds the next tokens through every layer's
// key/value cache and returns the logits of the last one. Every kernel of the forward
// computes a row from that row alone (and, in attention, from the keys and values of
// the positions before it), in the same order whatever the number of rows; so the
// logits of position p equal row p of a full forward over the first p + 1 tokens, bit
// for bit, at a fraction of the cost.
class CachedModel {
public:
    explicit CachedModel(const LanguageModel& model) : model_(model), caches_(model.num_layers()) {}

    std::size_t length() const { return length_; }

    // ids: [count] at positions length() .. length() + count - 1 (count >= 1, within the
    // context). Returns logits [1, V] of the last position.
    Tensor feed(const std::int64_t* ids, std::size_t count) {
        const std::size_t E = model_.embed_dim();
        Tensor tokens = Tensor::empty(Shape{count}, DType::Int64, Device::cpu());
        std::memcpy(tokens.data(), ids, count * sizeof(std::int64_t));
        Tensor x = model_.embedding().forward(tokens);
        // The rows of the position table for these positions, added as the full forward
        // adds them (the embedding is the first operand).
        Tensor positions = Tensor::empty(Shape{count, E}, DType::Float32, Device::cpu());
        std::memcpy(positions.data(), model_.positional_encoding().encoding().data_as<float>() + length_ * E,
                    count * E * sizeof(float));
        x = add(x, positions);
        for (std::size_t l = 0; l < caches_.size(); ++l) x = model_.decoder().layer(l).forward_cached(x, caches_[l]);
        length_ += count;
        // Only the last row reaches the head.
        Tensor last = Tensor::empty(Shape{1, E}, DType::Float32, Device::cpu());
        std::memcpy(last.data(), x.data_as<float>() + (count - 1) * E, E * sizeof(float));
        return model_.lm_head().forward(last);
    }

private:
    const LanguageModel& model_;
    std::vector<KVCache> caches_;
    std::size_t length_ = 0;
};

}  // namespace

Tensor generate(LanguageModel& model, const Tensor& prompt, const GenerationConfig& config) {
    if (prompt.ndim() != 1 && prompt.ndim() != 2) throw std::runtime_error("generate: prompt must be 1D or 2D");
    if (prompt.dtype() != DType::Int32 && prompt.dtype() != DType::Int64) {
        throw std::runtime_error("generate: prompt must use Int32 or Int64");
    }
    if (!prompt.device().is_cpu()) throw std::runtime_error("generate: prompt must be on CPU");
    if (prompt.numel() == 0) throw std::runtime_error("generate: prompt cannot be empty");
    if (prompt.ndim() == 2 && prompt.shape()[0] != 1) throw std::runtime_error("generate: batch size must be one");
    check_sampling_options(config);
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

    std::mt19937 gen(static_cast<std::uint32_t>(config.seed));
    gen.discard(static_cast<unsigned long long>(config.discard));
    SamplingScratch scratch;
    // The prompt goes through the caches once; afterwards each step feeds only the token
    // it appended.
    CachedModel cached(model);
    for (std::size_t step = 0; step < config.max_new_tokens; ++step) {
        const std::size_t n = tokens.size();
        if (n >= max_len) break;
        const Tensor logits = cached.feed(tokens.data() + cached.length(), n - cached.length());
        const std::size_t vocab = logits.shape().dimensions().back();
        const float* last = logits.data_as<float>();
        const std::size_t next = sample_next_token(last, vocab, config, gen, scratch);
        const std::int64_t id = static_cast<std::int64_t>(next);
        tokens.push_back(id);
        if (config.stop_on_eos && config.eos_token_id >= 0 && id == config.eos_token_id) break;
    }

    Tensor result = Tensor::empty(Shape{tokens.size()}, DType::Int64, Device::cpu());
    std::memcpy(result.data(), tokens.data(), tokens.size() * sizeof(std::int64_t));
    return result;
}

}  // namespace kavri
