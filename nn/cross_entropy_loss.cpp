/*
 * Computes the cross-entropy loss and, when the logits need a gradient, records an autograd node
 * for them. forward first checks rank, dtypes, devices, and that the target dims equal the leading
 * logit dims. It then widens the targets to int64, validates and counts the non-ignored ones, and
 * divides the kernel's double total by that count when averaging. The backward captures logits,
 * targets, ignore_index and the reduction flag by value. It reads and checks the targets again
 * rather than relying on state left by the forward.
 */
#include "nn/cross_entropy_loss.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/autograd.h"
#include "core/checks.h"
#include "kernels/cross_entropy.h"

namespace kavri {

namespace {

// Targets as signed 64-bit values (Int32 sign-extended). targets: [N] (any shape, row-major).
std::vector<std::int64_t> read_targets(const Tensor& targets) {
    const std::size_t n = targets.numel();
    std::vector<std::int64_t> values(n);
    // Int32 targets are sign-extended into the int64 vector. Any other dtype throws.
    if (targets.dtype() == DType::Int32) {
        const std::int32_t* src = targets.data_as<std::int32_t>();
        for (std::size_t i = 0; i < n; ++i) values[i] = src[i];
    } else if (targets.dtype() == DType::Int64) {
        const std::int64_t* src = targets.data_as<std::int64_t>();
        for (std::size_t i = 0; i < n; ++i) values[i] = src[i];
    } else {
        throw std::runtime_error("CrossEntropyLoss: targets must be Int32 or Int64");
    }
    return values;
}

// Validates every counted target in position order and returns the count; the first
// invalid one throws, so no work is done on a call that fails.
std::size_t count_targets(const std::vector<std::int64_t>& targets, std::int64_t ignore_index, std::size_t vocab,
                          const char* prefix) {
    std::size_t count = 0;
    for (const std::int64_t t : targets) {
        // ignore_index is tested before the range check, so a negative ignore_index such as -100
        // is skipped, not rejected.
        if (t == ignore_index) continue;
        // The cast happens only after t >= 0 is known. With vocab = 5, t = 5 throws and t = 4
        // counts.
        if (t < 0 || static_cast<std::uint64_t>(t) >= vocab) {
            throw std::out_of_range(std::string(prefix) + "target index " + std::to_string(t) + " out of range [0, " +
                                    std::to_string(vocab) + ")");
        }
        ++count;
    }
    return count;
}

std::shared_ptr<AutogradNode> make_cross_entropy_node(const Tensor& logits, const Tensor& targets,
                                                      std::int64_t ignore_index, bool reduction_mean) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {logits};
    node->backward = [logits, targets, ignore_index, reduction_mean](const Tensor& grad) {
        if (grad.numel() != 1) {
            throw std::runtime_error("CrossEntropyLoss backward: expected scalar upstream gradient");
        }
        require_float32_cpu(grad, "CrossEntropyLoss backward");
        // The upstream scalar scales every gradient element.
        float scale = grad.data_as<float>()[0];
        const std::size_t vocab = logits.shape().dimensions().back();
        const std::vector<std::int64_t> ids = read_targets(targets);
        const std::size_t count = count_targets(ids, ignore_index, vocab, "CrossEntropyLoss backward: ");
        // The target checks above run even when logits need no gradient, so invalid targets still
        // throw.
        if (!logits.requires_grad()) return;  // nothing would receive the rows
        // In mean mode with no counted target, the forward loss was 0. The gradient is then all
        // zeros, and the division by count is avoided.
        const bool skip = reduction_mean && count == 0;
        // The kernel writes every row (ignored ones as zeros) when there is one row per target.
        const bool written = !skip && ids.size() * vocab == logits.numel();
        Tensor dlogits = written ? Tensor::uninitialized(logits.shape(), DType::Float32, logits.device())
                                 : Tensor::zeros(logits.shape(), DType::Float32, logits.device());
        // For example, an upstream 1.0 with 4 counted targets gives scale 0.25.
        if (reduction_mean && count > 0) scale = scale / static_cast<float>(count);
        if (!skip) {
            cross_entropy_backward_kernel(dlogits.data_as<float>(), logits.data_as<float>(), ids, ignore_index, vocab,
                                          scale);
        }
        if (dlogits.shape() != logits.shape()) {
            throw std::runtime_error("CrossEntropyLoss backward: gradient shape mismatch");
        }
        deliver_gradient(logits, dlogits);
    };
    return node;
}

}  // namespace

