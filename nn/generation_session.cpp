#include "nn/generation_session.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "autograd/grad_mode.h"
#include "ops/elementwise.h"

namespace kavri {

GenerationSession::GenerationSession(const LanguageModel& model, std::vector<std::int64_t> prompt,
                                     const GenerationConfig& config)
    : model_(model), config_(config), window_(std::move(prompt)), caches_(model.num_layers()) {
    if (window_.empty()) throw std::invalid_argument("GenerationSession: prompt cannot be empty");
    check_sampling_options(config_);
    const std::size_t max_len = model_.max_seq_len();
    if (window_.size() >= max_len) {
        // Room for at least one new token in the first window.
        const std::size_t keep = max_len > 1 ? max_len - 1 : 1;
        window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(keep));
    }
    generator_.seed(static_cast<std::uint32_t>(config_.seed));
    generator_.discard(static_cast<unsigned long long>(config_.discard));
    if (config_.max_new_tokens == 0) finished_ = true;
}

void GenerationSession::slide() {
    const std::size_t keep = std::max<std::size_t>(1, model_.max_seq_len() / 2);
    window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(std::min(keep, window_.size())));
    for (KVCache& cache : caches_) cache.clear();
    cached_ = 0;
}

// Every kernel of the forward computes a row from that row alone (and, in attention, from
// the keys and values of the positions before it), in the same order whatever the number
// of rows; so the logits of position p equal row p of a full forward over the first p + 1
// tokens, bit for bit, however the positions were split into feeds.
Tensor GenerationSession::feed_pending() {
    const std::size_t E = model_.embed_dim();
    const std::size_t count = window_.size() - cached_;
    Tensor tokens = Tensor::empty(Shape{count}, DType::Int64, Device::cpu());
    std::memcpy(tokens.data(), window_.data() + cached_, count * sizeof(std::int64_t));
    Tensor x = model_.embed(tokens, cached_);
    for (std::size_t l = 0; l < caches_.size(); ++l) x = model_.decoder().layer(l).forward_cached(x, caches_[l]);
    cached_ += count;
    // Only the last row reaches the head.
    Tensor last = Tensor::empty(Shape{1, E}, DType::Float32, Device::cpu());
    std::memcpy(last.data(), x.data_as<float>() + (count - 1) * E, E * sizeof(float));
    return model_.project(last);
}

bool GenerationSession::next(std::int64_t& id) {
    if (finished_) return false;
    NoGradGuard no_grad;
    try {
        if (window_.size() >= model_.max_seq_len()) slide();
        const Tensor logits = feed_pending();
        const std::size_t vocab = logits.shape().dimensions().back();
        id = static_cast<std::int64_t>(sample_next_token(logits.data_as<float>(), vocab, config_, generator_, scratch_));
    } catch (...) {
        // The caches may hold part of a feed: the session cannot go on consistently.
        finished_ = true;
        throw;
    }
    window_.push_back(id);
    ++produced_;
    if (produced_ >= config_.max_new_tokens ||
        (config_.stop_on_eos && config_.eos_token_id >= 0 && id == config_.eos_token_id)) {
        finished_ = true;
    }
    return true;
}

}  // namespace kavri
