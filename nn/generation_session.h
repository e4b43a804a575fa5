#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "nn/generation.h"
#include "nn/kv_cache.h"
#include "nn/language_model.h"
#include "nn/sampling.h"

namespace kavri {

// One continuation of a prompt, produced a token at a time. The session keeps the layers'
// key/value caches between tokens, so each token costs one forward of a single position.
//
// Context window: the model sees at most max_seq_len tokens. A prompt of max_seq_len
// tokens or more is cut to its last max_seq_len - 1 (at least 1). When the window is full
// before a step, it slides: only its last max(1, max_seq_len / 2) tokens are kept, the
// caches are refilled from them (at positions 0, 1, ...), and the step runs on those. So
// a session goes on past the context for as long as config.max_new_tokens allows.
//
// Within the first window every id is exactly what generate() returns with the same model,
// prompt and config (generate() is this session stopped at the context). The sampler's
// generator is seeded once (config.seed, then config.discard values skipped) and runs on
// across windows: one draw per sampled token, none for greedy or fallback choices.
//
// The model is held by reference and must outlive the session; it is only read, so
// several sessions may run on one model in parallel threads while nothing modifies it.
// A session itself is used by one thread at a time. Every step runs without recording a
// graph (NoGradGuard).
class GenerationSession {
public:
    // prompt: token ids (at least one). Throws std::invalid_argument for an empty prompt
    // and for bad sampling options (check_sampling_options). Ids outside the vocabulary
    // fail at the first step, in the embedding.
    GenerationSession(const LanguageModel& model, std::vector<std::int64_t> prompt, const GenerationConfig& config);

    // Produces the next id into `id` and returns true, or returns false once the session
    // has finished (config.max_new_tokens produced, or the end-of-sequence id appended
    // when config.stop_on_eos is set and config.eos_token_id >= 0). An exception from the
    // model leaves the session finished.
    bool next(std::int64_t& id);

    bool finished() const { return finished_; }
    std::size_t produced() const { return produced_; }
    // The tokens the model currently sees (the window), prompt part included.
    const std::vector<std::int64_t>& window() const { return window_; }
    const GenerationConfig& config() const { return config_; }

private:
    // Feeds window_[cached_ ..] through every layer's cache; returns logits [1, V] of the
    // last position.
    Tensor feed_pending();
    void slide();

    const LanguageModel& model_;
    GenerationConfig config_;
    std::vector<std::int64_t> window_;
    std::vector<KVCache> caches_;
    std::size_t cached_ = 0;  // positions of window_ already in the caches
    std::size_t produced_ = 0;
    bool finished_ = false;
    std::mt19937 generator_;
    SamplingScratch scratch_;
};

}  // namespace kavri
