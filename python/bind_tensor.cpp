/*
 * Exposes the tensor core to Python: device and dtype enums, the Shape and Stride value types, and
 * the Tensor class with factories, autograd entry points, shape views, element access and
 * arithmetic operators. It also adds module-level functions that mirror those operations and a
 * no_grad context manager. Python shapes come in through to_shape and Python scalars through
 * scalar_operand. Elements go out through element, which handles only Float32, Int32 and Int64.
 * pybind11 tries overloads in the order they were registered, so the Tensor-taking operator
 * overloads come before the py::object ones, and the integer-list tensor() comes before the buffer
 * one.
 */
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checks.h"
#include "core/shape_ops.h"
#include "core/tensor.h"
#include "autograd/grad_mode.h"
#include "ops/elementwise.h"
#include "ops/matmul.h"
#include "ops/reduction.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/tensor_buffer.h"

namespace zazeduru_python {

using kavri::BackwardMode;
using kavri::Device;
using kavri::DeviceType;
using kavri::DType;
using kavri::Shape;
using kavri::Stride;
using kavri::Tensor;

// Accepts a Shape, a list or a tuple. For example, (2, 3) gives Shape{2, 3}; [2, -1] raises
// ValueError; (2.0, 3) raises TypeError; True passes PyLong_Check and becomes 1.
Shape to_shape(const py::handle& object) {
    if (py::isinstance<Shape>(object)) return object.cast<Shape>();
    if (!PyList_Check(object.ptr()) && !PyTuple_Check(object.ptr())) {
        throw py::type_error("shape must be a zazeduru.Shape, list, or tuple");
    }
    if (!PySequence_Check(object.ptr())) {
        throw py::type_error("Object of type '" + std::string(Py_TYPE(object.ptr())->tp_name) +
                             "' is not an instance of 'sequence'");
    }
    // Borrows the caller's reference, so no new sequence object is built.
    const auto sequence = py::reinterpret_borrow<py::sequence>(object);
    std::vector<std::size_t> extents;
    extents.reserve(sequence.size());
    for (const py::handle item : sequence) {
        if (!PyLong_Check(item.ptr())) throw py::type_error("shape dimensions must be integers");
        // An int too large for 64 bits makes this cast throw before the sign check is reached.
        const auto value = item.cast<std::int64_t>();
        if (value < 0) throw py::value_error("shape dimensions must be non-negative");
        extents.push_back(static_cast<std::size_t>(value));
    }
    return Shape(extents);
}

namespace {

// Scalar operand of the arithmetic operators: a Python int (bool included) or float
// becomes a rank-0 Float32 tensor on `self`'s device; anything else must be a Tensor
// (the cast error otherwise).
Tensor scalar_operand(const Tensor& self, const py::object& other) {
    // PyLong_Check also accepts bool, so True becomes 1.0.
    if (PyLong_Check(other.ptr()) || PyFloat_Check(other.ptr())) {
        // Converting to float loses precision for integers above 2^24: 16777217 becomes 16777216.
        const float v = other.cast<float>();
        // A rank-0 tensor holds exactly one element, and that element is written through the data
        // pointer.
        Tensor scalar = Tensor::zeros(Shape(), DType::Float32, self.device());
        *scalar.data_as<float>() = v;
        return scalar;
    }
    // Every other object, None included, fails with the cast error. (Casting None itself
    // would raise the reference-cast error, which the dispatcher turns into "no matching
    // overload", a TypeError.)
    if (!py::isinstance<Tensor>(other)) {
        // The text is Python's str() of the type, for example "<class 'str'>".
        const std::string type = py::str(py::type::handle_of(other));
        throw py::cast_error("Unable to cast Python instance of type " + type +
                             " to C++ type 'Tensor': an operand must be a number or a Tensor");
    }
    return other.cast<Tensor>();
}

// Turns each extent into a Python int, so {2, 3} becomes (2, 3).
py::tuple to_tuple(const std::vector<std::size_t>& values) {
    py::tuple result(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) result[i] = py::int_(values[i]);
    return result;
}

// Only these three dtypes can be turned into Python numbers; the other dtypes raise at the places
// that call this.
bool element_convertible(DType dtype) {
    return dtype == DType::Float32 || dtype == DType::Int32 || dtype == DType::Int64;
}

// The element at linear position i as a Python number; the dtype must be convertible.
py::object element(const Tensor& t, std::size_t i) {
    // The default branch reads the data as int64, so callers must call element_convertible first.
    switch (t.dtype()) {
        case DType::Float32:
            // Widening float to double is exact, so the Python float shows the stored value.
            return py::float_(static_cast<double>(t.data_as<float>()[i]));
        case DType::Int32:
            return py::int_(static_cast<std::int64_t>(t.data_as<std::int32_t>()[i]));
        default:
            return py::int_(t.data_as<std::int64_t>()[i]);
    }
}

// Nested lists, built level by level with an explicit stack: a tensor may have more
// dimensions than the call stack has frames.
py::object tensor_tolist(const Tensor& t) {
    // A rank-0 tensor returns a bare number, not a list.
    if (t.ndim() == 0) {
        if (!element_convertible(t.dtype())) throw std::runtime_error("Tensor.tolist(): unsupported dtype");
        kavri::require_storage(t, "Tensor.tolist()");
        return element(t, 0);
    }
    // Storage is checked only when there are elements. A tensor of shape (0, 3) returns [] without
    // touching storage, and shape (2, 0) returns [[], []].
    if (t.numel() > 0) kavri::require_storage(t, "Tensor.tolist()");
    const auto& dims = t.shape().dimensions();
    const auto& strides = t.stride().values();
    // Safe because ndim > 0 here, so dims has at least one entry.
    const std::size_t last = dims.size() - 1;
    // Offsets count elements, not bytes, because they are passed to element.
    struct Level {
        py::list list;       // the list of dimension `dim`, filled in order
        std::size_t dim;
        std::size_t offset;  // linear position of its first element
        std::size_t next;    // next entry to fill
    };
    // Slots are created up front with the first extent and filled in place as levels are
    // processed.
    py::list root(dims[0]);
    std::vector<Level> stack{{root, 0, 0, 0}};
    while (!stack.empty()) {
        // top is a reference into the vector, so it stays valid only until the next push_back.
        Level& top = stack.back();
        const std::size_t extent = dims[top.dim];
        // The innermost level is filled in one pass, reading consecutive linear positions from its
        // offset.
        if (top.dim == last) {
            // The dtype check waits for a non-empty innermost level, so a tensor with an
            // unsupported dtype and no elements still gives nested empty lists.
            if (extent > 0 && !element_convertible(t.dtype())) {
                throw std::runtime_error("Tensor.tolist(): unsupported dtype");
            }
            for (std::size_t i = 0; i < extent; ++i) top.list[i] = element(t, top.offset + i);
            stack.pop_back();
            continue;
        }
        // Every child of this level has been pushed and filled, so the level is finished.
        if (top.next == extent) {
            stack.pop_back();
            continue;
        }
        // For shape (2, 3) with strides (3, 1), the root pushes a child at offset 0, which fills
        // positions 0 to 2, then a child at offset 3, which fills positions 3 to 5, giving [[e0,
        // e1, e2], [e3, e4, e5]].
        const std::size_t i = top.next++;
        py::list child(dims[top.dim + 1]);
        // The child list is stored in its parent before it is filled; since a py::list is a
        // reference, the entries written later appear in the parent.
        top.list[i] = child;
        // below is built from top before push_back, because push_back may reallocate the vector
        // and leave top dangling.
        const Level below{child, top.dim + 1, top.offset + i * strides[top.dim], 0};
        stack.push_back(below);
    }
    // Moving the list avoids an extra reference-count round trip on return.
    return std::move(root);
}

// Any rank is accepted as long as there is exactly one element, so shapes (1,) and (1, 1) both
// work.
py::object tensor_item(const Tensor& t) {
    if (t.numel() != 1) throw py::value_error("Tensor.item(): tensor harus memiliki tepat 1 elemen");
    if (!element_convertible(t.dtype())) throw py::type_error("Tensor.item(): dtype belum didukung");
    kavri::require_storage(t, "Tensor.item()");
    return element(t, 0);
}

// The index is a flat position over all elements, not a position along the first dimension: on
// shape (2, 3), t[4] reads linear element 4.
py::object tensor_getitem(const Tensor& t, std::size_t index) {
    if (index >= t.numel()) throw py::index_error("Tensor index out of bounds");
    if (!element_convertible(t.dtype())) throw std::runtime_error("Tensor.__getitem__(): unsupported dtype");
    kavri::require_storage(t, "Tensor.__getitem__()");
    return element(t, index);
}

template <typename T>
Tensor tensor_from_values(const std::vector<T>& values, DType dtype) {
    // Builds a 1-D CPU tensor of length n; an empty vector gives shape (0,).
    Tensor result = Tensor::empty(Shape({values.size()}), dtype, Device::cpu());
    T* out = result.data_as<T>();
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i];
    return result;
}

// Copies the raw elements in linear order into int64, sign-extending Int32 values.
std::vector<std::int64_t> tensor_to_int64(const Tensor& t) {
    if (t.dtype() != DType::Int32 && t.dtype() != DType::Int64) {
        throw std::invalid_argument("tensor_to_int64: tensor must use Int32 or Int64");
    }
    kavri::require_storage(t, "tensor_to_int64");
    const std::size_t n = t.numel();
    std::vector<std::int64_t> out(n);
    if (t.dtype() == DType::Int64) {
        const std::int64_t* src = t.data_as<std::int64_t>();
        for (std::size_t i = 0; i < n; ++i) out[i] = src[i];
    } else {
        const std::int32_t* src = t.data_as<std::int32_t>();
        for (std::size_t i = 0; i < n; ++i) out[i] = src[i];
    }
    return out;
}

// One `with` block per entry: the mode found at each __enter__, so a scope object
// re-entered (or nested in itself) still restores the right mode.
struct GradModeScope {
    // One entry per active __enter__, popped by the matching __exit__, so nested or re-entered
    // uses unwind in last-in, first-out order.
    std::vector<bool> previous;
};

}  // namespace

