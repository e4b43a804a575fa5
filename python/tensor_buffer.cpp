/*
 * Connects Tensor to the Python buffer protocol in both directions. enable_tensor_buffer installs
 * tensor_getbuffer and tensor_releasebuffer in the class's buffer slots: each request allocates an
 * ExportedView holding a tensor copy that shares the elements, plus the shape and byte-stride
 * arrays the Py_buffer points into, and the matching release frees it. tensor_from_buffer goes the
 * other way, asking any exporter for a strided read-only view, mapping its format to a DType
 * through parse_format, and copying the elements into a new tensor in row-major order,
 * byte-swapping big-endian data. The new tensor never shares memory with the source, and
 * BufferRelease gives the source view back on every exit.
 */
#include "python/tensor_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zazeduru_python {

using kavri::Device;
using kavri::DType;
using kavri::Shape;
using kavri::Tensor;

namespace {

// Struct-module format of each element type; BFloat16 has no standard code.
const char* buffer_format(DType dtype) {
    switch (dtype) {
        case DType::Bool: return "?";
        case DType::Int8: return "b";
        case DType::Int16: return "h";
        case DType::Int32: return "i";
        case DType::Int64: return "q";
        case DType::UInt8: return "B";
        case DType::UInt16: return "H";
        case DType::UInt32: return "I";
        case DType::UInt64: return "Q";
        case DType::Float16: return "e";
        case DType::Float32: return "f";
        case DType::Float64: return "d";
        // 'Z' is the PEP 3118 complex prefix applied to the following real code.
        case DType::Complex64: return "Zf";
        case DType::Complex128: return "Zd";
        // Any type without a case, BFloat16 included, gets null, which tensor_getbuffer turns into
        // a BufferError.
        default: return nullptr;
    }
}

// What a view owns: a tensor copy (sharing the element buffer) and the extents and
// strides the Py_buffer points into.
struct ExportedView {
    Tensor tensor;
    std::vector<Py_ssize_t> shape;
    std::vector<Py_ssize_t> strides;
};

// Points an empty view somewhere valid: consumers may not expect a null buffer.
unsigned char empty_buffer[1];

// Installed as bf_getbuffer: on success the view owns an ExportedView in internal and a reference
// to self in obj, both given back through tensor_releasebuffer and the buffer release.
int tensor_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    if (view == nullptr) {
        PyErr_SetString(PyExc_BufferError, "Tensor: no view to fill");
        return -1;
    }
    // Cleared first, so every error return leaves no owner for the caller to release.
    view->obj = nullptr;
    try {
        // A failed cast throws a std::exception, so it reaches the catch below as a BufferError.
        const Tensor& t = py::handle(self).cast<const Tensor&>();
        const char* format = buffer_format(t.dtype());
        if (format == nullptr) {
            PyErr_SetString(PyExc_BufferError,
                            ("Tensor: " + std::string(kavri::dtype_name(t.dtype())) + " elements have no buffer format")
                                .c_str());
            return -1;
        }
        if (!t.has_storage()) {
            PyErr_SetString(PyExc_BufferError, "Tensor: the tensor holds no elements (default-constructed)");
            return -1;
        }
        const std::size_t itemsize = kavri::dtype_size(t.dtype());
        std::size_t wide = 0;  // extents above 1: a view of at most one is also Fortran-ordered
        for (std::size_t d : t.shape().dimensions()) wide += d > 1 ? 1 : 0;
        // Row-major elements are also Fortran-ordered when at most one extent exceeds 1 or there
        // are no elements: shape (1,5,1) is served, shape (2,3) is refused.
        if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && wide > 1 && t.numel() > 0) {
            PyErr_SetString(PyExc_BufferError, "Tensor: the elements are in row-major (C) order only");
            return -1;
        }
        // The copy keeps the shared elements allocated for as long as the view exists, and the
        // vectors give shape and strides a stable address.
        auto* exported = new ExportedView{t, {}, {}};
        for (std::size_t d : t.shape().dimensions()) exported->shape.push_back(static_cast<Py_ssize_t>(d));
        // Tensor strides count elements while the protocol wants bytes: a Float32 tensor of shape
        // (2,3) with strides (3,1) exports (12,4).
        for (std::size_t s : t.stride().values()) {
            exported->strides.push_back(static_cast<Py_ssize_t>(s * itemsize));
        }
        view->buf = t.numel() > 0 ? exported->tensor.data() : static_cast<void*>(empty_buffer);
        view->len = static_cast<Py_ssize_t>(t.numel() * itemsize);
        view->itemsize = static_cast<Py_ssize_t>(itemsize);
        // Writable: a consumer that writes through the view changes the elements the tensor
        // shares.
        view->readonly = 0;
        // Without PyBUF_FORMAT the format is left null, which consumers read as unsigned bytes.
        view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(format) : nullptr;
        // A zero-dimensional tensor has no extents, so its shape stays null with ndim 0.
        if ((flags & PyBUF_ND) == PyBUF_ND) {
            view->ndim = static_cast<int>(t.ndim());
            view->shape = exported->shape.empty() ? nullptr : exported->shape.data();
        } else {
            // A consumer that did not ask for PyBUF_ND gets the elements as a flat run of len
            // bytes.
            view->ndim = 1;  // a plain run of bytes
            view->shape = nullptr;
        }
        // Strides are given only when asked for; a consumer that did not ask assumes C-contiguous
        // elements.
        view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES && !exported->strides.empty()
                            ? exported->strides.data()
                            : nullptr;
        view->suboffsets = nullptr;
        view->internal = exported;
        // This reference keeps the Python Tensor alive until PyBuffer_Release drops it after
        // tensor_releasebuffer runs.
        view->obj = self;
        Py_INCREF(self);
        return 0;
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_BufferError, error.what());
        return -1;
    }
}

