#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "python/bindings.h"
#include "train/causal_lm_dataset.h"

namespace zazeduru_python {

using kavri::CausalLMBatch;
using kavri::CausalLMDataset;

void bind_data(py::module_& m) {
    py::class_<CausalLMBatch>(m, "CausalLMBatch", py::release_gil_before_calling_cpp_dtor())
        .def_readonly("input", &CausalLMBatch::input)
        .def_readonly("targets", &CausalLMBatch::targets)
        .def_readonly("batch_size", &CausalLMBatch::batch_size)
        .def_readonly("sequence_length", &CausalLMBatch::sequence_length)
        .def_readonly("valid_tokens", &CausalLMBatch::valid_tokens);

    py::class_<CausalLMDataset>(m, "CausalLMDataset", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<std::int64_t, std::int64_t>(), py::arg("pad_token_id") = std::int64_t{0},
             py::arg("ignore_index") = std::int64_t{-100}, py::pos_only())
        .def("add_sequence", &CausalLMDataset::add_sequence)
        .def("add_sequence_int32", &CausalLMDataset::add_sequence_int32)
        .def("clear", &CausalLMDataset::clear)
        .def("size", &CausalLMDataset::size)
        .def("empty", &CausalLMDataset::empty)
        .def("max_sequence_length", &CausalLMDataset::max_sequence_length)
        .def("pad_token_id", &CausalLMDataset::pad_token_id)
        .def("ignore_index", &CausalLMDataset::ignore_index)
        .def("num_batches", &CausalLMDataset::num_batches, py::arg("batch_size"), py::arg("drop_last") = false,
             py::pos_only())
        .def("batch", &CausalLMDataset::batch, py::arg("batch_index"), py::arg("batch_size"),
             py::arg("drop_last") = false, py::pos_only(), py::call_guard<py::gil_scoped_release>());

    m.def("make_causal_lm_batch", &kavri::make_causal_lm_batch, py::arg("tokens"),
          py::arg("ignore_index") = std::int64_t{-100}, py::pos_only(), py::call_guard<py::gil_scoped_release>());
}

}  // namespace zazeduru_python
