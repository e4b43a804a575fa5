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
    // Sampling options (used when temperature > 0); the defaults give the plain sampler.
    std::int64_t seed = 1262573138;   // generator seed, 0 to 2^32 - 1 (0x4B415652)
    std::int64_t top_k = 0;           // > 0: only the top_k largest logits compete; 0: all
    float top_p = 1.0f;               // in (0, 1): nucleus of that probability; 1: all
    std::int64_t discard = 0;         // generator values skipped before the first draw, so a
                                      // continuation can resume the sequence of an earlier call
};

// prompt: [P] or [1, P] Int32/Int64 ids on CPU. Returns a 1-D Int64 tensor: the prompt
// followed by the generated ids. The prompt runs once through the layers' key/value
// caches, then each new token alone; the ids are those a full forward over all tokens
// so far would choose at every step, bit for bit. Sampling draws from a generator seeded
// afresh (with config.seed) on every call, so equal inputs give equal results. The choice
// of each id is sample_next_token (nn/sampling.h). This is a GenerationSession
// (nn/generation_session.h) stopped at the context; the session goes on past it.
Tensor generate(LanguageModel& model, const Tensor& prompt, const GenerationConfig& config);

}  // namespace kavri
