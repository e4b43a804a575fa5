/*
 * Gives Shape and Stride their range-checked indexing and bracketed text form, and derives the
 * contiguous strides of a shape, against which is_contiguous compares a stride.
 */
#include "core/shape.h"

#include <sstream>
#include <stdexcept>

namespace kavri {

namespace {
std::string list_to_string(const std::vector<std::size_t>& values) {
    std::ostringstream out;
    out << '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The separator goes before every element but the first, so {2, 3} prints as "[2, 3]" and
        // an empty list as "[]".
        if (i != 0) out << ", ";
        out << values[i];
    }
    out << ']';
    return out.str();
}
}  // namespace

std::size_t Shape::operator[](std::size_t i) const {
    if (i >= dims_.size()) {
        throw std::out_of_range("Shape index out of range");
    }
    return dims_[i];
}

std::string Shape::to_string() const { return list_to_string(dims_); }

Stride Stride::contiguous(const Shape& shape) {
    const auto& dims = shape.dimensions();
    std::vector<std::size_t> values(dims.size());
    std::size_t running = 1;
    // Walks from the innermost dimension outward, and `i-- > 0` stops at zero without wrapping the
    // unsigned index. Each stride is the product of the extents inside it, so shape [2, 3, 4]
    // gives [12, 4, 1].
    for (std::size_t i = dims.size(); i-- > 0;) {
        values[i] = running;
        running *= dims[i];
    }
    return Stride(values);
}

std::size_t Stride::operator[](std::size_t i) const {
    if (i >= values_.size()) {
        throw std::out_of_range("Stride index out of range");
    }
    return values_[i];
}

bool Stride::is_contiguous(const Shape& shape) const {
    if (values_.size() != shape.ndim()) return false;
    return values_ == contiguous(shape).values_;
}

std::string Stride::to_string() const { return list_to_string(values_); }

}  // namespace kavri
