#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace kavri {

// Extents, outermost first. The empty list is the shape of a scalar (one element).
class Shape {
public:
    Shape() = default;
    Shape(std::initializer_list<std::size_t> extents) : dims_(extents) {}
    Shape(const std::vector<std::size_t>& extents) : dims_(extents) {}  // NOLINT: implicit by design

    std::size_t ndim() const { return dims_.size(); }
    std::size_t rank() const { return dims_.size(); }
    std::size_t numel() const {
        std::size_t n = 1;
        for (std::size_t d : dims_) n *= d;
        return n;
    }
    const std::vector<std::size_t>& dimensions() const { return dims_; }
    std::size_t operator[](std::size_t i) const;

    bool operator==(const Shape& other) const { return dims_ == other.dims_; }
    bool operator!=(const Shape& other) const { return dims_ != other.dims_; }

    std::string to_string() const;

private:
    std::vector<std::size_t> dims_;
};

// Element strides (not bytes), one per dimension, outermost first.
class Stride {
public:
    Stride() = default;
    Stride(const std::vector<std::size_t>& values) : values_(values) {}  // NOLINT: implicit by design
    explicit Stride(const Shape& shape) : values_(contiguous(shape).values_) {}

    static Stride contiguous(const Shape& shape);

    const std::vector<std::size_t>& values() const { return values_; }
    std::size_t ndim() const { return values_.size(); }
    std::size_t operator[](std::size_t i) const;
    bool is_contiguous(const Shape& shape) const;
    std::string to_string() const;

private:
    std::vector<std::size_t> values_;
};

}  // namespace kavri
