/*
 * Rotates [S, E] or [B, S, E] Float32 tensors by position, treating the last dimension as width /
 * head_dim heads of head_dim features each. The constructor requires an even, positive head_dim
 * and a finite, positive base. Forward checks the input, runs the forward kernel into a fresh
 * output and, only when the input requires grad, attaches a node that captures the input,
 * head_dim, base and position offset. That node's backward runs the backward kernel on the
 * incoming gradient and delivers the result to the input, keeping nothing from the forward.
 */
#include "nn/rotary_embedding.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "autograd/autograd.h"
#include "kernels/rotary.h"

namespace kavri {

namespace {

// batch, seq_len of a checked [S, E] or [B, S, E] input.
void split_rows(const Tensor& t, std::size_t& batch, std::size_t& seq_len) {
    const auto& dims = t.shape().dimensions();
    // Only called on inputs already checked to be rank 2 or 3: [5, 8] gives batch 1 and seq_len 5,
    // while [2, 5, 8] gives batch 2 and seq_len 5.
    batch = dims.size() == 3 ? dims[0] : 1;
    seq_len = dims[dims.size() - 2];
}

std::shared_ptr<AutogradNode> make_rotary_node(const Tensor& input, std::size_t head_dim, float base,
                                               std::size_t position_offset) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input};
    node->backward = [input, head_dim, base, position_offset](const Tensor& grad) {
        if (grad.dtype() != DType::Float32) {
            throw std::runtime_error("RotaryEmbedding backward: gradient must be Float32");
        }
        if (grad.shape() != input.shape()) throw std::runtime_error("RotaryEmbedding backward: gradient shape mismatch");
        Tensor dinput = Tensor::zeros(input.shape(), DType::Float32, input.device());
        std::size_t batch = 0, seq_len = 0;
        split_rows(input, batch, seq_len);
        const std::size_t width = input.shape().dimensions().back();
        // An empty input skips the kernel; the zero-filled, empty gradient is still delivered.
        if (input.numel() > 0) {
            rotary_backward_kernel(dinput.data_as<float>(), grad.data_as<float>(), batch, seq_len, width / head_dim,
                                   head_dim, position_offset, static_cast<double>(base));
        }
        deliver_gradient(input, dinput);
    };
    return node;
}

}  // namespace

RotaryEmbedding::RotaryEmbedding(std::size_t head_dim, float base) : head_dim_(head_dim), base_(base) {
    if (head_dim_ == 0 || head_dim_ % 2 != 0) {
        throw std::invalid_argument("RotaryEmbedding: head_dim must be even and greater than zero");
    }
    // Written as a negation so that NaN, either infinity, zero and negative bases are all refused.
    if (!(std::isfinite(base_) && base_ > 0.0f)) {
        throw std::invalid_argument("RotaryEmbedding: base must be finite and greater than zero");
    }
}

Tensor RotaryEmbedding::forward(const Tensor& input, std::size_t position_offset) const {
    const std::size_t rank = input.ndim();
    if (rank != 2 && rank != 3) throw std::runtime_error("RotaryEmbedding::forward: input must be 2D or 3D");
    if (input.dtype() != DType::Float32) {
        throw std::runtime_error("RotaryEmbedding::forward: only Float32 is currently supported");
    }
    if (!input.device().is_cpu()) {
        throw std::runtime_error("RotaryEmbedding::forward: only CPU device is currently supported");
    }
    const std::size_t width = input.shape().dimensions().back();
    // The head count is width / head_dim: width 12 with head_dim 4 gives 3 heads, while width 10
    // is refused.
    if (width == 0 || width % head_dim_ != 0) {
        throw std::runtime_error("RotaryEmbedding::forward: input last dimension must be a positive multiple of " +
                                 std::to_string(head_dim_) + ", got " + std::to_string(width));
    }
    Tensor output = Tensor::zeros(input.shape(), DType::Float32, input.device());
    std::size_t batch = 0, seq_len = 0;
    split_rows(input, batch, seq_len);
    // numel can be zero when batch or seq_len is zero, even though width is positive.
    if (input.numel() > 0) {
        rotary_forward_kernel(output.data_as<float>(), input.data_as<float>(), batch, seq_len, width / head_dim_,
                              head_dim_, position_offset, static_cast<double>(base_));
    }
    // Without requires_grad no node is recorded, so inference pays nothing for autograd.
    if (input.requires_grad()) output.set_grad_fn(make_rotary_node(input, head_dim_, base_, position_offset));
    return output;
}

}  // namespace kavri
