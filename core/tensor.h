#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/device.h"
#include "core/dtype.h"
#include "core/shape.h"
#include "core/storage.h"

namespace kavri {

class Tensor;
struct AutogradNode;

// How a backward pass hands gradients down the graph (autograd/autograd.h,
// Note [two backward passes]).
//   DepthFirst: every contribution travels separately, depth first; the default.
//   Accumulated: every node runs once, with the sum of the contributions it received.
enum class BackwardMode : std::int32_t { DepthFirst = 0, Accumulated = 1 };

// Gradient bookkeeping shared by every copy of a tensor.
struct GradState {
    bool requires_grad = false;
    std::shared_ptr<Tensor> grad;             // accumulated Float32 gradient, null until the first one
    std::shared_ptr<AutogradNode> grad_fn;    // node of the operation that produced the tensor
    bool is_leaf = true;
};

// A dense, contiguous, row-major n-dimensional array. Copies share the element
// buffer and the gradient state; every operation returns a tensor with a buffer of
// its own.
class Tensor {
public:
    // Rank 0, Float32, but no buffer: it reports one element and holds none.
    Tensor();
    Tensor(const Shape& shape, DType dtype = DType::Float32, const Device& device = Device::cpu());

    static Tensor empty(const Shape& shape, DType dtype = DType::Float32, const Device& device = Device::cpu());
    static Tensor zeros(const Shape& shape, DType dtype = DType::Float32, const Device& device = Device::cpu());
    // A buffer that is not zero-filled: its elements are whatever the memory held. Only
    // for a result the caller overwrites in full before the tensor reaches anyone else.
    static Tensor uninitialized(const Shape& shape, DType dtype = DType::Float32,
                                const Device& device = Device::cpu());
    static Tensor ones(const Shape& shape, DType dtype = DType::Float32, const Device& device = Device::cpu());

    const Shape& shape() const { return shape_; }
    const Stride& stride() const { return stride_; }
    DType dtype() const { return dtype_; }
    const Device& device() const { return device_; }
    std::size_t ndim() const { return shape_.ndim(); }
    std::size_t rank() const { return shape_.rank(); }
    std::size_t numel() const { return shape_.numel(); }
    std::size_t nbytes() const { return storage_->bytes(); }
    bool is_contiguous() const { return stride_.is_contiguous(shape_); }
    bool empty() const { return storage_->empty(); }
    void* data() { return storage_->data(); }
    const void* data() const { return storage_->data(); }
    // Convenience casts of data(); the caller is responsible for the element type.
    template <typename T>
    T* data_as() {
        return static_cast<T*>(storage_->data());
    }
    template <typename T>
    const T* data_as() const {
        return static_cast<const T*>(storage_->data());
    }
    // True when the buffer holds every element the shape promises. Only the
    // default-constructed tensor reports an element without holding one.
    bool has_storage() const { return storage_->bytes() >= numel() * dtype_size(dtype_); }
    std::string info() const;

    bool requires_grad() const { return grad_state_->requires_grad; }
    void requires_grad_(bool enabled = true);
    bool is_leaf() const { return grad_state_->is_leaf; }
    bool has_grad() const { return grad_state_->grad != nullptr; }
    const Tensor& grad() const;
    Tensor& grad();
    void zero_grad();
    std::shared_ptr<GradState> grad_state() const { return grad_state_; }
    void set_grad_fn(const std::shared_ptr<AutogradNode>& node);

    // Defined with the backward pass (autograd/autograd.cpp).
    void accumulate_grad(const Tensor& gradient) const;
    void backward();
    void backward(const Tensor& gradient);
    void backward(BackwardMode mode);
    void backward(const Tensor& gradient, BackwardMode mode);

private:
    Shape shape_;
    Stride stride_;
    DType dtype_ = DType::Float32;
    Device device_;
    std::shared_ptr<Storage> storage_;
    std::shared_ptr<GradState> grad_state_;
};

}  // namespace kavri
