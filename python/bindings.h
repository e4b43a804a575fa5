#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace zazeduru_python {

// One registration function per subsystem, called in the module's fixed order.
void bind_tensor(py::module_& m);      // value types, Tensor, module tensor functions, list conversions
void bind_text(py::module_& m);        // BPETokenizerConfig, BPETokenizer, Tokenizer
void bind_model(py::module_& m);       // LanguageModel (with the weights file)
void bind_optim(py::module_& m);       // Optimizer, SGD, Adam
void bind_data(py::module_& m);        // CausalLMBatch, CausalLMDataset, make_causal_lm_batch
void bind_train(py::module_& m);       // TrainerConfig, TrainingMetrics, TrainingHistory, Trainer
void bind_generation(py::module_& m);  // GenerationConfig, generate

}  // namespace zazeduru_python
