#include "nn/generation.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "nn/sampling.h"

namespace kavri {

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
    for (std::size_t step = 0; step < config.max_new_tokens; ++step) {
        const std::size_t n = tokens.size();
        if (n >= max_len) break;
        Tensor input = Tensor::empty(Shape{n}, DType::Int64, Device::cpu());
        std::memcpy(input.data(), tokens.data(), n * sizeof(std::int64_t));
        const Tensor logits = model.forward(input);
        const std::size_t vocab = logits.shape().dimensions().back();
        const float* last = logits.data_as<float>() + (n - 1) * vocab;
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
