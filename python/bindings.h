#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

namespace py = pybind11;

namespace pybind11 {
namespace detail {

// List parameters take any non-string iterable whose items convert (str and bytes are
// strings here, as for the stock caster). The stock caster
// knows sequences, generators, sets and a few views; other iterables (iterators,
// filter/reversed objects, user classes with __iter__) are read into a tuple once, in
// the converting pass only, so that an iterator is consumed at most once per call.
// Every translation unit that converts a vector includes this header, so they all
// see the same caster.
template <typename T>
struct type_caster<std::vector<T, std::allocator<T>>> : list_caster<std::vector<T, std::allocator<T>>, T> {
    using base = list_caster<std::vector<T, std::allocator<T>>, T>;

    bool load(handle src, bool convert) {
        if (base::load(src, convert)) return true;
        if (!convert || !src || object_is_convertible_to_std_vector(src) || PyUnicode_Check(src.ptr()) ||
            PyBytes_Check(src.ptr())) {
            return false;
        }
        PyObject* iterator = PyObject_GetIter(src.ptr());
        if (iterator == nullptr) {
            PyErr_Clear();
            return false;
        }
        Py_DECREF(iterator);
        // An exception raised while iterating propagates, as for a generator.
        return base::load(tuple(reinterpret_borrow<object>(src)), convert);
    }
};

}  // namespace detail
}  // namespace pybind11

namespace zazeduru_python {

// One registration function per subsystem, called in the module's fixed order.
void bind_tensor(py::module_& m);      // value types, Tensor, module tensor functions, list conversions
void bind_text(py::module_& m);        // BPETokenizerConfig, BPETokenizer, Tokenizer
void bind_model(py::module_& m);       // LanguageModel (with the weights file)
void bind_optim(py::module_& m);       // Optimizer, SGD, Adam
void bind_data(py::module_& m);        // CausalLMBatch, CausalLMDataset, make_causal_lm_batch
void bind_train(py::module_& m);       // TrainerConfig, TrainingMetrics, TrainingHistory, Trainer
void bind_generation(py::module_& m);  // GenerationConfig, generate
void bind_threads(py::module_& m);     // set_num_threads, num_threads
void bind_layers(py::module_& m);      // RMSNorm, SwiGLUFeedForward, RotaryEmbedding, Dropout,
                                       // LearnedPositionalEmbedding, AttentionOptions, MultiHeadAttention

}  // namespace zazeduru_python
