/*
 * Computes logits against the shared embedding table, logits = x T^T + b, and records a backward
 * node when the input, the table or the bias needs a gradient. The forward and both backward paths
 * are thin wrappers over dense_f32 that differ only in operand strides and which tensor serves as
 * the left or right factor. The forward checks the table and bias shapes with require_parameter
 * before reading them, and it skips the kernel when there are no rows or the vocabulary is empty.
 */
#include "nn/tied_output_head.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/autograd.h"
#include "core/block_pool.h"
#include "kernels/dense.h"
#include "nn/init.h"

namespace kavri {

namespace {

// out: [rows, V]; input: [rows, E]; table: [V, E]; bias: [V] or null.
// out[r][v] = (sum over k of x[r][k] * T[v][k], float, k ascending) + b[v]. The table is
// transposed once per call so that the sum walks contiguous rows.
void tied_head_forward_kernel(float* out, const float* input, const float* table, const float* bias,
                              std::size_t rows, std::size_t embed_dim, std::size_t vocab) {
    // Pooled scratch of E * V floats, rebuilt on every forward: for V = 1000 and E = 64 that is
    // 64000 floats transposed per call.
    detail::PooledVector<float> table_t(embed_dim * vocab);  // [E, V]
    transpose_f32(table_t.data(), table, vocab, embed_dim);
    // Left operand x read with row stride E and column stride 1; inner length K = E, output width
    // N = V.
    dense_f32(out, input, embed_dim, 1, table_t.data(), bias, rows, embed_dim, vocab);
}

// dinput: [rows, E]; grad: [rows, V]; table: [V, E].
// dinput[r][k] = sum over v of g[r][v] * T[v][k], float, v ascending.
void tied_head_backward_input_kernel(float* dinput, const float* grad, const float* table, std::size_t rows,
                                     std::size_t embed_dim, std::size_t vocab) {
    // The [V, E] table already has the inner index V as its rows, so no transpose is needed: K = V
    // and N = E.
    dense_f32(dinput, grad, vocab, 1, table, nullptr, rows, vocab, embed_dim);
}

// dtable: [V, E]; input: [rows, E]; grad: [rows, V].
// dtable[v][k] = sum over r of g[r][v] * x[r][k], float, r ascending: A = g^T through strides.
void tied_head_backward_table_kernel(float* dtable, const float* input, const float* grad, std::size_t rows,
                                     std::size_t embed_dim, std::size_t vocab) {
    // Reading grad with row stride 1 and column stride V gives A[v][r] = g[r][v] without a copy; M
    // = V output rows and K = rows.
    dense_f32(dtable, grad, 1, vocab, input, nullptr, vocab, rows, embed_dim);
}

void deliver(const Tensor& tensor, const Tensor& gradient) {
    if (!tensor.requires_grad()) return;
    deliver_gradient(tensor, gradient);
}

std::shared_ptr<AutogradNode> make_tied_head_node(const Tensor& input, const Tensor& table, const Tensor& bias,
                                                  bool has_bias, std::size_t embed_dim, std::size_t vocab) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input, table, bias};
    // Captures the tensors by value, together with the sizes the forward derived, so the backward
    // uses the same E and V.
    node->backward = [input, table, bias, has_bias, embed_dim, vocab](const Tensor& grad) {
        if (grad.dtype() != DType::Float32) throw std::runtime_error("Tied output head backward: gradient must be Float32");
        // The expected gradient is the input's shape with its last dimension replaced by V: a [2,
        // 5, 64] input expects [2, 5, 1000].
        std::vector<std::size_t> expected = input.shape().dimensions();
        expected.back() = vocab;
        if (grad.shape() != Shape(expected)) throw std::runtime_error("Tied output head backward: gradient shape mismatch");
        const std::size_t rows = input.numel() / embed_dim;
        if (input.requires_grad()) {
            // Zero-filled so that an input with no rows still delivers a well-formed gradient.
            Tensor dinput = Tensor::zeros(input.shape(), DType::Float32, input.device());
            if (rows > 0) {
                tied_head_backward_input_kernel(dinput.data_as<float>(), grad.data_as<float>(),
                                                table.data_as<float>(), rows, embed_dim, vocab);
            }
            deliver(input, dinput);
        }
        if (table.requires_grad()) {
            Tensor dtable = Tensor::zeros(Shape{vocab, embed_dim}, DType::Float32, table.device());
            tied_head_backward_table_kernel(dtable.data_as<float>(), input.data_as<float>(), grad.data_as<float>(),
                                            rows, embed_dim, vocab);
            deliver(table, dtable);
        }
        if (has_bias && bias.requires_grad()) {
            Tensor dbias = Tensor::zeros(Shape{vocab}, DType::Float32, bias.device());
            // Adds the sum of each grad column into the zeroed buffer: dbias[v] = sum over r of
            // g[r][v].
            add_column_sums_f32(dbias.data_as<float>(), grad.data_as<float>(), rows, vocab);
            deliver(bias, dbias);
        }
    };
    return node;
}

}  // namespace

Tensor tied_output_head_forward(const Tensor& input, const Tensor& table, const Tensor& bias, bool has_bias) {
    // Every parameter error message carries this prefix.
    static const char* const kOp = "LanguageModel::forward";
    if (table.ndim() != 2) throw std::runtime_error(std::string(kOp) + ": embedding weight must be 2D");
    // V and E come from the table itself, so the table's shape defines the shapes accepted for the
    // input and the bias.
    const std::size_t vocab = table.shape().dimensions()[0];
    const std::size_t embed_dim = table.shape().dimensions()[1];
    require_parameter(table, Shape{vocab, embed_dim}, kOp, "embedding weight");
    if (has_bias) require_parameter(bias, Shape{vocab}, kOp, "lm_head bias");
    // Malformed input raises std::logic_error here, while parameter shape problems go through
    // require_parameter.
    if (input.ndim() == 0 || input.dtype() != DType::Float32 || input.shape().dimensions().back() != embed_dim) {
        throw std::logic_error("tied_output_head_forward: input must be Float32 [.., E]");
    }
    std::vector<std::size_t> out_dims = input.shape().dimensions();
    out_dims.back() = vocab;
    // Zero-filled, so an empty vocabulary or input with no rows returns a correctly shaped result
    // without running the kernel.
    Tensor output = Tensor::zeros(Shape(out_dims), DType::Float32, input.device());
    const std::size_t rows = input.numel() / embed_dim;
    if (rows > 0 && vocab > 0) {
        tied_head_forward_kernel(output.data_as<float>(), input.data_as<float>(), table.data_as<float>(),
                                 has_bias ? bias.data_as<float>() : nullptr, rows, embed_dim, vocab);
    }
    if (input.requires_grad() || table.requires_grad() || (has_bias && bias.requires_grad())) {
        output.set_grad_fn(make_tied_head_node(input, table, bias, has_bias, embed_dim, vocab));
    }
    return output;
}

}  // namespace kavri
