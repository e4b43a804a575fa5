#include "nn/embedding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "autograd/autograd.h"
#include "core/checks.h"
#include "core/parallel.h"
#include "nn/init.h"

namespace kavri {

namespace {

constexpr std::size_t kScatterGrain = 16384;  // table elements cleared or added worth a thread

// Reads the id at linear position i (Int32 sign-extended, or Int64) and checks it
// against the table. The caller has checked the element type.
std::size_t read_token(const Tensor& ids, std::size_t i, std::size_t vocab_size) {
    std::int64_t token = 0;
    if (ids.dtype() == DType::Int32) {
        token = ids.data_as<std::int32_t>()[i];
    } else if (ids.dtype() == DType::Int64) {
        token = ids.data_as<std::int64_t>()[i];
    } else {
        throw std::runtime_error("Embedding: input dtype must be Int32 or Int64");
    }
    if (token < 0) throw std::out_of_range("Embedding: token index cannot be negative");
    if (static_cast<std::uint64_t>(token) >= vocab_size) {
        throw std::out_of_range("Embedding: token index is outside vocabulary");
    }
    return static_cast<std::size_t>(token);
}

// out: [count, dim]; weight: [vocab_size, dim]; ids: [count] (any shape, row-major).
void embedding_forward_kernel(float* out, const float* weight, const Tensor& ids, std::size_t count,
                              std::size_t vocab_size, std::size_t dim) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t token = read_token(ids, i, vocab_size);
        std::memcpy(out + i * dim, weight + token * dim, dim * sizeof(float));
    }
}

// dweight: [vocab_size, dim], filled here; grad: [count, dim]; ids: [count]. Rows are added
// in order of occurrence, so a repeated token receives its gradient rows summed in that
// order. Threads take column blocks of the table: each element still receives its terms
// in that order, whatever the thread count (Note [deterministic threads]).
void embedding_backward_kernel(float* __restrict dweight, const float* __restrict grad, const Tensor& ids,
                               std::size_t count, std::size_t vocab_size, std::size_t dim) {
    std::vector<std::size_t> tokens(count);
    for (std::size_t i = 0; i < count; ++i) tokens[i] = read_token(ids, i, vocab_size);
    const std::size_t per_column = count + vocab_size;  // elements added or cleared per column
    const std::size_t grain = std::max<std::size_t>(1, kScatterGrain / std::max<std::size_t>(1, per_column));
    parallel::for_ranges(dim, grain, 16, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t row = 0; row < vocab_size; ++row) std::fill(dweight + row * dim + c0, dweight + row * dim + c1, 0.0f);
        for (std::size_t i = 0; i < count; ++i) {
            float* dst = dweight + tokens[i] * dim;
            const float* src = grad + i * dim;
            for (std::size_t j = c0; j < c1; ++j) dst[j] += src[j];
        }
    });
}

std::shared_ptr<AutogradNode> make_embedding_node(const Tensor& ids, const Tensor& weight, std::size_t vocab_size,
                                                  std::size_t embedding_dim) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {weight};
    node->backward = [ids, weight, vocab_size, embedding_dim](const Tensor& grad) {
        if (grad.ndim() != ids.ndim() + 1) throw std::runtime_error("Embedding backward: gradient rank mismatch");
        const auto& gdims = grad.shape().dimensions();
        if (gdims.back() != embedding_dim) {
            throw std::runtime_error("Embedding backward: gradient embedding dimension mismatch");
        }
        const auto& idims = ids.shape().dimensions();
        for (std::size_t d = 0; d < idims.size(); ++d) {
            if (gdims[d] != idims[d]) throw std::runtime_error("Embedding backward: gradient shape mismatch");
        }
        if (grad.dtype() != DType::Float32) throw std::runtime_error("Embedding backward: gradient must be Float32");

        Tensor dweight = Tensor::uninitialized(Shape{vocab_size, embedding_dim}, DType::Float32, weight.device());
        embedding_backward_kernel(dweight.data_as<float>(), grad.data_as<float>(), ids, ids.numel(), vocab_size,
                                  embedding_dim);
        deliver_gradient(weight, dweight);
    };
    return node;
}

}  // namespace

Embedding::Embedding(std::size_t vocab_size, std::size_t embedding_dim)
    : vocab_size_(vocab_size), embedding_dim_(embedding_dim) {
    if (vocab_size_ == 0) throw std::invalid_argument("Embedding: vocab_size must be greater than zero");
    if (embedding_dim_ == 0) throw std::invalid_argument("Embedding: embedding_dim must be greater than zero");
    weight_ = Tensor::empty(Shape{vocab_size_, embedding_dim_}, DType::Float32, Device::cpu());
    weight_.requires_grad_(true);
    reset_parameters();
}

void Embedding::reset_parameters() {
    if (weight_.dtype() != DType::Float32) {
        throw std::runtime_error("Embedding::reset_parameters: weight must be Float32");
    }
    if (!weight_.device().is_cpu()) {
        throw std::runtime_error("Embedding::reset_parameters: only CPU device is currently supported");
    }
    require_parameter(weight_, Shape{vocab_size_, embedding_dim_}, "Embedding::reset_parameters", "weight");
    // See Note [seeded initialisation]; the table is filled row by row, i.e. in storage order.
    std::mt19937 generator(kEmbeddingInitSeed);
    fill_uniform(weight_, generator, embedding_init_bound(embedding_dim_));
}

Tensor Embedding::forward(const Tensor& input) const {
    if (input.ndim() == 0) throw std::runtime_error("Embedding::forward: input must have at least one dimension");
    if (input.dtype() != DType::Int32 && input.dtype() != DType::Int64) {
        throw std::runtime_error("Embedding::forward: input must use Int32 or Int64");
    }
    if (!input.device().is_cpu()) throw std::runtime_error("Embedding::forward: only CPU device is currently supported");
    if (!weight_.device().is_cpu()) throw std::runtime_error("Embedding::forward: weight must be on CPU");
    require_parameter(weight_, Shape{vocab_size_, embedding_dim_}, "Embedding::forward", "weight");

    std::vector<std::size_t> out_dims = input.shape().dimensions();
    out_dims.push_back(embedding_dim_);
    // Every row is copied from the table (a bad id throws before the tensor is seen).
    Tensor output = Tensor::uninitialized(Shape(out_dims), DType::Float32, input.device());
    embedding_forward_kernel(output.data_as<float>(), weight_.data_as<float>(), input, input.numel(), vocab_size_,
                             embedding_dim_);
    if (weight_.requires_grad()) output.set_grad_fn(make_embedding_node(input, weight_, vocab_size_, embedding_dim_));
    return output;
}

std::vector<NamedParameter> Embedding::named_parameters(const std::string& prefix) {
    std::vector<NamedParameter> out;
    parameter_table(vocab_size_, embedding_dim_, collect_parameters(*this, prefix, out));
    return out;
}

std::vector<ParameterShape> Embedding::parameter_shapes(std::size_t vocab_size, std::size_t embedding_dim,
                                                      const std::string& prefix) {
    std::vector<ParameterShape> out;
    parameter_table(vocab_size, embedding_dim, collect_shapes(prefix, out));
    return out;
}

}  // namespace kavri
