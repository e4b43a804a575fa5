/*
 * Turns token sequences into next-token-prediction batches. One index covers two kinds of
 * sequence: first the pieces of a shared TokenCache stream, each starting at piece index × window,
 * then owned Int64 vectors appended by add_sequence. sequence_length and copy_sequence choose
 * between the two by where the index falls, and batch, reordered and max_sequence_length read
 * sequences only through them. batch right-pads each row to the longest row in that batch, putting
 * the pad id in inputs and ignore_index in targets. make_causal_lm_batch takes an already
 * rectangular tensor and shifts it without padding.
 */
#include "train/causal_lm_dataset.h"

#include <algorithm>
#include <stdexcept>

#include "core/checks.h"
#include "train/token_cache.h"

namespace kavri {

CausalLMDataset::CausalLMDataset(std::int64_t pad_token_id, std::int64_t ignore_index)
    : pad_token_id_(pad_token_id), ignore_index_(ignore_index) {
    if (pad_token_id == ignore_index) {
        throw std::invalid_argument("CausalLMDataset: pad_token_id and ignore_index must be different");
    }
}

void CausalLMDataset::add_sequence(const std::vector<std::int64_t>& sequence) {
    // Two ids give at least one input/target pair, so a batch always has at least one step.
    if (sequence.size() < 2) {
        throw std::invalid_argument("CausalLMDataset::add_sequence: sequence must contain at least two tokens");
    }
    sequences_.push_back(sequence);
}

void CausalLMDataset::add_sequence_int32(const std::vector<std::int32_t>& sequence) {
    if (sequence.size() < 2) {
        throw std::invalid_argument(
            "CausalLMDataset::add_sequence_int32: sequence must contain at least two tokens");
    }
    // Int32 ids are widened to Int64 one by one by the range constructor.
    sequences_.emplace_back(sequence.begin(), sequence.end());
}

void CausalLMDataset::clear() {
    sequences_.clear();
    // window_ is left as it is; it is only read for piece indices, and none remain.
    pieces_.clear();
    tokens_.reset();
}

std::size_t CausalLMDataset::piece_count(std::size_t tokens, std::size_t seq_len) {
    if (seq_len == 0) throw std::invalid_argument("CausalLMDataset::piece_count: seq_len must be greater than zero");
    // With 10 tokens and seq_len 4 this gives (10 - 2) / 4 + 1 = 3 pieces starting at 0, 4 and 8,
    // holding 5, 5 and 2 ids.
    return tokens < 2 ? 0 : (tokens - 2) / seq_len + 1;
}

CausalLMDataset CausalLMDataset::from_token_cache(std::shared_ptr<const TokenCache> tokens, std::size_t seq_len,
                                                  const std::vector<std::uint64_t>& pieces, std::int64_t pad_token_id,
                                                  std::int64_t ignore_index) {
    CausalLMDataset dataset(pad_token_id, ignore_index);
    if (!tokens) throw std::invalid_argument("CausalLMDataset::from_token_cache: no token cache");
    if (seq_len == 0) throw std::invalid_argument("CausalLMDataset::from_token_cache: seq_len must be greater than zero");
    const std::size_t count = piece_count(tokens->size(), seq_len);
    // Each piece is checked here, so its start is at most size - 2 and sequence_length's
    // subtraction cannot wrap.
    for (const std::uint64_t piece : pieces) {
        if (piece >= count) throw std::out_of_range("CausalLMDataset::from_token_cache: piece index out of range");
    }
    dataset.tokens_ = std::move(tokens);
    dataset.window_ = seq_len;
    dataset.pieces_ = pieces;
    return dataset;
}

CausalLMDataset CausalLMDataset::reordered(const std::vector<std::size_t>& order) const {
    CausalLMDataset result(pad_token_id_, ignore_index_);
    for (const std::size_t index : order) {
        // Every index is checked before anything is built, so a bad order leaves no partial
        // result.
        if (index >= size()) throw std::out_of_range("CausalLMDataset::reordered: index out of range");
    }
    // Pieces always precede owned sequences, so an order mixing the two, or with a sequence before
    // a piece, can only be kept by copying every sequence.
    const bool only_pieces =
        tokens_ && std::all_of(order.begin(), order.end(), [&](std::size_t index) { return index < pieces_.size(); });
    if (only_pieces) {
        result.tokens_ = tokens_;
        result.window_ = window_;
        result.pieces_.reserve(order.size());
        for (const std::size_t index : order) result.pieces_.push_back(pieces_[index]);
        return result;
    }
    result.sequences_.reserve(order.size());
    for (const std::size_t index : order) {
        std::vector<std::int64_t> sequence(sequence_length(index));
        copy_sequence(index, sequence.size(), sequence.data());
        result.sequences_.push_back(std::move(sequence));
    }
    return result;
}

std::size_t CausalLMDataset::sequence_length(std::size_t index) const {
    // Indices past the pieces address sequences_, shifted down by the piece count.
    if (index >= pieces_.size()) return sequences_[index - pieces_.size()].size();
    const std::size_t start = static_cast<std::size_t>(pieces_[index]) * window_;
    // A full piece holds window + 1 ids and overlaps the next by one; the last may be shorter: 10
    // tokens, window 4, piece 2 starts at 8 and holds min(5, 2) = 2.
    return std::min(window_ + 1, tokens_->size() - start);
}

void CausalLMDataset::copy_sequence(std::size_t index, std::size_t length, std::int64_t* out) const {
    if (index >= pieces_.size()) {
        const std::vector<std::int64_t>& s = sequences_[index - pieces_.size()];
        // length must not exceed the sequence's size; callers pass sequence_length(index).
        std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(length), out);
        return;
    }
    tokens_->copy(static_cast<std::size_t>(pieces_[index]) * window_, length, out);
}

