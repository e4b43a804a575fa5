#pragma once

#include <cstddef>
#include <vector>

#include "core/tensor.h"

namespace kavri {

// Operand checks shared by the tensor operations. `op` is the message prefix.
void require_contiguous(const Tensor& tensor, const char* op);
void require_same_device(const Tensor& a, const Tensor& b, const char* op);
void require_same_dtype(const Tensor& a, const Tensor& b, const char* op);
// Also refuses a tensor whose buffer does not hold its elements (the default
// tensor), so that no Float32 operation ever reads through a null buffer.
void require_float32_cpu(const Tensor& tensor, const char* op);
// The operands of a binary Float32 operation: require_float32_cpu on a, then on b, then
// the same dtype and the same device, in that order.
void require_float32_cpu_operands(const Tensor& a, const Tensor& b, const char* op);
// op + ": tensor has no element storage" when the buffer is smaller than the shape promises.
void require_storage(const Tensor& tensor, const char* op);

std::size_t ravel_index(const std::vector<std::size_t>& coords, const Shape& shape);
std::size_t flat_index(const std::vector<std::size_t>& coords, const Shape& shape);
std::vector<std::size_t> unravel_index(std::size_t linear, const Shape& shape);

// Internal invariant that does not depend on user input: reports file and line.
[[noreturn]] void invariant_failure(const char* file, int line, const char* what);
#define KAVRI_INVARIANT(cond)                                                 \
    do {                                                                      \
        if (!(cond)) ::kavri::invariant_failure(__FILE__, __LINE__, #cond);   \
    } while (0)

}  // namespace kavri
