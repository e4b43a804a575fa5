#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "python/bindings.h"

// PYBIND11_MODULE refuses, at import, an interpreter whose version is not the one the
// module was compiled for ("Python version mismatch: ..."), and turns an exception
// escaping registration into ImportError.
namespace {

bool valid_utf8(const char* text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict");
    if (decoded == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(decoded);
    return true;
}

// A library message may quote bytes that are not UTF-8 (a path given as bytes, for
// example). The stock translation would then raise UnicodeDecodeError instead of the
// mapped exception; such a message is decoded with each invalid byte escaped as \xHH,
// under the same exception type the stock translation uses. Every other exception is
// left to the stock translation.
void translate_undecodable_messages(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const py::error_already_set&) {
        throw;
    } catch (const std::exception& e) {
        const char* message = e.what();
        if (valid_utf8(message)) throw;
        PyObject* type = PyExc_RuntimeError;
        if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
            type = PyExc_MemoryError;
        } else if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) {
            type = PyExc_IndexError;
        } else if (dynamic_cast<const std::overflow_error*>(&e) != nullptr) {
            type = PyExc_OverflowError;
        } else if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
                   dynamic_cast<const std::domain_error*>(&e) != nullptr ||
                   dynamic_cast<const std::length_error*>(&e) != nullptr ||
                   dynamic_cast<const std::range_error*>(&e) != nullptr) {
            type = PyExc_ValueError;
        }
        PyObject* text =
            PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace");
        if (text == nullptr) return;  // the decoding error stays set
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
}

}  // namespace

PYBIND11_MODULE(_zazeduru, m) {
    m.doc() = "ZAZEDURU native C++17 CPU-first deep learning engine";
    m.attr("__version__") = "2.4.0";
    py::register_exception_translator(&translate_undecodable_messages);
    zazeduru_python::bind_tensor(m);
    zazeduru_python::bind_text(m);
    zazeduru_python::bind_model(m);
    zazeduru_python::bind_optim(m);
    zazeduru_python::bind_data(m);
    zazeduru_python::bind_train(m);
    zazeduru_python::bind_generation(m);
    zazeduru_python::bind_threads(m);
    zazeduru_python::bind_layers(m);
}
