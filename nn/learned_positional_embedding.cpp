/*
 * Adds a trainable per-position table to Float32 CPU activations and back-propagates through it.
 * forward validates rank, width and the position window, then calls add_positions over the
 * flattened batch * seq rows. If the input or the table wants a gradient, forward attaches a node
 * whose backward copies the gradient to the input and folds it into the used table rows through
 * accumulate_positions. Both helpers split their work through parallel::for_ranges. The header's
 * parameter_table gives names and shapes to both named_parameters and parameter_shapes.
 */
#include "nn/learned_positional_embedding.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>

#include "autograd/autograd.h"
#include "core/parallel.h"
#include "nn/init.h"

namespace kavri {

namespace {

// out, input: [batch, seq, E]; table: [max_seq_len, E], rows offset .. offset + seq - 1 used.
void add_positions(float* out, const float* input, const float* table, std::size_t batch, std::size_t seq,
                   std::size_t embed, std::size_t offset) {
    const std::size_t rows = batch * seq;
    // The grain aims at about 16384 floats per chunk: with embed 512 each chunk holds 32 rows, and
    // an embed above 16384 still gets one row per chunk.
    const std::size_t grain = std::max<std::size_t>(1, 16384 / embed);
    // Rows are independent outputs (Note [deterministic threads]).
    parallel::for_ranges(rows, grain, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            // r % seq recovers the position inside its sequence for a flattened row: with seq 3
            // and offset 5, row r = 4 (batch 1, position 1) reads table row 6.
            const float* p = table + (offset + r % seq) * embed;
            for (std::size_t e = 0; e < embed; ++e) out[r * embed + e] = input[r * embed + e] + p[e];
        }
    });
}

// dtable: [max_seq_len, E] (rows offset .. offset + seq - 1 accumulated into); grad: [batch, seq, E].
// Each table row sums its batch items in increasing order; rows are split between threads.
void accumulate_positions(float* dtable, const float* grad, std::size_t batch, std::size_t seq, std::size_t embed,
                          std::size_t offset) {
    // Each chunk index is a position s that touches batch * embed floats, so the grain divides by
    // both; the inner max keeps a zero batch from dividing by zero.
    const std::size_t grain = std::max<std::size_t>(1, 16384 / (embed * std::max<std::size_t>(1, batch)));
    // Splitting by position rather than by batch item gives every table row a single writer, so no
    // two threads add into the same row and the summation order does not depend on the thread
    // count.
    parallel::for_ranges(seq, grain, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
            float* d = dtable + (offset + s) * embed;
            for (std::size_t b = 0; b < batch; ++b) {
                const float* g = grad + (b * seq + s) * embed;
                for (std::size_t e = 0; e < embed; ++e) d[e] = d[e] + g[e];
            }
        }
    });
}

}  // namespace

LearnedPositionalEmbedding::LearnedPositionalEmbedding(std::size_t max_seq_len, std::size_t embed_dim)
    : max_seq_len_(max_seq_len), embed_dim_(embed_dim) {
    if (max_seq_len_ == 0) {
        throw std::invalid_argument("LearnedPositionalEmbedding: max_seq_len must be greater than zero");
    }
    if (embed_dim_ == 0) throw std::invalid_argument("LearnedPositionalEmbedding: embed_dim must be greater than zero");
    weight_ = Tensor::empty(Shape{max_seq_len_, embed_dim_}, DType::Float32, Device::cpu());
    weight_.requires_grad_(true);
    reset_parameters();
}

void LearnedPositionalEmbedding::reset_parameters() {
    require_parameter(weight_, Shape{max_seq_len_, embed_dim_}, "LearnedPositionalEmbedding::reset_parameters",
                      "weight");
    // A fresh generator from a fixed seed makes every reset produce the same table, whatever other
    // layers have drawn.
    std::mt19937 generator(kLearnedPositionInitSeed);
    fill_uniform(weight_, generator, embedding_init_bound(embed_dim_));
}

