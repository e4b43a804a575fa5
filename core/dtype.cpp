/*
 * Maps each DType to its name and byte size through a table indexed by the enum's numeric value,
 * so the table order must match the enum. The category tests compare those same values against
 * ranges of the enum.
 */
#include "core/dtype.h"

#include <stdexcept>

namespace kavri {

namespace {
struct DTypeInfo {
    const char* name;
    std::size_t size;
};

constexpr DTypeInfo kDTypes[] = {
    {"bool", 1},     {"int8", 1},    {"int16", 2},   {"int32", 4},     {"int64", 8},
    {"uint8", 1},    {"uint16", 2},  {"uint32", 4},  {"uint64", 8},    {"float16", 2},
    {"bfloat16", 2}, {"float32", 4}, {"float64", 8}, {"complex64", 8}, {"complex128", 16},
};

constexpr std::int32_t kDTypeCount = static_cast<std::int32_t>(sizeof(kDTypes) / sizeof(kDTypes[0]));

// Rejects values outside the table, negatives included, before any lookup indexes it.
bool known(DType dtype) {
    const auto value = static_cast<std::int32_t>(dtype);
    return value >= 0 && value < kDTypeCount;
}

std::int32_t value_of(DType dtype) { return static_cast<std::int32_t>(dtype); }
}  // namespace

// An unknown value is named unknown here, whereas dtype_size throws for it.
const char* dtype_name(DType dtype) { return known(dtype) ? kDTypes[value_of(dtype)].name : "unknown"; }

std::size_t dtype_size(DType dtype) {
    if (!known(dtype)) {
        throw std::runtime_error("Unknown DType");
    }
    return kDTypes[value_of(dtype)].size;
}

bool dtype_is_floating(DType dtype) { return value_of(dtype) >= 9 && value_of(dtype) <= 12; }
bool dtype_is_integral(DType dtype) { return value_of(dtype) >= 1 && value_of(dtype) <= 8; }
bool dtype_is_complex(DType dtype) { return value_of(dtype) == 13 || value_of(dtype) == 14; }

}  // namespace kavri
