#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "nn/generation.h"

namespace kavri {

// The sampling step of generation: chooses the next token id from one row of logits.
//
// logits: [vocab]. `config.temperature` <= 0 picks the first largest logit and draws
// nothing. Otherwise one value is drawn from `generator` and the id is found by a
// single-precision walk over the weights exp(logit/T - max) of the candidates, in
// increasing id order. The candidates are every id, or, with `config.top_k` > 0, the
// top_k largest logits (equal logits ranked by the lower id), and then, with
// `config.top_p` < 1, the smallest prefix of those in that ranking whose share of the
// candidates' total weight reaches top_p. With neither option the step is exactly the
// plain temperature sampler. Weights that do not sum to a finite positive total fall
// back to the greedy choice without a draw.
//
// scratch: reused between calls (weights and ranking); its contents are not part of
// the interface.
struct SamplingScratch {
    std::vector<float> weights;
    std::vector<std::size_t> order;
    std::vector<unsigned char> kept;
};

std::size_t sample_next_token(const float* logits, std::size_t vocab, const GenerationConfig& config,
                              std::mt19937& generator, SamplingScratch& scratch);

// Checks the sampling options of `config` (temperature, top_k, top_p, seed), throwing
// std::invalid_argument with a "generate: ..." message for the first bad one.
void check_sampling_options(const GenerationConfig& config);

}  // namespace kavri
