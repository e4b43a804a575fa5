#include "nn/generation.h"
#include "python/bindings.h"

namespace zazeduru_python {

void bind_generation(py::module_& m) {
    using kavri::GenerationConfig;
    py::class_<GenerationConfig>(m, "GenerationConfig", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>())
        .def_readwrite("max_new_tokens", &GenerationConfig::max_new_tokens)
        .def_readwrite("temperature", &GenerationConfig::temperature)
        .def_readwrite("eos_token_id", &GenerationConfig::eos_token_id)
        .def_readwrite("stop_on_eos", &GenerationConfig::stop_on_eos)
        .def_readwrite("seed", &GenerationConfig::seed)
        .def_readwrite("top_k", &GenerationConfig::top_k)
        .def_readwrite("top_p", &GenerationConfig::top_p)
        .def_readwrite("discard", &GenerationConfig::discard);
    m.def("generate", &kavri::generate, py::arg("model"), py::arg("prompt"), py::arg("config") = GenerationConfig(),
          py::pos_only());
}

}  // namespace zazeduru_python
