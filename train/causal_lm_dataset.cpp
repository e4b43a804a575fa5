#include "train/causal_lm_dataset.h"

#include <algorithm>
#include <stdexcept>

#include "core/checks.h"

namespace kavri {

CausalLMDataset::CausalLMDataset(std::int64_t pad_token_id, std::int64_t ignore_index)
    : pad_token_id_(pad_token_id), ignore_index_(ignore_index) {
    if (pad_token_id == ignore_index) {
        throw std::invalid_argument("CausalLMDataset: pad_token_id and ignore_index must be different");
    }
}

void CausalLMDataset::add_sequence(const std::vector<std::int64_t>& sequence) {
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
    sequences_.emplace_back(sequence.begin(), sequence.end());
}

std::size_t CausalLMDataset::max_sequence_length() const {
    std::size_t longest = 0;
    for (const auto& sequence : sequences_) longest = std::max(longest, sequence.size());
    return longest;
}

std::size_t CausalLMDataset::num_batches(std::size_t batch_size, bool drop_last) const {
    if (batch_size == 0) {
        throw std::invalid_argument("CausalLMDataset::num_batches: batch_size must be greater than zero");
    }
    if (sequences_.empty()) return 0;
    const std::size_t full = sequences_.size() / batch_size;
    if (drop_last || sequences_.size() % batch_size == 0) return full;
    return full + 1;
}

CausalLMBatch CausalLMDataset::batch(std::size_t batch_index, std::size_t batch_size, bool drop_last) const {
    if (batch_index >= num_batches(batch_size, drop_last)) {
        throw std::out_of_range("CausalLMDataset::batch: batch index out of range");
    }
    // batch_index < num_batches, so the start lies inside the list and cannot overflow.
    const std::size_t first = batch_index * batch_size;
    const std::size_t rows = std::min(batch_size, sequences_.size() - first);

    std::size_t longest = 0;
    for (std::size_t r = 0; r < rows; ++r) longest = std::max(longest, sequences_[first + r].size());
    const std::size_t steps = longest - 1;

    CausalLMBatch result;
    result.input = Tensor::empty(Shape{rows, steps}, DType::Int64, Device::cpu());
    result.targets = Tensor::empty(Shape{rows, steps}, DType::Int64, Device::cpu());
    std::int64_t* input = result.input.data_as<std::int64_t>();
    std::int64_t* targets = result.targets.data_as<std::int64_t>();

    std::size_t valid = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::vector<std::int64_t>& s = sequences_[first + r];
        const std::size_t real = s.size() - 1;
        std::int64_t* in_row = input + r * steps;
        std::int64_t* target_row = targets + r * steps;
        std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(real), in_row);
        std::copy(s.begin() + 1, s.end(), target_row);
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
    const std::size_t rows = tokens.ndim() == 1 ? 1 : tokens.shape()[0];
    const std::size_t length = tokens.shape()[tokens.ndim() - 1];
    if (length < 2) throw std::invalid_argument("make_causal_lm_batch: sequence length must be at least 2");
    require_storage(tokens, "make_causal_lm_batch");

    const std::size_t steps = length - 1;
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
    result.valid_tokens = rows * steps;
    return result;
}

}  // namespace kavri
