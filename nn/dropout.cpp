/*
 * Applies dropout by regenerating its mask from a key of seed, call index and p, rather than
 * storing the mask. The forward kernel and the backward kernel take the same key, so the backward
 * reproduces the forward's mask. The stateful forward uses calls_ as the index and advances it
 * after each training call with p > 0; the const overload lets a caller supply the index.
 */
#include "nn/dropout.h"

#include <cmath>
#include <stdexcept>

#include "autograd/autograd.h"
#include "kernels/dropout.h"

namespace kavri {

namespace {

std::shared_ptr<AutogradNode> make_dropout_node(const Tensor& input, std::uint64_t seed, std::uint64_t call,
                                                float p) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input};
    node->backward = [input, seed, call, p](const Tensor& grad) {
        if (grad.dtype() != DType::Float32) throw std::runtime_error("Dropout backward: gradient must be Float32");
        // The gradient must match the input's shape, since the mask is regenerated per element of
        // input.
        if (grad.shape() != input.shape()) throw std::runtime_error("Dropout backward: gradient shape mismatch");
        Tensor dinput = Tensor::uninitialized(input.shape(), DType::Float32, input.device());  // written in full
        if (input.numel() > 0) {
            // The mask is recomputed from its key, not stored.
            dropout_backward_kernel(dinput.data_as<float>(), grad.data_as<float>(), input.numel(), seed, call, p);
        }
        deliver_gradient(input, dinput);
    };
    return node;
}

}  // namespace

Dropout::Dropout(float p, std::uint64_t seed) : p_(p), seed_(seed) {
    // Written as a negation so that NaN, which fails every comparison, is rejected too.
    if (!(std::isfinite(p_) && p_ >= 0.0f && p_ < 1.0f)) throw std::invalid_argument("Dropout: p must be in [0, 1)");
}

Tensor Dropout::forward(const Tensor& input) {
    // calls_ advances only when a mask is drawn. Evaluation calls and p = 0 leave the sequence of
    // masks unchanged.
    if (!training_ || p_ == 0.0f) return forward(input, calls_);
    Tensor output = forward(input, calls_);
    calls_ += 1;
    return output;
}

Tensor Dropout::forward(const Tensor& input, std::uint64_t call) const {
    if (input.dtype() != DType::Float32) throw std::runtime_error("Dropout::forward: input must be Float32");
    if (!input.device().is_cpu()) throw std::runtime_error("Dropout::forward: only CPU device is currently supported");
    // When no mask is drawn, the input tensor is returned as it is and no node is recorded.
    if (!training_ || p_ == 0.0f) return input;
    Tensor output = Tensor::uninitialized(input.shape(), DType::Float32, input.device());  // written in full
    if (input.numel() > 0) {
        dropout_forward_kernel(output.data_as<float>(), input.data_as<float>(), input.numel(), seed_, call, p_);
    }
    // The node captures the same seed, call and p, so the backward draws the identical mask.
    if (input.requires_grad()) output.set_grad_fn(make_dropout_node(input, seed_, call, p_));
    return output;
}

}  // namespace kavri
