/*
 * Validates tensor operands and converts between coordinates and flat row-major indices; every
 * failure throws, and each operand check prefixes its message with the caller's op name.
 */
#include "core/checks.h"

#include <stdexcept>
#include <string>

namespace kavri {

void require_contiguous(const Tensor& tensor, const char* op) {
    if (!tensor.is_contiguous()) {
        throw std::runtime_error(std::string(op) + ": non-contiguous tensors are not supported");
    }
}

void require_same_device(const Tensor& a, const Tensor& b, const char* op) {
    // Only the device types are compared.
    if (a.device().type() != b.device().type()) {
        throw std::runtime_error(std::string(op) + ": tensors must be on the same device");
    }
}

void require_same_dtype(const Tensor& a, const Tensor& b, const char* op) {
    if (a.dtype() != b.dtype()) {
        throw std::runtime_error(std::string(op) + ": dtype mismatch: " + dtype_name(a.dtype()) + " vs " +
                                 dtype_name(b.dtype()));
    }
}

// Looks at has_storage alone; dtype and device are not examined here.
void require_storage(const Tensor& tensor, const char* op) {
    if (!tensor.has_storage()) {
        throw std::runtime_error(std::string(op) + ": tensor has no element storage");
    }
}

// The checks run in order, dtype, then device, then storage, so a tensor that fails several of
// them reports the dtype first.
void require_float32_cpu(const Tensor& tensor, const char* op) {
    if (tensor.dtype() != DType::Float32) {
        throw std::runtime_error(std::string(op) + ": currently only Float32 is supported, got " +
                                 dtype_name(tensor.dtype()));
    }
    if (!tensor.device().is_cpu()) {
        throw std::runtime_error(std::string(op) + ": only CPU device is currently supported");
    }
    require_storage(tensor, op);
}

// Any failure on a is reported before b is examined.
void require_float32_cpu_operands(const Tensor& a, const Tensor& b, const char* op) {
    require_float32_cpu(a, op);
    require_float32_cpu(b, op);
    require_same_dtype(a, b, op);
    require_same_device(a, b, op);
}

// Row-major, with the last coordinate varying fastest. Shape {2,3,4} with coords {1,2,3} gives 1,
// then 1*3+2=5, then 5*4+3=23.
std::size_t ravel_index(const std::vector<std::size_t>& coords, const Shape& shape) {
    if (coords.size() != shape.ndim()) throw std::runtime_error("ravel_index: rank mismatch");
    const auto& dims = shape.dimensions();
    std::size_t index = 0;
    for (std::size_t i = 0; i < coords.size(); ++i) {
        // Each coordinate is checked against its own dimension, so an overlong coordinate cannot
        // alias another element.
        if (coords[i] >= dims[i]) throw std::out_of_range("ravel_index: coordinate out of range");
        index = index * dims[i] + coords[i];
    }
    return index;
}

std::size_t flat_index(const std::vector<std::size_t>& coords, const Shape& shape) {
    if (coords.size() != shape.ndim()) throw std::runtime_error("Coordinate rank does not match shape rank");
    const auto& dims = shape.dimensions();
    std::size_t index = 0;
    // Same row-major formula as ravel_index.
    for (std::size_t i = 0; i < coords.size(); ++i) index = index * dims[i] + coords[i];
    return index;
}

// Inverse of ravel_index, working from the last dimension: 23 in shape {2,3,4} gives 23%4=3
// leaving 5, then 5%3=2 leaving 1, then 1%2=1, so {1,2,3}.
std::vector<std::size_t> unravel_index(std::size_t linear, const Shape& shape) {
    const auto& dims = shape.dimensions();
    std::vector<std::size_t> coords(dims.size());
    for (std::size_t i = dims.size(); i-- > 0;) {
        coords[i] = linear % dims[i];
        linear /= dims[i];
    }
    return coords;
}

// Throws a std::logic_error, unlike the runtime_error of the operand checks, reading file:line:
// internal invariant violated: and then the failed condition.
void invariant_failure(const char* file, int line, const char* what) {
    throw std::logic_error(std::string(file) + ":" + std::to_string(line) + ": internal invariant violated: " + what);
}

}  // namespace kavri
