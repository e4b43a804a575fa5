/*
 * Exposes the transformer layers to Python: RMS norm, SwiGLU feed-forward, rotary and learned
 * positional embeddings, dropout and multi-head attention with its options. Constructors take
 * positional-only arguments with defaults. Weight and bias tensors are handed out by reference
 * through def_parameter, so Python changes reach the layer's own tensors. Each layer class drops
 * the interpreter lock before its C++ destructor runs.
 */
#include <cstdint>

#include "core/tensor.h"
#include "nn/dropout.h"
#include "nn/learned_positional_embedding.h"
#include "nn/multi_head_attention.h"
#include "nn/rms_norm.h"
#include "nn/rotary_embedding.h"
#include "nn/swiglu_feed_forward.h"
#include "python/bindings.h"

namespace zazeduru_python {

using kavri::AttentionOptions;
using kavri::Dropout;
using kavri::LearnedPositionalEmbedding;
using kavri::MultiHeadAttention;
using kavri::RMSNorm;
using kavri::RotaryEmbedding;
using kavri::SwiGLUFeedForward;
using kavri::Tensor;

namespace {

// A parameter accessor: the layer's own tensor, kept alive by (and keeping alive) the layer.
template <class Layer, Tensor& (Layer::*Accessor)()>
void def_parameter(py::class_<Layer>& cls, const char* name) {
    // The accessor is a non-const member function returning Tensor&, fixed at compile time for
    // each name. reference_internal returns the tensor without a copy and keeps the layer alive
    // for as long as the Python tensor exists.
    cls.def(
        name, [](Layer& self) -> Tensor& { return (self.*Accessor)(); }, py::return_value_policy::reference_internal);
}

}  // namespace

void bind_layers(py::module_& m) {
    // The class handle is kept because def_parameter needs a py::class_<RMSNorm>& to attach the
    // weight accessor.
    py::class_<RMSNorm> rms(m, "RMSNorm", py::release_gil_before_calling_cpp_dtor());
    rms.def(py::init<std::size_t, float>(), py::arg("normalized_shape"), py::arg("eps") = 1e-5f, py::pos_only())
        .def("forward", &RMSNorm::forward)
        .def("reset_parameters", &RMSNorm::reset_parameters)
        .def("normalized_shape", &RMSNorm::normalized_shape)
        .def("eps", &RMSNorm::eps);
    def_parameter<RMSNorm, &RMSNorm::weight>(rms, "weight");

    py::class_<SwiGLUFeedForward> swiglu(m, "SwiGLUFeedForward", py::release_gil_before_calling_cpp_dtor());
    swiglu
        .def(py::init<std::size_t, std::size_t, bool>(), py::arg("embed_dim"), py::arg("hidden_dim"),
             py::arg("use_bias") = true, py::pos_only())
        .def("forward", &SwiGLUFeedForward::forward)
        .def("reset_parameters", &SwiGLUFeedForward::reset_parameters)
        .def("embed_dim", &SwiGLUFeedForward::embed_dim)
        .def("hidden_dim", &SwiGLUFeedForward::hidden_dim)
        .def("has_bias", &SwiGLUFeedForward::has_bias);
    // All six SwiGLU tensors are exposed whatever the use_bias setting; what a bias accessor
    // returns without biases is up to SwiGLUFeedForward.
    def_parameter<SwiGLUFeedForward, &SwiGLUFeedForward::gate_weight>(swiglu, "gate_weight");
    def_parameter<SwiGLUFeedForward, &SwiGLUFeedForward::gate_bias>(swiglu, "gate_bias");
    def_parameter<SwiGLUFeedForward, &SwiGLUFeedForward::up_weight>(swiglu, "up_weight");
    def_parameter<SwiGLUFeedForward, &SwiGLUFeedForward::up_bias>(swiglu, "up_bias");
    def_parameter<SwiGLUFeedForward, &SwiGLUFeedForward::down_weight>(swiglu, "down_weight");
    def_parameter<SwiGLUFeedForward, &SwiGLUFeedForward::down_bias>(swiglu, "down_bias");

    // position_offset defaults to 0 and, unlike the constructor arguments, may be passed by
    // keyword.
    py::class_<RotaryEmbedding>(m, "RotaryEmbedding", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<std::size_t, float>(), py::arg("head_dim"), py::arg("base") = 10000.0f, py::pos_only())
        .def("forward", &RotaryEmbedding::forward, py::arg("input"), py::arg("position_offset") = 0)
        .def("head_dim", &RotaryEmbedding::head_dim)
        .def("base", &RotaryEmbedding::base);

    // "forward" binds the non-const one-argument overload. "forward_call" binds the const overload
    // that takes a call number; py::const_ is needed to pick that overload out. set_call_count
    // lets a caller put the counter back to a saved value.
    py::class_<Dropout>(m, "Dropout", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<float, std::uint64_t>(), py::arg("p"), py::arg("seed") = 0, py::pos_only())
        .def("forward", py::overload_cast<const Tensor&>(&Dropout::forward))
        .def("forward_call", py::overload_cast<const Tensor&, std::uint64_t>(&Dropout::forward, py::const_))
        .def("p", &Dropout::p)
        .def("seed", &Dropout::seed)
        .def("is_training", &Dropout::is_training)
        .def("train", &Dropout::train, py::arg("enabled") = true)
        .def("call_count", &Dropout::call_count)
        .def("set_call_count", &Dropout::set_call_count);

    py::class_<LearnedPositionalEmbedding> learned(m, "LearnedPositionalEmbedding",
                                                   py::release_gil_before_calling_cpp_dtor());
    learned.def(py::init<std::size_t, std::size_t>(), py::arg("max_seq_len"), py::arg("embed_dim"), py::pos_only())
        .def("forward", &LearnedPositionalEmbedding::forward, py::arg("input"), py::arg("position_offset") = 0)
        .def("reset_parameters", &LearnedPositionalEmbedding::reset_parameters)
        .def("max_seq_len", &LearnedPositionalEmbedding::max_seq_len)
        .def("embed_dim", &LearnedPositionalEmbedding::embed_dim);
    def_parameter<LearnedPositionalEmbedding, &LearnedPositionalEmbedding::weight>(learned, "weight");

    // The factory fills the fields by aggregate order (rotary, rotary_base, dropout,
    // dropout_seed), so it must be kept in step with the order of the struct's members. All
    // arguments are keyword-only.
    py::class_<AttentionOptions>(m, "AttentionOptions")
        .def(py::init([](bool rotary, float rotary_base, float dropout, std::uint64_t dropout_seed) {
                 return AttentionOptions{rotary, rotary_base, dropout, dropout_seed};
             }),
             py::kw_only(), py::arg("rotary") = false, py::arg("rotary_base") = 10000.0f, py::arg("dropout") = 0.0f,
             py::arg("dropout_seed") = 0)
        .def_readwrite("rotary", &AttentionOptions::rotary)
        .def_readwrite("rotary_base", &AttentionOptions::rotary_base)
        .def_readwrite("dropout", &AttentionOptions::dropout)
        .def_readwrite("dropout_seed", &AttentionOptions::dropout_seed);

    // All four constructor arguments are positional-only, and attention defaults to causal with
    // biases.
    py::class_<MultiHeadAttention> mha(m, "MultiHeadAttention", py::release_gil_before_calling_cpp_dtor());
    mha.def(py::init<std::size_t, std::size_t, bool, bool>(), py::arg("embed_dim"), py::arg("num_heads"),
            py::arg("use_bias") = true, py::arg("causal") = true, py::pos_only())
        .def("forward", &MultiHeadAttention::forward)
        .def("reset_parameters", &MultiHeadAttention::reset_parameters)
        .def("embed_dim", &MultiHeadAttention::embed_dim)
        .def("num_heads", &MultiHeadAttention::num_heads)
        .def("head_dim", &MultiHeadAttention::head_dim)
        .def("has_bias", &MultiHeadAttention::has_bias)
        .def("is_causal", &MultiHeadAttention::is_causal)
        .def("set_causal", &MultiHeadAttention::set_causal)
        .def("set_options", &MultiHeadAttention::set_options)
        .def("options", &MultiHeadAttention::options)  // a copy: change it through set_options
        .def("train", &MultiHeadAttention::train, py::arg("enabled") = true)
        .def("is_training", &MultiHeadAttention::is_training)
        .def("dropout_call_count", &MultiHeadAttention::dropout_call_count)
        .def("set_dropout_call_count", &MultiHeadAttention::set_dropout_call_count);
    // Each of the eight projection tensors gets its own accessor, each keeping the attention layer
    // alive.
    def_parameter<MultiHeadAttention, &MultiHeadAttention::q_weight>(mha, "q_weight");
    def_parameter<MultiHeadAttention, &MultiHeadAttention::k_weight>(mha, "k_weight");
    def_parameter<MultiHeadAttention, &MultiHeadAttention::v_weight>(mha, "v_weight");
    def_parameter<MultiHeadAttention, &MultiHeadAttention::out_weight>(mha, "out_weight");
    def_parameter<MultiHeadAttention, &MultiHeadAttention::q_bias>(mha, "q_bias");
    def_parameter<MultiHeadAttention, &MultiHeadAttention::k_bias>(mha, "k_bias");
    def_parameter<MultiHeadAttention, &MultiHeadAttention::v_bias>(mha, "v_bias");
    def_parameter<MultiHeadAttention, &MultiHeadAttention::out_bias>(mha, "out_bias");
}

}  // namespace zazeduru_python
