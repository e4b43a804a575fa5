#pragma once

#include <cstddef>
#include <cstdint>

namespace kavri {

// Element types. The numeric values are stored in weights files: never renumber.
enum class DType : std::int32_t {
    Bool = 0,
    Int8 = 1,
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt8 = 5,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float16 = 9,
    BFloat16 = 10,
    Float32 = 11,
    Float64 = 12,
    Complex64 = 13,
    Complex128 = 14,
};

const char* dtype_name(DType dtype);
std::size_t dtype_size(DType dtype);
bool dtype_is_floating(DType dtype);
bool dtype_is_integral(DType dtype);
bool dtype_is_complex(DType dtype);

}  // namespace kavri