Tensor LearnedPositionalEmbedding::forward(const Tensor& input, std::size_t position_offset) const {
    const std::size_t rank = input.ndim();
    if (rank != 2 && rank != 3) throw std::runtime_error("LearnedPositionalEmbedding::forward: input must be 2D or 3D");
    if (input.dtype() != DType::Float32) {
        throw std::runtime_error("LearnedPositionalEmbedding::forward: only Float32 is currently supported");
    }
    if (!input.device().is_cpu()) {
        throw std::runtime_error("LearnedPositionalEmbedding::forward: only CPU device is currently supported");
    }
    const auto& dims = input.shape().dimensions();
    if (dims[rank - 1] != embed_dim_) {
        throw std::runtime_error("LearnedPositionalEmbedding::forward: input last dimension must be " +
                                 std::to_string(embed_dim_) + ", got " + std::to_string(dims[rank - 1]));
    }
    const std::size_t seq = dims[rank - 2];
    // A 2D input counts as one batch item, so [S, E] and [1, S, E] use the same table rows.
    const std::size_t batch = rank == 3 ? dims[0] : 1;
    // Written as two comparisons so that offset + seq cannot wrap: with max_seq_len 8, offset 6
    // and seq 3, the check 3 > 8 - 6 throws; offset 8 with seq 0 passes.
    if (position_offset > max_seq_len_ || seq > max_seq_len_ - position_offset) {
        throw std::out_of_range("LearnedPositionalEmbedding::forward: sequence length exceeds max_seq_len");
    }
    require_parameter(weight_, Shape{max_seq_len_, embed_dim_}, "LearnedPositionalEmbedding::forward", "weight");

    Tensor output = Tensor::uninitialized(input.shape(), DType::Float32, input.device());  // every row written
    if (input.numel() > 0) {
        add_positions(output.data_as<float>(), input.data_as<float>(), weight_.data_as<float>(), batch, seq,
                      embed_dim_, position_offset);
    }
    if (!input.requires_grad() && !weight_.requires_grad()) return output;

    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input, weight_};
    // The lambda captures a Tensor and plain sizes rather than this, so the node does not refer
    // back to the module object.
    const Tensor weight = weight_;
    const std::size_t embed = embed_dim_, max_len = max_seq_len_;
    node->backward = [input, weight, batch, seq, embed, max_len, position_offset](const Tensor& grad) {
        if (grad.dtype() != DType::Float32) {
            throw std::runtime_error("LearnedPositionalEmbedding backward: gradient must be Float32");
        }
        if (grad.shape() != input.shape()) {
            throw std::runtime_error("LearnedPositionalEmbedding backward: gradient shape mismatch");
        }
        const bool want_input = input.requires_grad();
        const bool want_weight = weight.requires_grad();
        Tensor dinput, dweight;
        if (want_input) {
            dinput = Tensor::zeros(input.shape(), DType::Float32, input.device());
            std::copy(grad.data_as<float>(), grad.data_as<float>() + grad.numel(), dinput.data_as<float>());
        }
        if (want_weight) {
            // This gradient has the full table shape. Only rows position_offset .. position_offset
            // + seq - 1 become nonzero; the rest keep the zeros that accumulate_positions adds
            // into.
            dweight = Tensor::zeros(Shape{max_len, embed}, DType::Float32, weight.device());
            if (grad.numel() > 0) {
                accumulate_positions(dweight.data_as<float>(), grad.data_as<float>(), batch, seq, embed,
                                     position_offset);
            }
        }
        if (want_input) deliver_gradient(input, dinput);
        if (want_weight) deliver_gradient(weight, dweight);
    };
    output.set_grad_fn(node);
    return output;
}

std::vector<NamedParameter> LearnedPositionalEmbedding::named_parameters(const std::string& prefix) {
    std::vector<NamedParameter> out;
    parameter_table(max_seq_len_, embed_dim_, collect_parameters(*this, prefix, out));
    return out;
}

std::vector<ParameterShape> LearnedPositionalEmbedding::parameter_shapes(std::size_t max_seq_len, std::size_t embed_dim,
                                                                       const std::string& prefix) {
    std::vector<ParameterShape> out;
    parameter_table(max_seq_len, embed_dim, collect_shapes(prefix, out));
    return out;
}

}  // namespace kavri