// Called once per successful getbuffer; deleting the ExportedView drops its tensor copy and its
// shape and stride arrays.
void tensor_releasebuffer(PyObject*, Py_buffer* view) {
    delete static_cast<ExportedView*>(view->internal);
    view->internal = nullptr;
}

// Element type of a struct-module format, or throws TypeError.
struct ParsedFormat {
    DType dtype;
    bool swap;  // big-endian elements
};

// who names the caller in every error message.
ParsedFormat parse_format(const char* text, Py_ssize_t itemsize, const char* who) {
    // A null format means unsigned bytes under the buffer protocol.
    const std::string format = text ? text : "B";
    auto unsupported = [&]() {
        return py::type_error(std::string(who) + ": unsupported element format '" + format + "'");
    };
    std::size_t i = 0;
    bool swap = false;
    // A leading byte-order character is consumed; only '>' and '!' mark big-endian, while '@', '='
    // and '<' leave the bytes as they are.
    if (i < format.size() && std::strchr("@=<>!", format[i]) != nullptr) {
        swap = format[i] == '>' || format[i] == '!';
        ++i;
    }
    const std::string code = format.substr(i);
    DType dtype;
    if (code == "?") {
        dtype = DType::Bool;
    } else if (code.size() == 1 && std::strchr("bhilqn", code[0]) != nullptr) {
        switch (itemsize) {
            case 1: dtype = DType::Int8; break;
            case 2: dtype = DType::Int16; break;
            case 4: dtype = DType::Int32; break;
            case 8: dtype = DType::Int64; break;
            default: throw unsupported();
        }
    } else if (code.size() == 1 && std::strchr("BHILQN", code[0]) != nullptr) {
        switch (itemsize) {
            case 1: dtype = DType::UInt8; break;
            case 2: dtype = DType::UInt16; break;
            case 4: dtype = DType::UInt32; break;
            case 8: dtype = DType::UInt64; break;
            default: throw unsupported();
        }
    } else if (code == "e") {
        dtype = DType::Float16;
    } else if (code == "f") {
        dtype = DType::Float32;
    } else if (code == "d") {
        dtype = DType::Float64;
    } else if (code == "Zf") {
        dtype = DType::Complex64;
    } else if (code == "Zd") {
        dtype = DType::Complex128;
    } else {
        throw unsupported();
    }
    // Catches a code whose itemsize disagrees with its type, such as a 'd' view whose itemsize is
    // not Float64's size.
    if (static_cast<std::size_t>(itemsize) != kavri::dtype_size(dtype)) throw unsupported();
    return {dtype, swap};
}

// Releases the view on every exit from tensor_from_buffer, including the throws that follow a
// successful get.
struct BufferRelease {
    Py_buffer* view;
    ~BufferRelease() { PyBuffer_Release(view); }
};

}  // namespace

void enable_tensor_buffer(py::class_<Tensor>& tensor) {
    // The class is created with py::buffer_protocol(), which gives it a buffer slot
    // table; the two slots are ours so that a view can own a copy of the tensor.
    auto* type = reinterpret_cast<PyTypeObject*>(tensor.ptr());
    // Replacing the slot pointers changes the type's own table, so every Tensor, existing or new,
    // exports through these two functions.
    if (type->tp_as_buffer == nullptr) throw std::logic_error("Tensor type has no buffer slots");
    type->tp_as_buffer->bf_getbuffer = &tensor_getbuffer;
    type->tp_as_buffer->bf_releasebuffer = &tensor_releasebuffer;
}

