#include "python/bindings.h"

// PYBIND11_MODULE refuses, at import, an interpreter whose version is not the one the
// module was compiled for ("Python version mismatch: ..."), and turns an exception
// escaping registration into ImportError.
PYBIND11_MODULE(_zazeduru, m) {
    m.doc() = "ZAZEDURU native C++17 CPU-first deep learning engine";
    m.attr("__version__") = "2.4.0";
    zazeduru_python::bind_tensor(m);
    zazeduru_python::bind_text(m);
    zazeduru_python::bind_model(m);
    zazeduru_python::bind_optim(m);
    zazeduru_python::bind_data(m);
    zazeduru_python::bind_train(m);
    zazeduru_python::bind_generation(m);
    zazeduru_python::bind_threads(m);
}
