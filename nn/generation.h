#pragma once

#include <cstddef>
#include <cstdint>

#include "core/tensor.h"
#include "nn/language_model.h"

namespace kavri {

struct GenerationConfig {
    std::size_t max_new_tokens = 32;
    float temperature = 0.0f;         // 0: greedy; > 0: sampling at this temperature
    std::int64_t eos_token_id = -1;   // negative: none
    bool stop_on_eos = true;
};

// prompt: [P] or [1, P] Int32/Int64 ids on CPU. Returns a 1-D Int64 tensor: the prompt
// followed by the generated ids. The prompt runs once through the layers' key/value
// caches, then each new token alone; the ids are those a full forward over all tokens
// so far would choose at every step, bit for bit. Sampling draws from a generator seeded afresh on every call, so equal inputs
// give equal results.
Tensor generate(LanguageModel& model, const Tensor& prompt, const GenerationConfig& config);

}  // namespace kavri