CrossEntropyLoss::CrossEntropyLoss(std::int64_t ignore_index, bool reduction_mean)
    : ignore_index_(ignore_index), reduction_mean_(reduction_mean) {}

Tensor CrossEntropyLoss::forward(const Tensor& logits, const Tensor& targets) const {
    const std::size_t rank = logits.ndim();
    if (rank != 2 && rank != 3) {
        throw std::runtime_error("CrossEntropyLoss: logits must be 2D [seq, vocab] or 3D [batch, seq, vocab]");
    }
    if (logits.dtype() != DType::Float32) throw std::runtime_error("CrossEntropyLoss: logits must be Float32");
    if (!logits.device().is_cpu()) throw std::runtime_error("CrossEntropyLoss: only CPU device is currently supported");
    if (!targets.device().is_cpu()) throw std::runtime_error("CrossEntropyLoss: targets must be on CPU");
    if (targets.dtype() != DType::Int32 && targets.dtype() != DType::Int64) {
        throw std::runtime_error("CrossEntropyLoss: targets must be Int32 or Int64");
    }
    const auto& ldims = logits.shape().dimensions();
    const auto& tdims = targets.shape().dimensions();
    if (rank == 2) {
        if (tdims.size() != 1) throw std::runtime_error("CrossEntropyLoss: 2D logits require 1D targets");
        if (tdims[0] != ldims[0]) {
            throw std::runtime_error("CrossEntropyLoss: target sequence length does not match logits sequence length");
        }
    } else {
        if (tdims.size() != 2) throw std::runtime_error("CrossEntropyLoss: 3D logits require 2D targets");
        if (tdims[0] != ldims[0]) throw std::runtime_error("CrossEntropyLoss: target batch dimension does not match logits");
        if (tdims[1] != ldims[1]) {
            throw std::runtime_error("CrossEntropyLoss: target sequence dimension does not match logits");
        }
    }
    // Empty targets are rejected outright, before any kernel runs.
    if (targets.numel() == 0) throw std::runtime_error("CrossEntropyLoss: targets cannot be empty");
    const std::size_t vocab = ldims[rank - 1];
    if (vocab == 0) throw std::runtime_error("CrossEntropyLoss: vocabulary dimension must be greater than zero");

    const std::vector<std::int64_t> ids = read_targets(targets);
    // Throws on the first out-of-range target before the kernel reads any logits.
    const std::size_t count = count_targets(ids, ignore_index_, vocab, "CrossEntropyLoss: ");
    const double total = cross_entropy_forward_kernel(logits.data_as<float>(), ids, ignore_index_, vocab);
    float loss = 0.0f;
    // In mean mode with every target ignored, the loss stays 0 rather than dividing by zero.
    if (reduction_mean_) {
        if (count > 0) loss = static_cast<float>(total / static_cast<double>(count));
    } else {
        loss = static_cast<float>(total);
    }
    // This is a 0-dimensional tensor holding the single loss value.
    Tensor result = Tensor::zeros(Shape{}, DType::Float32, logits.device());
    result.data_as<float>()[0] = loss;
    if (logits.requires_grad()) {
        result.set_grad_fn(make_cross_entropy_node(logits, targets, ignore_index_, reduction_mean_));
    }
    return result;
}

}  // namespace kavri
