/*
 * Checks the prompt, widens its ids into an Int64 list, appends the ids a GenerationSession yields
 * until the context is full or the session stops, and returns the list as a 1-D Int64 CPU tensor.
 * The session is built only when there is room and new tokens are wanted.
 */
#include "nn/generation.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "nn/generation_session.h"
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
    // For a [1, P] prompt the last dimension is P, since the batch size was checked to be one.
    const std::size_t prompt_len = prompt.shape().dimensions().back();
    const std::size_t max_len = model.max_seq_len();
    if (prompt_len > max_len) throw std::out_of_range("generate: prompt exceeds max_seq_len");

    std::vector<std::int64_t> tokens;
    // max_new_tokens may be huge; the sum must not wrap around.
    const std::size_t room = max_len - prompt_len;
    // The subtraction cannot wrap because prompt_len <= max_len was checked: with max_len 128,
    // prompt 100 and a huge max_new_tokens, 128 slots are reserved.
    tokens.reserve(prompt_len + std::min(config.max_new_tokens, room));
    if (prompt.dtype() == DType::Int32) {
        const std::int32_t* ids = prompt.data_as<std::int32_t>();
        for (std::size_t i = 0; i < prompt_len; ++i) tokens.push_back(ids[i]);
    } else {
        const std::int64_t* ids = prompt.data_as<std::int64_t>();
        tokens.assign(ids, ids + prompt_len);
    }

    // Within the context a session is exactly this loop: the prompt goes through the
    // caches once, then each step feeds only the token it appended.
    if (prompt_len < max_len && config.max_new_tokens > 0) {
        GenerationSession session(model, tokens, config);
        // The loop caps only at max_len; any other stop comes from next returning false.
        std::int64_t id = 0;
        while (tokens.size() < max_len && session.next(id)) tokens.push_back(id);
    }

    Tensor result = Tensor::empty(Shape{tokens.size()}, DType::Int64, Device::cpu());
    std::memcpy(result.data(), tokens.data(), tokens.size() * sizeof(std::int64_t));
    return result;
}

}  // namespace kavri