std::size_t CausalLMDataset::max_sequence_length() const {
    std::size_t longest = 0;
    for (std::size_t i = 0; i < size(); ++i) longest = std::max(longest, sequence_length(i));
    return longest;
}

std::size_t CausalLMDataset::num_batches(std::size_t batch_size, bool drop_last) const {
    if (batch_size == 0) {
        throw std::invalid_argument("CausalLMDataset::num_batches: batch_size must be greater than zero");
    }
    if (empty()) return 0;
    const std::size_t full = size() / batch_size;
    // For 10 sequences and batch size 4, full is 2; without drop_last a third batch holds the last
    // 2.
    if (drop_last || size() % batch_size == 0) return full;
    return full + 1;
}

CausalLMBatch CausalLMDataset::batch(std::size_t batch_index, std::size_t batch_size, bool drop_last) const {
    if (batch_index >= num_batches(batch_size, drop_last)) {
        throw std::out_of_range("CausalLMDataset::batch: batch index out of range");
    }
    // batch_index < num_batches, so the start lies inside the list and cannot overflow.
    const std::size_t first = batch_index * batch_size;
    // Only the final batch can have fewer rows than batch_size.
    const std::size_t rows = std::min(batch_size, size() - first);

    std::size_t longest = 0;
    for (std::size_t r = 0; r < rows; ++r) longest = std::max(longest, sequence_length(first + r));
    // Every sequence has at least two ids, so steps is at least 1.
    const std::size_t steps = longest - 1;

    CausalLMBatch result;
    result.input = Tensor::empty(Shape{rows, steps}, DType::Int64, Device::cpu());
    result.targets = Tensor::empty(Shape{rows, steps}, DType::Int64, Device::cpu());
    std::int64_t* input = result.input.data_as<std::int64_t>();
    std::int64_t* targets = result.targets.data_as<std::int64_t>();

    std::size_t valid = 0;
    // One scratch buffer sized for the longest row serves every row.
    std::vector<std::int64_t> s(longest);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t length = sequence_length(first + r);
        copy_sequence(first + r, length, s.data());
        // Row [5, 6, 7] in a batch with 4 steps gives input [5, 6, pad, pad] and targets [6, 7,
        // ignore, ignore], adding 2 valid tokens.
        const std::size_t real = length - 1;
        std::int64_t* in_row = input + r * steps;
        std::int64_t* target_row = targets + r * steps;
        std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(real), in_row);
        std::copy(s.begin() + 1, s.begin() + static_cast<std::ptrdiff_t>(length), target_row);
        std::fill(in_row + real, in_row + steps, pad_token_id_);
        std::fill(target_row + real, target_row + steps, ignore_index_);
        valid += real;
    }
    result.batch_size = rows;
    result.sequence_length = steps;
    result.valid_tokens = valid;
    return result;
}

namespace {
template <typename T>
void shift_rows(const Tensor& tokens, std::size_t rows, std::size_t length, Tensor& input, Tensor& targets) {
    // The source is read as rows of `length` contiguous elements, and outputs as rows of `length -
    // 1`.
    const T* source = tokens.data_as<T>();
    T* in = input.data_as<T>();
    T* out = targets.data_as<T>();
    const std::size_t steps = length - 1;
    for (std::size_t r = 0; r < rows; ++r) {
        const T* row = source + r * length;
        std::copy(row, row + steps, in + r * steps);
        std::copy(row + 1, row + length, out + r * steps);
    }
}
}  // namespace

CausalLMBatch make_causal_lm_batch(const Tensor& tokens, std::int64_t ignore_index) {
    (void)ignore_index;  // nothing is padded, so the value never appears
    if (tokens.ndim() != 1 && tokens.ndim() != 2) {
        throw std::runtime_error("make_causal_lm_batch: tokens must be 1D or 2D");
    }
    if (tokens.dtype() != DType::Int32 && tokens.dtype() != DType::Int64) {
        throw std::runtime_error("make_causal_lm_batch: tokens must be Int32 or Int64");
    }
    if (!tokens.device().is_cpu()) throw std::runtime_error("make_causal_lm_batch: tokens must be on CPU");
    if (tokens.numel() == 0) throw std::runtime_error("make_causal_lm_batch: tokens cannot be empty");
    // A one-dimensional tensor is treated as a single row.
    const std::size_t rows = tokens.ndim() == 1 ? 1 : tokens.shape()[0];
    const std::size_t length = tokens.shape()[tokens.ndim() - 1];
    if (length < 2) throw std::invalid_argument("make_causal_lm_batch: sequence length must be at least 2");
    require_storage(tokens, "make_causal_lm_batch");

    const std::size_t steps = length - 1;
    // A one-dimensional source keeps a one-dimensional shape.
    const Shape shape = tokens.ndim() == 1 ? Shape{steps} : Shape{rows, steps};
    CausalLMBatch result;
    result.input = Tensor::empty(shape, tokens.dtype(), Device::cpu());
    result.targets = Tensor::empty(shape, tokens.dtype(), Device::cpu());
    if (tokens.dtype() == DType::Int32) {
        shift_rows<std::int32_t>(tokens, rows, length, result.input, result.targets);
    } else {
        shift_rows<std::int64_t>(tokens, rows, length, result.input, result.targets);
    }
    result.batch_size = rows;
    result.sequence_length = steps;
    // Nothing is padded, so every position counts as valid.
    result.valid_tokens = rows * steps;
    return result;
}

}  // namespace kavri
