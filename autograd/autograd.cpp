#include "autograd/autograd.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "core/checks.h"

namespace kavri {

namespace {

// Ids are drawn process-wide so that a graph handed from one thread to another never
// meets an id it was filled in before.
std::atomic<std::uint64_t> next_pass_id{1};

thread_local std::size_t pass_depth = 0;
thread_local std::uint64_t pass_id = 0;
thread_local std::vector<std::function<void()>> pass_releases;

}  // namespace

namespace backward_pass {

std::uint64_t current_id() noexcept { return pass_id; }

void release_at_end(std::function<void()> release) {
    KAVRI_INVARIANT(pass_depth > 0);
    pass_releases.push_back(std::move(release));
}

}  // namespace backward_pass

BackwardPassScope::BackwardPassScope() {
    if (pass_depth == 0) pass_id = next_pass_id.fetch_add(1, std::memory_order_relaxed);
    ++pass_depth;
}

BackwardPassScope::~BackwardPassScope() {
    if (--pass_depth > 0) return;
    pass_id = 0;
    std::vector<std::function<void()>> releases = std::move(pass_releases);
    pass_releases.clear();
    for (const std::function<void()>& release : releases) release();
}

void Tensor::accumulate_grad(const Tensor& gradient) const {
    if (!requires_grad()) return;
    if (gradient.dtype() != DType::Float32) {
        throw std::runtime_error("Tensor::accumulate_grad: only Float32 supported");
    }
    if (gradient.shape() != shape()) {
        throw std::runtime_error("Tensor::accumulate_grad: gradient shape mismatch");
    }
    require_storage(gradient, "Tensor::accumulate_grad");
    if (!grad_state_->grad) {
        grad_state_->grad = std::make_shared<Tensor>(Tensor::zeros(shape(), DType::Float32, device()));
    }
    float* dst = grad_state_->grad->data_as<float>();
    const float* src = gradient.data_as<float>();
    const std::size_t n = numel();
    for (std::size_t i = 0; i < n; ++i) dst[i] += src[i];
}

void Tensor::backward(const Tensor& gradient) {
    if (!requires_grad()) throw std::runtime_error("Tensor::backward: tensor does not require gradients");
    if (gradient.shape() != shape()) throw std::runtime_error("Tensor::backward: gradient shape mismatch");
    const BackwardPassScope pass;  // Note [backward pass cache]
    accumulate_grad(gradient);
    // Hold the node: its closure may drop the last other reference to it.
    std::shared_ptr<AutogradNode> node = grad_state_->grad_fn;
    if (node) node->backward(gradient);
}

void Tensor::backward() {
    if (numel() != 1) throw std::runtime_error("Tensor::backward: implicit gradient requires scalar tensor");
    backward(Tensor::ones(shape(), DType::Float32, device()));
}

void deliver_gradient(const Tensor& tensor, const Tensor& gradient) {
    tensor.accumulate_grad(gradient);
    std::shared_ptr<AutogradNode> node = tensor.grad_state()->grad_fn;
    if (node) node->backward(gradient);
}

void backward_tensor(const Tensor& tensor, const Tensor& gradient) {
    if (!tensor.requires_grad()) return;
    if (gradient.shape() == tensor.shape()) {
        deliver_gradient(tensor, gradient);
    } else {
        deliver_gradient(tensor, reduce_to_shape(gradient, tensor.shape()));
    }
}

Tensor reduce_to_shape(const Tensor& gradient, const Shape& target) {
    if (gradient.shape() == target) return gradient;
    if (gradient.dtype() != DType::Float32) throw std::runtime_error("reduce_to_shape: only Float32 supported");
    const std::size_t R = gradient.ndim();
    const std::size_t r = target.ndim();
    if (R < r) throw std::runtime_error("reduce_to_shape: target rank exceeds gradient rank");
    const std::size_t offset = R - r;
    const auto& gdims = gradient.shape().dimensions();
    const auto& tdims = target.dimensions();
    for (std::size_t j = 0; j < r; ++j) {
        if (tdims[j] != 1 && tdims[j] != gdims[offset + j]) {
            throw std::runtime_error("reduce_to_shape: incompatible broadcast shape");
        }
    }
    require_storage(gradient, "reduce_to_shape");
    Tensor result = Tensor::zeros(target, DType::Float32, gradient.device());
    float* out = result.data_as<float>();
    const float* in = gradient.data_as<float>();
    const std::size_t n = gradient.numel();
    if (n == 0) return result;

    // Walk the gradient in row-major order with an odometer instead of unravelling
    // every position; the target position follows incrementally. The additions happen
    // in the same element order as a per-element unravel would give.
    std::vector<std::size_t> coords(R, 0);
    std::vector<std::size_t> tstride(R, 0);  // target stride per gradient dimension (0 where summed)
    {
        std::size_t running = 1;
        for (std::size_t j = r; j-- > 0;) {
            tstride[offset + j] = (tdims[j] == 1) ? 0 : running;
            running *= tdims[j];
        }
    }
    std::size_t tpos = 0;
    for (std::size_t p = 0; p < n; ++p) {
        out[tpos] += in[p];
        for (std::size_t d = R; d-- > 0;) {
            if (++coords[d] < gdims[d]) {
                tpos += tstride[d];
                break;
            }
            tpos -= tstride[d] * (gdims[d] - 1);
            coords[d] = 0;
        }
    }
    return result;
}

}  // namespace kavri
