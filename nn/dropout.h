#pragma once

#include <cstddef>
#include <cstdint>

#include "core/tensor.h"

namespace kavri {

// Inverted dropout (Note [dropout mask]): in training, each element is zeroed with
// probability p and the kept ones are scaled by 1 / (1 - p); otherwise the input passes
// unchanged. The mask of a call is a function of (seed, call number, element index)
// alone: the same seed gives the same masks on any thread count, and a run restarted
// with the same seed and call count repeats them.
// The seed of dropout site `site` of a module seeded with `seed`: a model's sites (its
// embeddings, each block's branches and attention weights) draw independent masks from
// one user seed. seed XOR (site * 0x9E3779B97F4A7C15), modulo 2^64.
inline std::uint64_t dropout_site_seed(std::uint64_t seed, std::uint64_t site) {
    return seed ^ (site * 0x9E3779B97F4A7C15ull);
}

class Dropout {
public:
    // p in [0, 1). Training mode on, as layers start in torch.
    Dropout(float p, std::uint64_t seed);

    // Training with p > 0: a new tensor with the mask of call number call_count(), which
    // then advances by one. Otherwise the input tensor itself (no copy, no node).
    Tensor forward(const Tensor& input);
    // The same with an explicit call number; the counter does not move.
    Tensor forward(const Tensor& input, std::uint64_t call) const;

    float p() const { return p_; }
    std::uint64_t seed() const { return seed_; }
    bool is_training() const { return training_; }
    void train(bool enabled) { training_ = enabled; }
    std::uint64_t call_count() const { return calls_; }
    void set_call_count(std::uint64_t calls) { calls_ = calls; }
    // Moves the counter as `forwards` calls of forward(input) would: by `forwards` when
    // they would drop, not at all otherwise.
    void advance(std::uint64_t forwards) {
        if (training_ && p_ > 0.0f) calls_ += forwards;
    }

private:
    float p_;
    std::uint64_t seed_;
    bool training_ = true;
    std::uint64_t calls_ = 0;
};

}  // namespace kavri