void bind_tensor(py::module_& m) {
    // CPU is the only device type exposed to Python.
    py::enum_<DeviceType>(m, "DeviceType").value("CPU", DeviceType::CPU);

    py::class_<Device>(m, "Device", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>())
        .def(py::init<DeviceType>())
        .def_static("cpu", &Device::cpu)
        .def("type", &Device::type)
        .def("is_cpu", &Device::is_cpu)
        .def("__str__", &Device::to_string)
        .def("__repr__", &Device::to_string);

    py::enum_<DType>(m, "DType")
        .value("Bool", DType::Bool)
        .value("Int8", DType::Int8)
        .value("Int16", DType::Int16)
        .value("Int32", DType::Int32)
        .value("Int64", DType::Int64)
        .value("UInt8", DType::UInt8)
        .value("UInt16", DType::UInt16)
        .value("UInt32", DType::UInt32)
        .value("UInt64", DType::UInt64)
        .value("Float16", DType::Float16)
        .value("BFloat16", DType::BFloat16)
        .value("Float32", DType::Float32)
        .value("Float64", DType::Float64)
        .value("Complex64", DType::Complex64)
        .value("Complex128", DType::Complex128);

    // The name is copied into a std::string so that Python receives a str.
    m.def("dtype_name", [](DType d) { return std::string(kavri::dtype_name(d)); });
    m.def("dtype_size", &kavri::dtype_size);
    m.def("dtype_is_floating", &kavri::dtype_is_floating);
    m.def("dtype_is_integral", &kavri::dtype_is_integral);
    m.def("dtype_is_complex", &kavri::dtype_is_complex);

    py::class_<Shape>(m, "Shape", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>())
        .def(py::init<const std::vector<std::size_t>&>())
        .def("ndim", &Shape::ndim)
        .def("rank", &Shape::rank)
        .def("numel", &Shape::numel)
        .def("dimensions", [](const Shape& s) { return s.dimensions(); })
        .def("__getitem__", [](const Shape& s, std::size_t i) { return s[i]; })
        .def("__eq__", [](const Shape& a, const Shape& b) { return a == b; })
        .def("__ne__", [](const Shape& a, const Shape& b) { return a != b; })
        .def("__str__", &Shape::to_string)
        .def("__repr__", &Shape::to_string);

    py::class_<Stride>(m, "Stride", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>())
        .def(py::init<const Shape&>())
        .def(py::init<const std::vector<std::size_t>&>())
        .def("values", [](const Stride& s) { return s.values(); })
        .def("ndim", &Stride::ndim)
        .def("__getitem__", [](const Stride& s, std::size_t i) { return s[i]; })
        .def("is_contiguous", &Stride::is_contiguous)
        .def("__str__", &Stride::to_string)
        .def("__repr__", &Stride::to_string);

    // Built once as Python objects, then stored by pybind11 as the default dtype and device of
    // every factory below.
    const py::object float32 = py::cast(DType::Float32);
    const py::object cpu = py::cast(Device::cpu());

    // Destruction of a native value runs without the interpreter lock (another thread may
    // run meanwhile): this is why the buffer and gradient-state handles count atomically.
    py::enum_<BackwardMode>(m, "BackwardMode")
        .value("DepthFirst", BackwardMode::DepthFirst)
        .value("Accumulated", BackwardMode::Accumulated);

    // buffer_protocol must be declared when the class is created; enable_tensor_buffer then
    // installs the handler that backs it.
    py::class_<Tensor> tensor(m, "Tensor", py::release_gil_before_calling_cpp_dtor(), py::buffer_protocol());
    enable_tensor_buffer(tensor);
    tensor.def(py::init<>())
        .def("__len__",
             [](const Tensor& t) {
                 // Matches Python's rule that a scalar has no length; for any other tensor the
                 // length is the first extent.
                 if (t.ndim() == 0) throw py::type_error("len() of a scalar tensor");
                 return t.shape().dimensions()[0];
             })
        .def(py::init<const Shape&, DType, const Device&>(), py::arg("shape"), py::arg("dtype") = float32,
             py::arg("device") = cpu)
        .def_static(
            "zeros", [](const py::object& shape, DType dtype, const Device& device) {
                // Like the other factories here, it accepts a Shape, list or tuple through
                // to_shape.
                return Tensor::zeros(to_shape(shape), dtype, device);
            },
            py::arg("shape"), py::arg("dtype") = float32, py::arg("device") = cpu)
        .def_static(
            "ones", [](const py::object& shape, DType dtype, const Device& device) {
                return Tensor::ones(to_shape(shape), dtype, device);
            },
            py::arg("shape"), py::arg("dtype") = float32, py::arg("device") = cpu)
        .def_static(
            "empty", [](const py::object& shape, DType dtype, const Device& device) {
                return Tensor::empty(to_shape(shape), dtype, device);
            },
            py::arg("shape"), py::arg("dtype") = float32, py::arg("device") = cpu)
        .def("requires_grad_", &Tensor::requires_grad_, py::arg("enabled") = true)
        .def("requires_grad", &Tensor::requires_grad)
        .def("is_leaf", &Tensor::is_leaf)
        .def("has_grad", &Tensor::has_grad)
        .def(
            "grad", [](const Tensor& t) { return t.grad(); }, "Return the tensor gradient.")
        .def("zero_grad", &Tensor::zero_grad);
    // The backward pass runs with the interpreter lock released, so other Python threads can run
    // while it executes.
    tensor.def("backward", [](Tensor& t) { t.backward(); }, py::call_guard<py::gil_scoped_release>())
        .def(
            "sum", [](const Tensor& t) { return kavri::sum(t); }, "Return the sum of all tensor elements.")
        .def("backward", [](Tensor& t, const Tensor& gradient) { t.backward(gradient); }, py::call_guard<py::gil_scoped_release>());
    // mode is keyword-only, so the four accepted forms are backward(), backward(g),
    // backward(mode=m) and backward(g, mode=m).
    tensor.def(
        "backward", [](Tensor& t, BackwardMode mode) { t.backward(mode); }, py::kw_only(), py::arg("mode"), py::call_guard<py::gil_scoped_release>())
        .def(
            "backward", [](Tensor& t, const Tensor& gradient, BackwardMode mode) { t.backward(gradient, mode); },
            py::arg("gradient"), py::kw_only(), py::arg("mode"), py::call_guard<py::gil_scoped_release>());
    // Shape and stride are returned as plain tuples of ints, not as Shape or Stride objects.
    tensor.def_property_readonly("shape", [](const Tensor& t) { return to_tuple(t.shape().dimensions()); })
        .def_property_readonly("stride", [](const Tensor& t) { return to_tuple(t.stride().values()); })
        .def_property_readonly("dtype", [](const Tensor& t) { return t.dtype(); })
        .def_property_readonly(
            "device", [](const Tensor& t) -> const Device& { return t.device(); },
            py::return_value_policy::reference_internal)
        .def_property_readonly("ndim", [](const Tensor& t) { return t.ndim(); })
        .def_property_readonly("rank", &Tensor::rank)
        .def_property_readonly("numel", &Tensor::numel)
        .def_property_readonly("nbytes", &Tensor::nbytes)
        .def_property_readonly("is_contiguous", &Tensor::is_contiguous)
        .def_property_readonly("is_empty", [](const Tensor& t) { return t.empty(); })
        .def("info", &Tensor::info)
        .def("item", &tensor_item)
        .def(
            "reshape", [](const Tensor& t, const py::object& shape) { return kavri::reshape(t, to_shape(shape)); },
            py::arg("shape"))
        .def("flatten", [](const Tensor& t) { return kavri::flatten(t); })
        .def(
            "flatten", [](const Tensor& t, std::size_t s, std::size_t e) { return kavri::flatten(t, s, e); },
            py::arg("start_dim"), py::arg("end_dim"))
        .def("squeeze", [](const Tensor& t) { return kavri::squeeze(t); })
        .def(
            "squeeze", [](const Tensor& t, std::size_t dim) { return kavri::squeeze(t, dim); }, py::arg("dim"))
        .def(
            "unsqueeze", [](const Tensor& t, std::size_t dim) { return kavri::unsqueeze(t, dim); }, py::arg("dim"))
        .def("__repr__", &Tensor::info)
        .def("__str__", &Tensor::info);
    // Tensor operands first, so that a tensor never reaches the scalar-operand overloads.
    tensor.def("__add__", [](const Tensor& a, const Tensor& b) { return kavri::add(a, b); })
        .def("__sub__", [](const Tensor& a, const Tensor& b) { return kavri::sub(a, b); })
        .def("__mul__", [](const Tensor& a, const Tensor& b) { return kavri::mul(a, b); })
        .def("__truediv__", [](const Tensor& a, const Tensor& b) { return kavri::div(a, b); })
        .def("__neg__", [](const Tensor& a) { return kavri::neg(a); })
        .def("__add__", [](const Tensor& t, const py::object& o) { return kavri::add(t, scalar_operand(t, o)); })
        .def("__radd__", [](const Tensor& t, const py::object& o) { return kavri::add(scalar_operand(t, o), t); })
        .def("__sub__", [](const Tensor& t, const py::object& o) { return kavri::sub(t, scalar_operand(t, o)); })
        .def("__rsub__", [](const Tensor& t, const py::object& o) { return kavri::sub(scalar_operand(t, o), t); })
        .def("__mul__", [](const Tensor& t, const py::object& o) { return kavri::mul(t, scalar_operand(t, o)); })
        .def("__rmul__", [](const Tensor& t, const py::object& o) { return kavri::mul(scalar_operand(t, o), t); })
        .def("__truediv__",
             [](const Tensor& t, const py::object& o) { return kavri::div(t, scalar_operand(t, o)); })
        .def("__rtruediv__",
             [](const Tensor& t, const py::object& o) { return kavri::div(scalar_operand(t, o), t); })
        .def("__matmul__", [](const Tensor& a, const Tensor& b) { return kavri::matmul(a, b); });
    // tolist builds nested lists by dimension, while __getitem__ reads one element by flat
    // position.
    tensor.def("tolist", &tensor_tolist).def("__getitem__", &tensor_getitem);

    // Does the same as Tensor.zeros, reached as a module function.
    m.def(
        "zeros", [](const py::object& shape, DType dtype, const Device& device) {
            return Tensor::zeros(to_shape(shape), dtype, device);
        },
        py::arg("shape"), py::arg("dtype") = float32, py::arg("device") = cpu);
    m.def(
        "ones", [](const py::object& shape, DType dtype, const Device& device) {
            return Tensor::ones(to_shape(shape), dtype, device);
        },
        py::arg("shape"), py::arg("dtype") = float32, py::arg("device") = cpu);
    m.def(
        "empty", [](const py::object& shape, DType dtype, const Device& device) {
            return Tensor::empty(to_shape(shape), dtype, device);
        },
        py::arg("shape"), py::arg("dtype") = float32, py::arg("device") = cpu);
    // The module-level arithmetic functions take only Tensors; Python numbers are turned into
    // tensors only by the operators.
    m.def(
        "add", [](const Tensor& a, const Tensor& b) { return kavri::add(a, b); }, py::arg("a"), py::arg("b"));
    m.def(
        "sub", [](const Tensor& a, const Tensor& b) { return kavri::sub(a, b); }, py::arg("a"), py::arg("b"));
    m.def(
        "mul", [](const Tensor& a, const Tensor& b) { return kavri::mul(a, b); }, py::arg("a"), py::arg("b"));
    m.def(
        "div", [](const Tensor& a, const Tensor& b) { return kavri::div(a, b); }, py::arg("a"), py::arg("b"));
    m.def(
        "neg", [](const Tensor& input) { return kavri::neg(input); }, py::arg("input"));
    m.def(
        "sum", [](const Tensor& input) { return kavri::sum(input); }, py::arg("input"));
    m.def(
        "mean", [](const Tensor& input) { return kavri::mean(input); }, py::arg("input"));
    m.def(
        "max", [](const Tensor& input) { return kavri::max(input); }, py::arg("input"));
    m.def(
        "min", [](const Tensor& input) { return kavri::min(input); }, py::arg("input"));
    m.def(
        "dot", [](const Tensor& a, const Tensor& b) { return kavri::dot(a, b); }, py::arg("a"), py::arg("b"));
    m.def(
        "matmul", [](const Tensor& a, const Tensor& b) { return kavri::matmul(a, b); }, py::arg("a"),
        py::arg("b"));
    m.def(
        "transpose", [](const Tensor& input) { return kavri::transpose(input); }, py::arg("input"));
    m.def(
        "transpose",
        [](const Tensor& input, std::size_t dim0, std::size_t dim1) { return kavri::transpose(input, dim0, dim1); },
        py::arg("input"), py::arg("dim0"), py::arg("dim1"));
    // Unlike Tensor.reshape, this function takes only a Shape, not a list or tuple.
    m.def(
        "reshape", [](const Tensor& input, const Shape& shape) { return kavri::reshape(input, shape); },
        py::arg("input"), py::arg("shape"));
    m.def(
        "flatten", [](const Tensor& input) { return kavri::flatten(input); }, py::arg("input"));
    m.def(
        "flatten", [](const Tensor& input, std::size_t s, std::size_t e) { return kavri::flatten(input, s, e); },
        py::arg("input"), py::arg("start_dim"), py::arg("end_dim"));
    m.def(
        "squeeze", [](const Tensor& input) { return kavri::squeeze(input); }, py::arg("input"));
    m.def(
        "squeeze", [](const Tensor& input, std::size_t dim) { return kavri::squeeze(input, dim); },
        py::arg("input"), py::arg("dim"));
    m.def(
        "unsqueeze", [](const Tensor& input, std::size_t dim) { return kavri::unsqueeze(input, dim); },
        py::arg("input"), py::arg("dim"));
    // pybind11/stl.h converts a Python list of Tensors into the std::vector.
    m.def(
        "concatenate", [](const std::vector<Tensor>& tensors, std::size_t dim) { return kavri::concatenate(tensors, dim); },
        py::arg("tensors"), py::arg("dim"));
    m.def(
        "stack", [](const std::vector<Tensor>& tensors, std::size_t dim) { return kavri::stack(tensors, dim); },
        py::arg("tensors"), py::arg("dim"));
    m.def(
        "index",
        [](const Tensor& input, const std::vector<std::size_t>& indices) { return kavri::index(input, indices); },
        py::arg("input"), py::arg("indices"));
    m.def(
        "index", [](const Tensor& input, std::size_t position) { return kavri::index(input, position); },
        py::arg("input"), py::arg("position"));
    // step defaults to 1, so slice(x, 0, 1, 4) takes elements 1, 2 and 3 along dimension 0.
    m.def(
        "slice",
        [](const Tensor& input, std::size_t dim, std::size_t start, std::size_t stop, std::size_t step) {
            return kavri::slice(input, dim, start, stop, step);
        },
        py::arg("input"), py::arg("dim"), py::arg("start"), py::arg("stop"), py::arg("step") = 1);
    // A list of Python ints gives a 1-D Int64 tensor, so tensor([1, 2, 3]) has shape (3,).
    m.def("tensor", [](const std::vector<std::int64_t>& values) { return tensor_from_values(values, DType::Int64); });
    // Second, so that a sequence of ints keeps giving Int64 whatever its element type;
    // other typed buffers (other ranks, non-integer elements) keep their dtype and shape.
    m.def("tensor", [](const BufferSource& array) { return tensor_from_buffer(array, "tensor"); });
    // The integer list is converted to int32 values before the tensor is built, giving an Int32
    // tensor.
    m.def("tensor_int32",
          [](const std::vector<std::int32_t>& values) { return tensor_from_values(values, DType::Int32); });
    m.def("tensor_to_int64", &tensor_to_int64);
    m.def(
        "from_numpy", [](const BufferSource& array) { return tensor_from_buffer(array, "from_numpy"); },
        "A new tensor with the element type, shape and values of a NumPy array or any other typed buffer "
        "(copied; any strides).");

    // Inference scope for Python: `with no_grad(): ...` (per thread, nests, restores the
    // mode it found on exit, also when the block raises).
    py::class_<GradModeScope>(m, "no_grad", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>())
        .def("__enter__",
             [](GradModeScope& self) {
                 // The mode returned here is pushed and restored on exit. Nested, the outer scope
                 // pushes true and the inner one pushes false; the inner exit restores false and
                 // the outer exit restores true.
                 self.previous.push_back(kavri::grad_mode::set_enabled(false));
                 // Returns the same object by reference, so `with no_grad() as s` binds s to the
                 // scope itself.
                 return &self;
             },
             py::return_value_policy::reference)
        .def("__exit__", [](GradModeScope& self, const py::args&) {
            // An __exit__ with no matching __enter__ does nothing.
            if (!self.previous.empty()) {
                kavri::grad_mode::set_enabled(self.previous.back());
                self.previous.pop_back();
            }
            // Returning False lets any exception raised in the block propagate after the mode is
            // restored.
            return false;
        });
    // Reports the mode for the calling thread, which is the same mode no_grad changes.
    m.def("is_grad_enabled", &kavri::grad_enabled,
          "Whether operations on this thread record backward nodes (False inside no_grad()).");
}

}  // namespace zazeduru_python
