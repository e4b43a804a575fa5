#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/tensor.h"

namespace kavri {

class TokenCache;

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
    void clear();
    std::size_t size() const { return pieces_.size() + sequences_.size(); }
    bool empty() const { return size() == 0; }
    std::size_t max_sequence_length() const;
    std::int64_t pad_token_id() const { return pad_token_id_; }
    std::int64_t ignore_index() const { return ignore_index_; }

    std::size_t num_batches(std::size_t batch_size, bool drop_last) const;
    CausalLMBatch batch(std::size_t batch_index, std::size_t batch_size, bool drop_last) const;

    // Note [pieces of a token stream]
    // A token stream of n ids is cut into pieces of seq_len + 1 ids starting at 0, seq_len,
    // 2 seq_len, ... while at least two ids remain, so every id after the first is a
    // prediction target exactly once and the last piece may be shorter.
    static std::size_t piece_count(std::size_t tokens, std::size_t seq_len);
    // A dataset whose sequences are the given pieces of the cache's stream, in the given
    // order, read from the mapped file when a batch is built: the ids are never copied into
    // the dataset, which keeps the cache alive. Sequences added later follow the pieces.
    static CausalLMDataset from_token_cache(std::shared_ptr<const TokenCache> tokens, std::size_t seq_len,
                                            const std::vector<std::uint64_t>& pieces, std::int64_t pad_token_id,
                                            std::int64_t ignore_index);

    // The sequences at `order` (indices into this dataset), in that order. When every chosen
    // sequence is a piece of the token cache the result is pieces of the same cache (no ids are
    // copied); otherwise each sequence is copied. Batches are the same either way.
    CausalLMDataset reordered(const std::vector<std::size_t>& order) const;

private:
    std::size_t sequence_length(std::size_t index) const;
    // Copies sequence `index` (length `length`) to out.
    void copy_sequence(std::size_t index, std::size_t length, std::int64_t* out) const;

    std::shared_ptr<const TokenCache> tokens_;  // the stream the pieces are cut from
    std::size_t window_ = 0;                    // seq_len of the pieces
    std::vector<std::uint64_t> pieces_;         // piece indices; the dataset's first sequences
    std::vector<std::vector<std::int64_t>> sequences_;  // each holds at least two ids
    std::int64_t pad_token_id_;
    std::int64_t ignore_index_;
};

// A batch from an already rectangular token tensor [L] or [rows, L]; keeps its Int32 or
// Int64 element type and pads nothing.
CausalLMBatch make_causal_lm_batch(const Tensor& tokens, std::int64_t ignore_index);

}  // namespace kavri
