/*
 * Builds a fixed sinusoid table once in the constructor and adds its leading rows to inputs in
 * forward. The constructor rejects zero sizes, allocates a Float32 CPU tensor and fills it.
 * Forward checks rank, dtype, device, last dimension and sequence length, copies the first S rows
 * into a fresh [S, E] tensor and leaves the broadcasting add to repeat it over any leading
 * dimensions.
 */
#include "nn/positional_encoding.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ops/elementwise.h"

namespace kavri {

namespace {

// encoding: [max_seq_len, dim]. Column pair (2k, 2k + 1) shares the denominator
// 10000^(2k / dim); even columns take the sine, odd ones the cosine of p / denominator
// (a division, not a multiplication by the reciprocal), all in double, rounded once.
void fill_sinusoid_table(float* encoding, std::size_t max_seq_len, std::size_t dim) {
    std::vector<double> denominator(dim);
    for (std::size_t i = 0; i < dim; ++i) {
        // i - (i % 2) gives both columns of a pair the same even exponent: with dim 4, columns 2
        // and 3 both use 10000^(2/4) = 100, while columns 0 and 1 use 1.
        denominator[i] = std::pow(10000.0, static_cast<double>(i - (i % 2)) / static_cast<double>(dim));
    }
    for (std::size_t p = 0; p < max_seq_len; ++p) {
        float* row = encoding + p * dim;
        const double position = static_cast<double>(p);
        for (std::size_t i = 0; i < dim; ++i) {
            const double angle = position / denominator[i];
            row[i] = static_cast<float>(i % 2 == 0 ? std::sin(angle) : std::cos(angle));
        }
    }
}

}  // namespace

PositionalEncoding::PositionalEncoding(std::size_t max_seq_len, std::size_t embedding_dim)
    : max_seq_len_(max_seq_len), embedding_dim_(embedding_dim) {
    // Both sizes must be positive before the table is allocated, so the table always has at least
    // one row and one column.
    if (max_seq_len_ == 0) throw std::invalid_argument("PositionalEncoding: max_seq_len must be greater than zero");
    if (embedding_dim_ == 0) throw std::invalid_argument("PositionalEncoding: embedding_dim must be greater than zero");
    encoding_ = Tensor::empty(Shape{max_seq_len_, embedding_dim_}, DType::Float32, Device::cpu());
    if (encoding_.dtype() != DType::Float32) throw std::runtime_error("PositionalEncoding: encoding must be Float32");
    if (!encoding_.device().is_cpu()) {
        throw std::runtime_error("PositionalEncoding: only CPU device is currently supported");
    }
    fill_sinusoid_table(encoding_.data_as<float>(), max_seq_len_, embedding_dim_);
}

Tensor PositionalEncoding::forward(const Tensor& input) const {
    const std::size_t rank = input.ndim();
    if (rank < 2) throw std::runtime_error("PositionalEncoding::forward: input must have at least 2 dimensions");
    if (input.dtype() != DType::Float32) throw std::runtime_error("PositionalEncoding::forward: input must be Float32");
    if (!input.device().is_cpu()) {
        throw std::runtime_error("PositionalEncoding::forward: only CPU device is currently supported");
    }
    if (!encoding_.device().is_cpu()) throw std::runtime_error("PositionalEncoding::forward: encoding must be on CPU");
    const auto& dims = input.shape().dimensions();
    if (dims[rank - 1] != embedding_dim_) {
        throw std::runtime_error(
            "PositionalEncoding::forward: input embedding dimension does not match configured embedding dimension");
    }
    const std::size_t seq_len = dims[rank - 2];
    // A sequence exactly max_seq_len long is allowed and uses every row of the table.
    if (seq_len > max_seq_len_) {
        throw std::out_of_range("PositionalEncoding::forward: sequence length exceeds max_seq_len");
    }
    // The copied rows form an [S, E] tensor matching the input's last two dimensions, which the
    // add broadcasts over any batch dimensions; with S = 0 there is nothing to copy and the memcpy
    // is skipped.
    Tensor positions = Tensor::zeros(Shape{seq_len, embedding_dim_}, DType::Float32, input.device());
    if (seq_len > 0) {
        std::memcpy(positions.data(), encoding_.data(), seq_len * embedding_dim_ * sizeof(float));
    }
    return add(input, positions);
}

}  // namespace kavri