Tensor tensor_from_buffer(const BufferSource& source, const char* who) {
    Py_buffer view;
    // PyBUF_RECORDS_RO asks for strides and format and also accepts read-only exporters; a refusal
    // keeps the exporter's Python error.
    if (PyObject_GetBuffer(source.object.ptr(), &view, PyBUF_RECORDS_RO) != 0) throw py::error_already_set();
    const BufferRelease release{&view};
    if (view.suboffsets != nullptr) {
        throw py::type_error(std::string(who) + ": indirect buffers (with suboffsets) are not supported");
    }
    const ParsedFormat parsed = parse_format(view.format, view.itemsize, who);
    const std::size_t itemsize = static_cast<std::size_t>(view.itemsize);

    std::vector<std::size_t> extents;
    std::vector<Py_ssize_t> strides;
    // An exporter may leave shape null; the elements then form one dimension of len / itemsize.
    if (view.ndim > 0 && view.shape == nullptr) {  // a flat run of elements
        extents.push_back(static_cast<std::size_t>(view.len) / itemsize);
        strides.push_back(view.itemsize);
    } else {
        for (int d = 0; d < view.ndim; ++d) extents.push_back(static_cast<std::size_t>(view.shape[d]));
        if (view.strides != nullptr) {
            strides.assign(view.strides, view.strides + view.ndim);
        } else {  // C-contiguous
            strides.assign(static_cast<std::size_t>(view.ndim), view.itemsize);
            for (int d = view.ndim - 1; d > 0; --d) strides[d - 1] = strides[d] * view.shape[d];
        }
    }
    Tensor out = Tensor::empty(Shape(extents), parsed.dtype, Device::cpu());
    const std::size_t count = out.numel();
    // A zero extent anywhere, as in shape (3,0), leaves nothing to copy.
    if (count > 0) {
        auto* dst = static_cast<unsigned char*>(out.data());
        const auto* base = static_cast<const unsigned char*>(view.buf);
        const std::size_t rank = extents.size();
        // A zero-dimensional view holds a single element at buf.
        if (rank == 0) {
            std::memcpy(dst, base, itemsize);
        } else {
            // Odometer over the outer dimensions; each innermost row is copied in one go
            // when its elements are adjacent.
            const std::size_t inner = extents[rank - 1];
            const Py_ssize_t inner_stride = strides[rank - 1];
            std::vector<std::size_t> index(rank - 1, 0);
            // There are count / inner rows, one per combination of outer indices; with rank 1 the
            // index is empty and the single row starts at buf.
            for (std::size_t row = 0; row < count / inner; ++row) {
                const unsigned char* src = base;
                // Strides are signed, so the negative strides of a reversed view step backwards
                // from buf.
                for (std::size_t d = 0; d + 1 < rank; ++d) src += static_cast<Py_ssize_t>(index[d]) * strides[d];
                if (inner_stride == view.itemsize) {
                    std::memcpy(dst, src, inner * itemsize);
                    dst += inner * itemsize;
                } else {
                    // Strided rows copy element by element: shape (2,3) with byte strides (4,8)
                    // and itemsize 4 reads row 0 from offsets 0, 8, 16 and row 1 from 4, 12, 20.
                    for (std::size_t k = 0; k < inner; ++k, dst += itemsize) {
                        std::memcpy(dst, src + static_cast<Py_ssize_t>(k) * inner_stride, itemsize);
                    }
                }
                // Advances the odometer with the last outer dimension fastest, carrying into the
                // one before whenever an index wraps to zero.
                for (std::size_t d = rank - 1; d-- > 0;) {
                    if (++index[d] < extents[d]) break;
                    index[d] = 0;
                }
            }
        }
        // Swapping happens after the copy, on the new tensor's bytes; one-byte elements have no
        // byte order to change.
        if (parsed.swap && itemsize > 1) {
            // Complex numbers swap each of their two parts.
            const bool complex = kavri::dtype_is_complex(parsed.dtype);
            // Complex128, for example, swaps two 8-byte halves rather than all 16 bytes.
            const std::size_t part = complex ? itemsize / 2 : itemsize;
            auto* bytes = static_cast<unsigned char*>(out.data());
            for (std::size_t offset = 0; offset < count * itemsize; offset += part) {
                std::reverse(bytes + offset, bytes + offset + part);
            }
        }
    }
    return out;
}

}  // namespace zazeduru_python
