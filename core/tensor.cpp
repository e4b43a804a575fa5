#include "core/tensor.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>

#include "autograd/autograd.h"
#include "autograd/grad_mode.h"

namespace kavri {

namespace {
// The buffer size for `shape`, from the true product of the extents. Shape::numel
// wraps silently; a wrapped count would give a buffer smaller than the elements the
// shape promises, and every operation would then read past it. No buffer can hold such
// a shape, so it fails the way an allocation of that size fails.
std::size_t buffer_bytes(const Shape& shape, DType dtype) {
    std::size_t bytes = dtype_size(dtype);
    const auto& dims = shape.dimensions();
    if (std::find(dims.begin(), dims.end(), std::size_t{0}) != dims.end()) return 0;
    for (std::size_t d : dims) {
        if (__builtin_mul_overflow(bytes, d, &bytes)) throw std::bad_array_new_length();
    }
    return bytes;
}
}  // namespace

Tensor::Tensor()
    : stride_(Stride::contiguous(Shape())),
      storage_(std::make_shared<Storage>()),
      grad_state_(std::make_shared<GradState>()) {}

Tensor::Tensor(const Shape& shape, DType dtype, const Device& device)
    : shape_(shape),
      stride_(Stride::contiguous(shape)),
      dtype_(dtype),
      device_(device),
      storage_(std::make_shared<Storage>(buffer_bytes(shape, dtype))),
      grad_state_(std::make_shared<GradState>()) {}

Tensor Tensor::empty(const Shape& shape, DType dtype, const Device& device) { return Tensor(shape, dtype, device); }

Tensor Tensor::uninitialized(const Shape& shape, DType dtype, const Device& device) {
    Tensor result;
    result.shape_ = shape;
    result.stride_ = Stride::contiguous(shape);
    result.dtype_ = dtype;
    result.device_ = device;
    result.storage_ = std::make_shared<Storage>(buffer_bytes(shape, dtype), false);
    return result;
}

Tensor Tensor::zeros(const Shape& shape, DType dtype, const Device& device) {
    return Tensor(shape, dtype, device);  // a new buffer is zero-filled already
}

Tensor Tensor::ones(const Shape& shape, DType dtype, const Device& device) {
    Tensor result(shape, dtype, device);
    if (dtype != DType::Float32) {
        throw std::runtime_error("Tensor::ones currently initializes Float32 only");
    }
    float* values = result.data_as<float>();
    std::fill(values, values + result.numel(), 1.0f);
    return result;
}

std::string Tensor::info() const {
    std::ostringstream out;
    out << "Tensor(shape=" << shape_.to_string() << ", stride=" << stride_.to_string()
        << ", dtype=" << dtype_name(dtype_) << ", device=" << device_.to_string() << ", numel=" << numel()
        << ", nbytes=" << nbytes() << ", contiguous=" << (is_contiguous() ? "true" : "false")
        << ", requires_grad=" << (requires_grad() ? "true" : "false")
        << ", has_grad=" << (has_grad() ? "true" : "false") << ")";
    return out.str();
}

void Tensor::requires_grad_(bool enabled) {
    grad_state_->requires_grad = enabled;
    if (!enabled) {
        grad_state_->grad_fn.reset();
        grad_state_->grad.reset();
        grad_state_->is_leaf = true;
    }
}

const Tensor& Tensor::grad() const {
    if (!grad_state_->grad) throw std::runtime_error("Tensor::grad: gradient is not available");
    return *grad_state_->grad;
}

Tensor& Tensor::grad() {
    if (!grad_state_->grad) throw std::runtime_error("Tensor::grad: gradient is not available");
    return *grad_state_->grad;
}

void Tensor::zero_grad() {
    if (!grad_state_->grad) return;
    Tensor& g = *grad_state_->grad;
    if (g.dtype() != DType::Float32) throw std::runtime_error("Tensor::zero_grad: only Float32 supported");
    float* values = g.data_as<float>();
    if (values != nullptr) std::fill(values, values + g.numel(), 0.0f);
}

void Tensor::set_grad_fn(const std::shared_ptr<AutogradNode>& node) {
    // Under a NoGradGuard the result stays a plain value: the node (and the graph it
    // would keep alive) is dropped here, the one place every operation attaches through.
    if (!grad_enabled()) return;
    grad_state_->grad_fn = node;
    grad_state_->is_leaf = false;
    grad_state_->requires_grad = true;
}

}  // namespace kavri
