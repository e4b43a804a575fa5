/*
 * Implements the shape and indexing operations as byte copies between contiguous row-major
 * buffers. Each operation checks its arguments, builds the output extents, allocates a fresh
 * tensor with Tensor::empty, and copies whole elements with memcpy. Slice, concatenate and stack
 * split the layout into three parts: the product of the leading extents, the axis being changed,
 * and an inner block of trailing elements, so one memcpy moves a whole run of elements. Flatten,
 * squeeze and unsqueeze only compute new extents and then call reshape, which copies the buffer
 * unchanged. In slice, concatenate and stack, storage is checked after the zero-element early
 * return, so an empty result never needs a source buffer.
 */
#include "core/shape_ops.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/checks.h"

namespace kavri {

namespace {

// Product of dims[begin, end); an empty range gives 1, so the outer count for dim 0 and the inner
// count for the last axis are both 1.
std::size_t product(const std::vector<std::size_t>& dims, std::size_t begin, std::size_t end) {
    std::size_t p = 1;
    for (std::size_t i = begin; i < end; ++i) p *= dims[i];
    return p;
}

// Byte pointers let the callers offset by byte counts (elements times dtype_size), whatever the
// element type.
const unsigned char* bytes_of(const Tensor& t) { return static_cast<const unsigned char*>(t.data()); }
unsigned char* bytes_of(Tensor& t) { return static_cast<unsigned char*>(t.data()); }

}  // namespace

Tensor slice(const Tensor& input, std::size_t dim, std::size_t start, std::size_t stop, std::size_t step) {
    require_contiguous(input, "slice");
    if (input.ndim() == 0) throw std::runtime_error("slice: scalar tensors cannot be sliced");
    if (dim >= input.ndim()) throw std::out_of_range("slice: dimension out of range");
    if (step == 0) throw std::runtime_error("slice: step cannot be zero");
    const auto& in_dims = input.shape().dimensions();
    // Both bounds may equal the extent; stop == extent is the usual exclusive end.
    if (std::max(start, stop) > in_dims[dim]) throw std::out_of_range("slice: start/stop out of range");
    if (stop < start) throw std::runtime_error("slice: start must be <= stop");
    // Number of positions start, start + step, ... below stop. Written so that it cannot
    // wrap: (stop - start + step - 1) / step overflows for steps near the type's maximum.
    const std::size_t n = (start < stop) ? (stop - start - 1) / step + 1 : 0;

    // Only the sliced axis changes; every other extent is copied from the input.
    std::vector<std::size_t> out_dims = in_dims;
    out_dims[dim] = n;
    Tensor result = Tensor::empty(Shape(out_dims), input.dtype(), input.device());
    const std::size_t count = result.numel();
    // A zero-length slice or an input with a zero extent returns here, before require_storage,
    // with a shape-correct empty tensor.
    if (count == 0) return result;
    require_storage(input, "slice");

    // Blocks of `inner` contiguous elements: for each outer index and each picked
    // position along `dim`, one block is copied. Same element mapping as unravelling
    // every output position, without the per-element index arithmetic.
    const std::size_t elem = dtype_size(input.dtype());
    // Example: dims {4,6}, dim 1, start 1, stop 6, step 2 gives n = (6-1-1)/2+1 = 3 (positions 1,
    // 3, 5), outer 4 and inner 1, so 12 single-element copies.
    const std::size_t outer = product(in_dims, 0, dim);
    const std::size_t inner = product(in_dims, dim + 1, in_dims.size());
    const std::size_t block = inner * elem;
    const unsigned char* src = bytes_of(input);
    unsigned char* dst = bytes_of(result);
    for (std::size_t o = 0; o < outer; ++o) {
        // Each outer index spans the full input extent along dim, not n, so the source stride uses
        // in_dims[dim].
        const unsigned char* src_outer = src + o * in_dims[dim] * block;
        for (std::size_t j = 0; j < n; ++j) {
            // Output is written strictly in order, so dst simply advances by one block per copy.
            std::memcpy(dst, src_outer + (start + step * j) * block, block);
            dst += block;
        }
    }
    return result;
}

Tensor concatenate(const std::vector<Tensor>& tensors, std::size_t dim) {
    if (tensors.empty()) throw std::runtime_error("concatenate: tensor list cannot be empty");
    const Tensor& first = tensors.front();
    // The first tensor fixes rank, dtype, device and every extent except dim; the loop below
    // rechecks it against itself, which is harmless.
    require_contiguous(first, "concatenate");
    if (first.ndim() == 0) throw std::runtime_error("concatenate: scalar tensors are not supported");
    if (dim >= first.ndim()) throw std::out_of_range("concatenate: dimension out of range");
    const auto& first_dims = first.shape().dimensions();
    std::size_t total = 0;
    for (const Tensor& t : tensors) {
        require_contiguous(t, "concatenate");
        require_same_dtype(first, t, "concatenate");
        require_same_device(first, t, "concatenate");
        if (t.ndim() != first.ndim()) throw std::runtime_error("concatenate: all tensors must have the same rank");
        const auto& dims = t.shape().dimensions();
        for (std::size_t i = 0; i < dims.size(); ++i) {
            if (i != dim && dims[i] != first_dims[i]) {
                throw std::runtime_error("concatenate: non-concatenated dimensions must match");
            }
        }
        // Only the concatenated axis may differ; its extents add up to the output extent.
        total += dims[dim];
    }
    std::vector<std::size_t> out_dims = first_dims;
    out_dims[dim] = total;
    Tensor result = Tensor::empty(Shape(out_dims), first.dtype(), first.device());
    if (result.numel() == 0) return result;
    // Storage is checked only once the result is known to be non-empty.
    for (const Tensor& t : tensors) require_storage(t, "concatenate");

    const std::size_t elem = dtype_size(first.dtype());
    const std::size_t outer = product(first_dims, 0, dim);
    const std::size_t inner = product(first_dims, dim + 1, first_dims.size());
    unsigned char* dst = bytes_of(result);
    // Example: shapes {2,3} and {2,5} on dim 1 give outer 2 and inner 1; for each row, 3 elements
    // from the first tensor then 5 from the second are appended.
    for (std::size_t o = 0; o < outer; ++o) {
        for (const Tensor& t : tensors) {
            const std::size_t block = t.shape().dimensions()[dim] * inner * elem;
            // A tensor with a zero extent on dim contributes nothing, and skipping it keeps the
            // memcpy call away from its buffer.
            if (block == 0) continue;
            // Each tensor's own per-outer block size is its stride between outer indices, because
            // it is contiguous with the shared inner extents.
            std::memcpy(dst, bytes_of(t) + o * block, block);
            dst += block;
        }
    }
    return result;
}

Tensor reshape(const Tensor& input, const Shape& shape) {
    require_contiguous(input, "reshape");
    // Only the element count must match; the extents themselves may be rearranged freely.
    if (input.numel() != shape.numel()) {
        throw std::runtime_error("reshape: cannot reshape " + input.shape().to_string() + " with " +
                                 std::to_string(input.numel()) + " elements into " + shape.to_string() + " with " +
                                 std::to_string(shape.numel()) + " elements");
    }
    require_storage(input, "reshape");
    Tensor result = Tensor::empty(shape, input.dtype(), input.device());
    // Same count and dtype mean the same byte size, so the row-major bytes carry over unchanged;
    // nothing is copied when the input holds no bytes.
    if (input.nbytes() > 0) std::memcpy(result.data(), input.data(), input.nbytes());
    return result;
}

Tensor reshape(const Tensor& input, std::initializer_list<std::size_t> extents) { return reshape(input, Shape(extents)); }

Tensor flatten(const Tensor& input) { return reshape(input, Shape({input.numel()})); }

Tensor flatten(const Tensor& input, std::size_t start_dim, std::size_t end_dim) {
    if (input.ndim() == 0) throw std::runtime_error("flatten: scalar tensor has no dimensions");
    // end_dim is inclusive, so both ends must name existing axes.
    if (std::max(start_dim, end_dim) >= input.ndim()) throw std::out_of_range("flatten: dimension out of range");
    if (end_dim < start_dim) throw std::runtime_error("flatten: start_dim must be <= end_dim");
    const auto& dims = input.shape().dimensions();
    std::vector<std::size_t> out(dims.begin(), dims.begin() + static_cast<std::ptrdiff_t>(start_dim));
    // Example: {2,3,4,5} with start 1 and end 2 becomes {2,12,5}.
    out.push_back(product(dims, start_dim, end_dim + 1));
    out.insert(out.end(), dims.begin() + static_cast<std::ptrdiff_t>(end_dim) + 1, dims.end());
    return reshape(input, Shape(out));
}

Tensor index(const Tensor& input, const std::vector<std::size_t>& indices) {
    require_contiguous(input, "index");
    if (indices.size() != input.ndim()) {
        throw std::runtime_error("index: expected " + std::to_string(input.ndim()) + " indices, got " +
                                 std::to_string(indices.size()));
    }
    // ravel_index turns the per-axis indices into a row-major element offset for the shape.
    const std::size_t linear = ravel_index(indices, input.shape());
    require_storage(input, "index");
    // The result is rank 0, holding exactly one element copied from that offset.
    Tensor result = Tensor::empty(Shape(), input.dtype(), input.device());
    const std::size_t elem = dtype_size(input.dtype());
    std::memcpy(result.data(), bytes_of(input) + linear * elem, elem);
    return result;
}

Tensor index(const Tensor& input, std::size_t position) {
    if (input.ndim() != 1) throw std::runtime_error("index(position): tensor must be 1D");
    return index(input, std::vector<std::size_t>{position});
}

Tensor squeeze(const Tensor& input) {
    std::vector<std::size_t> out;
    for (std::size_t d : input.shape().dimensions()) {
        // Every extent of 1 is dropped; {1,3,1} becomes {3}, and an all-ones shape becomes rank 0.
        if (d != 1) out.push_back(d);
    }
    return reshape(input, Shape(out));
}

Tensor squeeze(const Tensor& input, std::size_t dim) {
    if (dim >= input.ndim()) throw std::out_of_range("squeeze: dimension out of range");
    if (input.shape().dimensions()[dim] != 1) throw std::runtime_error("squeeze: selected dimension must have size 1");
    std::vector<std::size_t> out = input.shape().dimensions();
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(dim));
    return reshape(input, Shape(out));
}

