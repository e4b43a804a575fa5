#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "nn/named_parameters.h"

namespace kavri {

// Token-id lookup into a trainable table: ids of any shape (rank >= 1, Int32 or Int64)
// give Float32 rows of length embedding_dim; the backward scatters the gradient rows
// back into the table rows that were used.
class Embedding {
public:
    Embedding(std::size_t vocab_size, std::size_t embedding_dim);

    void reset_parameters();
    Tensor forward(const Tensor& input) const;

    const Tensor& weight() const { return weight_; }
    Tensor& weight() { return weight_; }
    std::size_t vocab_size() const { return vocab_size_; }
    std::size_t embedding_dim() const { return embedding_dim_; }

    // "weight", after `prefix` (Note [parameter names]).
    std::vector<NamedParameter> named_parameters(const std::string& prefix = "");
    static std::vector<ParameterShape> parameter_shapes(std::size_t vocab_size, std::size_t embedding_dim,
                                                      const std::string& prefix = "");

private:
    template <typename Visit>
    static void parameter_table(std::size_t vocab_size, std::size_t embedding_dim, Visit&& visit) {
        visit("weight", Shape{vocab_size, embedding_dim}, &Embedding::weight_);
    }


    std::size_t vocab_size_;
    std::size_t embedding_dim_;
    Tensor weight_;  // [vocab_size, embedding_dim]
};

}  // namespace kavri
