#pragma once

#include <cstddef>
#include <cstdint>

#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/named_parameters.h"

namespace kavri {

// Seed of the learned position table (Note [seeded initialisation]).
constexpr std::uint32_t kLearnedPositionInitSeed = 0x4C504F53u;  // "LPOS"

// A trainable position table added to the token embeddings: y[b][s] = x[b][s] +
// P[position_offset + s], in float. The backward passes the gradient through to the input
// and sums it into the table rows it used, over the batch in increasing order, in float.
class LearnedPositionalEmbedding {
public:
    LearnedPositionalEmbedding(std::size_t max_seq_len, std::size_t embed_dim);

    // Uniform in [-b, b], b = 1 / sqrtf(E), as the token embedding.
    void reset_parameters();
    // input: [S, E] or [B, S, E]; position_offset + S may not exceed max_seq_len.
    Tensor forward(const Tensor& input, std::size_t position_offset = 0) const;

    const Tensor& weight() const { return weight_; }
    Tensor& weight() { return weight_; }
    std::size_t max_seq_len() const { return max_seq_len_; }
    std::size_t embed_dim() const { return embed_dim_; }

    // "weight", after `prefix` (Note [parameter names]).
    std::vector<NamedParameter> named_parameters(const std::string& prefix = "");
    static std::vector<ParameterShape> parameter_shapes(std::size_t max_seq_len, std::size_t embed_dim,
                                                      const std::string& prefix = "");

private:
    template <typename Visit>
    static void parameter_table(std::size_t max_seq_len, std::size_t embed_dim, Visit&& visit) {
        visit("weight", Shape{max_seq_len, embed_dim}, &LearnedPositionalEmbedding::weight_);
    }

    std::size_t max_seq_len_;
    std::size_t embed_dim_;
    Tensor weight_;  // [max_seq_len, E]
};

}  // namespace kavri