Tensor unsqueeze(const Tensor& input, std::size_t dim) {
    // dim may equal ndim, which appends a trailing axis of extent 1.
    if (dim > input.ndim()) throw std::out_of_range("unsqueeze: dimension out of range");
    std::vector<std::size_t> out = input.shape().dimensions();
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(dim), 1);
    return reshape(input, Shape(out));
}

Tensor stack(const std::vector<Tensor>& tensors, std::size_t dim) {
    if (tensors.empty()) throw std::runtime_error("stack: tensor list cannot be empty");
    const Tensor& first = tensors.front();
    // dim may equal ndim, which places the new axis last.
    if (dim > first.ndim()) throw std::out_of_range("stack: dimension out of range");
    for (const Tensor& t : tensors) {
        require_contiguous(t, "stack");
        require_same_dtype(first, t, "stack");
        require_same_device(first, t, "stack");
        // Identical shapes let one outer and inner split serve every input.
        if (t.shape() != first.shape()) throw std::runtime_error("stack: all tensors must have identical shapes");
    }
    std::vector<std::size_t> out_dims = first.shape().dimensions();
    out_dims.insert(out_dims.begin() + static_cast<std::ptrdiff_t>(dim), tensors.size());
    Tensor result = Tensor::empty(Shape(out_dims), first.dtype(), first.device());
    const std::size_t outer = product(out_dims, 0, dim);
    const std::size_t inner = product(out_dims, dim + 1, out_dims.size());
    // The new axis splits the old extents into leading and trailing products, so outer times inner
    // must equal each input's element count.
    if (outer * inner != first.numel()) throw std::runtime_error("stack: internal shape calculation error");
    if (result.numel() == 0) return result;
    for (const Tensor& t : tensors) require_storage(t, "stack");

    const std::size_t block = inner * dtype_size(first.dtype());
    const std::size_t n = tensors.size();
    unsigned char* dst = bytes_of(result);
    for (std::size_t o = 0; o < outer; ++o) {
        for (std::size_t j = 0; j < n; ++j) {
            // Example: two {2,3} tensors on dim 1 give {2,2,3}, outer 2 and block 3 elements;
            // block (o, j) lands at (o*2+j)*block and comes from row o of tensor j.
            std::memcpy(dst + (o * n + j) * block, bytes_of(tensors[j]) + o * block, block);
        }
    }
    return result;
}

}  // namespace kavri
