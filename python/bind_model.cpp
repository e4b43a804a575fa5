#include <string>

#include "nn/language_model.h"
#include "python/bindings.h"
#include "python/weights_file.h"

namespace zazeduru_python {

namespace {

using kavri::LanguageModel;
using kavri::Tensor;

WeightsArchitecture architecture_of(const LanguageModel& model) {
    WeightsArchitecture arch;
    arch.vocab_size = model.vocab_size();
    arch.max_seq_len = model.max_seq_len();
    arch.embed_dim = model.embed_dim();
    arch.num_heads = model.num_heads();
    arch.hidden_dim = model.hidden_dim();
    arch.num_layers = model.num_layers();
    arch.has_bias = model.has_bias();
    return arch;
}

// The model's own parameter tensors, not copies: each Python object refers to the
// tensor inside the model and keeps the model alive while it exists.
py::list parameters_of(py::object self) {
    LanguageModel& model = self.cast<LanguageModel&>();
    py::list result;
    for (Tensor* t : model.parameters()) result.append(py::cast(t, py::return_value_policy::reference_internal, self));
    return result;
}

}  // namespace

void bind_model(py::module_& m) {
    py::class_<LanguageModel>(m, "LanguageModel", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, bool>(),
             py::arg("vocab_size"), py::arg("max_seq_len"), py::arg("embed_dim"), py::arg("num_heads"),
             py::arg("hidden_dim"), py::arg("num_layers"), py::arg("use_bias") = true, py::pos_only())
        .def("forward", &LanguageModel::forward, py::call_guard<py::gil_scoped_release>())
        .def("parameters", &parameters_of)
        .def("vocab_size", &LanguageModel::vocab_size)
        .def("max_seq_len", &LanguageModel::max_seq_len)
        .def("embed_dim", &LanguageModel::embed_dim)
        .def("num_heads", &LanguageModel::num_heads)
        .def("hidden_dim", &LanguageModel::hidden_dim)
        .def("num_layers", &LanguageModel::num_layers)
        .def("has_bias", &LanguageModel::has_bias)
        .def("save_weights",
             [](LanguageModel& model, const std::string& path) {
                 save_weights_file(path, architecture_of(model), model.parameters());
             },
             py::call_guard<py::gil_scoped_release>())
        .def("load_weights", [](LanguageModel& model, const std::string& path) {
            load_weights_file(path, architecture_of(model), model.parameters());
        }, py::call_guard<py::gil_scoped_release>());
}

}  // namespace zazeduru_python
