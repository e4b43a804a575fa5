#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/tensor.h"

namespace kavri {

// One next-token-prediction batch: targets are the inputs shifted left by one position.
struct CausalLMBatch {
    Tensor input;    // [rows, steps] (or [steps] for a one-dimensional source)
    Tensor targets;  // same shape and dtype as input
    std::size_t batch_size = 0;       // rows actually present
    std::size_t sequence_length = 0;  // steps per row
    std::size_t valid_tokens = 0;     // positions whose target is a real token
};

// Token sequences held in memory and cut, in insertion order, into right-padded
// causal-LM batches of Int64 ids.
class CausalLMDataset {
public:
    CausalLMDataset(std::int64_t pad_token_id, std::int64_t ignore_index);

    void add_sequence(const std::vector<std::int64_t>& sequence);
    void add_sequence_int32(const std::vector<std::int32_t>& sequence);
    void clear() { sequences_.clear(); }
    std::size_t size() const { return sequences_.size(); }
    bool empty() const { return sequences_.empty(); }
    std::size_t max_sequence_length() const;
    std::int64_t pad_token_id() const { return pad_token_id_; }
    std::int64_t ignore_index() const { return ignore_index_; }

    std::size_t num_batches(std::size_t batch_size, bool drop_last) const;
    CausalLMBatch batch(std::size_t batch_index, std::size_t batch_size, bool drop_last) const;

private:
    std::vector<std::vector<std::int64_t>> sequences_;  // each holds at least two ids
    std::int64_t pad_token_id_;
    std::int64_t ignore_index_;
};

// A batch from an already rectangular token tensor [L] or [rows, L]; keeps its Int32 or
// Int64 element type and pads nothing.
CausalLMBatch make_causal_lm_batch(const Tensor& tokens, std::int64_t ignore_index);

}  // namespace kavri
