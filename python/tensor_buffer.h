#pragma once

#include "core/tensor.h"
#include "python/bindings.h"

namespace zazeduru_python {

// An object that exports a typed buffer (a NumPy array, memoryview, array.array, a
// Tensor, ...). str and bytes are refused, as by the list parameters: bytes are text
// here, not a typed array.
struct BufferSource {
    py::object object;
};

// Makes `tensor`'s Python objects export their memory through the buffer protocol: a
// writable view of the elements with the tensor's shape, row-major strides and the
// element format of its dtype (BFloat16 has none and is refused). The view holds a
// copy of the tensor, so the memory lives as long as the view.
void enable_tensor_buffer(py::class_<kavri::Tensor>& tensor);

// A new tensor with the buffer's element type and shape, its elements copied from any
// strided layout (C order, Fortran order, negative or zero strides). `who` prefixes the
// messages.
kavri::Tensor tensor_from_buffer(const BufferSource& source, const char* who);

}  // namespace zazeduru_python

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zazeduru_python::BufferSource> {
    PYBIND11_TYPE_CASTER(zazeduru_python::BufferSource, const_name("Buffer"));

    bool load(handle src, bool) {
        if (!src || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) || !PyObject_CheckBuffer(src.ptr())) {
            return false;
        }
        value.object = reinterpret_borrow<object>(src);
        return true;
    }

    static handle cast(const zazeduru_python::BufferSource& source, return_value_policy, handle) {
        return source.object.inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11
