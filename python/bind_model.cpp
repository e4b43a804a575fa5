/*
 * Exposes ModelArchitecture and LanguageModel to Python. The variant fields are converted between
 * strings and their enums. Parameter lists hand out the model's own tensors, each tied to the
 * model's Python object. Weight file checks, saves and loads run without the interpreter lock. The
 * architecture's repr prints its seven size fields plus only the variant fields that differ from a
 * default-built architecture.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "nn/language_model.h"
#include "nn/weights_file.h"
#include "python/bindings.h"

namespace zazeduru_python {

namespace {

using kavri::LanguageModel;
using kavri::ModelArchitecture;
using kavri::Tensor;

// The model's own parameter tensors, not copies: each Python object refers to the
// tensor inside the model and keeps the model alive while it exists.
py::object own_tensor(Tensor* t, const py::object& model) {
    // The model object is passed explicitly as the parent, so each returned tensor keeps the
    // Python model alive, even though the tensor is only a pointer into it.
    return py::cast(t, py::return_value_policy::reference_internal, model);
}

// The method takes the Python object rather than LanguageModel& so that the object itself is
// available as the keep-alive parent.
py::list parameters_of(py::object self) {
    LanguageModel& model = self.cast<LanguageModel&>();
    py::list result;
    for (Tensor* t : model.parameters()) result.append(own_tensor(t, self));
    return result;
}

// The result is a list of (name, tensor) tuples in the order named_parameters() gives them.
py::list named_parameters_of(py::object self) {
    LanguageModel& model = self.cast<LanguageModel&>();
    py::list result;
    for (const kavri::NamedParameter& p : model.named_parameters()) {
        result.append(py::make_tuple(p.name, own_tensor(p.tensor, self)));
    }
    return result;
}

// Each parameter shape becomes a (name, dimensions) pair, which pybind11 converts to a list of
// tuples.
std::vector<std::pair<std::string, std::vector<std::size_t>>> shapes_of(const ModelArchitecture& a) {
    std::vector<std::pair<std::string, std::vector<std::size_t>>> result;
    for (const kavri::ParameterShape& entry : a.parameter_shapes()) {
        result.emplace_back(entry.name, entry.shape.dimensions());
    }
    return result;
}

// The shortest decimal that reads back as the same float.
std::string float_text(float value) {
    // This loop tries 1 to 9 significant digits and stops at the first text that strtof reads back
    // as the same float. For 0.1f, "%.1g" gives "0.1", which already matches. If no width matches,
    // as with NaN, the 9-digit text is kept.
    char text[32];
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof(text), "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) break;
    }
    return text;
}

// The variant fields that differ from the defined model, as keyword arguments.
std::string variant_repr(const ModelArchitecture& a) {
    // A default-built architecture is the reference; a variant field is printed only when it
    // differs from it.
    const ModelArchitecture defined;
    std::string out;
    if (a.norm_placement != defined.norm_placement) out += std::string(", norm_placement='") + kavri::to_string(a.norm_placement) + "'";
    if (a.norm != defined.norm) out += std::string(", norm='") + kavri::to_string(a.norm) + "'";
    if (a.positions != defined.positions) out += std::string(", positions='") + kavri::to_string(a.positions) + "'";
    if (a.feed_forward != defined.feed_forward) {
        out += std::string(", feed_forward='") + kavri::to_string(a.feed_forward) + "'";
    }
    // These four fields are compared with fixed values rather than with the default-built
    // reference.
    if (a.tie_embeddings) out += ", tie_embeddings=True";
    if (a.dropout != 0.0f) out += ", dropout=" + float_text(a.dropout);
    if (a.attention_dropout != 0.0f) {
        out += ", attention_dropout=" + float_text(a.attention_dropout);
    }
    if (a.dropout_seed != 0) out += ", dropout_seed=" + std::to_string(a.dropout_seed);
    return out;
}

// Each item is converted to uint64; an item that does not fit, such as a negative int, raises a
// pybind11 cast error before any count is applied.
std::vector<std::uint64_t> counts_of(const py::iterable& values) {
    std::vector<std::uint64_t> counts;
    for (const py::handle& value : values) counts.push_back(value.cast<std::uint64_t>());
    return counts;
}

// The seven size fields are always printed, then the variant keywords from variant_repr, so a
// default-built architecture shows no variant keywords.
std::string repr_of(const ModelArchitecture& a) {
    return "ModelArchitecture(vocab_size=" + std::to_string(a.vocab_size) +
           ", max_seq_len=" + std::to_string(a.max_seq_len) + ", embed_dim=" + std::to_string(a.embed_dim) +
           ", num_heads=" + std::to_string(a.num_heads) + ", hidden_dim=" + std::to_string(a.hidden_dim) +
           ", num_layers=" + std::to_string(a.num_layers) + ", has_bias=" + (a.has_bias ? "True" : "False") +
           variant_repr(a) + ")";
}

}  // namespace

void bind_model(py::module_& m) {
    py::class_<ModelArchitecture>(m, "ModelArchitecture")
        .def(py::init([](std::size_t vocab_size, std::size_t max_seq_len, std::size_t embed_dim,
                         std::size_t num_heads, std::size_t hidden_dim, std::size_t num_layers, bool use_bias,
                         const std::string& norm_placement, const std::string& norm, const std::string& positions,
                         const std::string& feed_forward, bool tie_embeddings, float dropout,
                         float attention_dropout, std::uint64_t dropout_seed) {
                 // Aggregate initialisation fills the first seven members in order, so the
                 // argument order must match the struct. Each variant string is then parsed, and
                 // the parse functions decide what an unknown name does.
                 ModelArchitecture a{vocab_size, max_seq_len, embed_dim, num_heads, hidden_dim, num_layers,
                                     use_bias};
                 a.norm_placement = kavri::parse_norm_placement(norm_placement);
                 a.norm = kavri::parse_norm_kind(norm);
                 a.positions = kavri::parse_position_kind(positions);
                 a.feed_forward = kavri::parse_feed_forward_kind(feed_forward);
                 a.tie_embeddings = tie_embeddings;
                 a.dropout = dropout;
                 a.attention_dropout = attention_dropout;
                 a.dropout_seed = dropout_seed;
                 return a;
             }),
             py::arg("vocab_size"), py::arg("max_seq_len"), py::arg("embed_dim"), py::arg("num_heads"),
             py::arg("hidden_dim"), py::arg("num_layers"), py::arg("use_bias") = true, py::kw_only(),
             py::arg("norm_placement") = "post", py::arg("norm") = "layer", py::arg("positions") = "sinusoidal",
             py::arg("feed_forward") = "gelu", py::arg("tie_embeddings") = false, py::arg("dropout") = 0.0f,
             py::arg("attention_dropout") = 0.0f, py::arg("dropout_seed") = 0)
        .def_readwrite("vocab_size", &ModelArchitecture::vocab_size)
        .def_readwrite("max_seq_len", &ModelArchitecture::max_seq_len)
        .def_readwrite("embed_dim", &ModelArchitecture::embed_dim)
        .def_readwrite("num_heads", &ModelArchitecture::num_heads)
        .def_readwrite("hidden_dim", &ModelArchitecture::hidden_dim)
        .def_readwrite("num_layers", &ModelArchitecture::num_layers)
        .def_readwrite("has_bias", &ModelArchitecture::has_bias)
        .def_property(
            "norm_placement", [](const ModelArchitecture& a) { return std::string(kavri::to_string(a.norm_placement)); },
            [](ModelArchitecture& a, const std::string& v) { a.norm_placement = kavri::parse_norm_placement(v); })
        .def_property(
            "norm", [](const ModelArchitecture& a) { return std::string(kavri::to_string(a.norm)); },
            [](ModelArchitecture& a, const std::string& v) { a.norm = kavri::parse_norm_kind(v); })
        .def_property(
            "positions", [](const ModelArchitecture& a) { return std::string(kavri::to_string(a.positions)); },
            [](ModelArchitecture& a, const std::string& v) { a.positions = kavri::parse_position_kind(v); })
        .def_property(
            "feed_forward", [](const ModelArchitecture& a) { return std::string(kavri::to_string(a.feed_forward)); },
            [](ModelArchitecture& a, const std::string& v) { a.feed_forward = kavri::parse_feed_forward_kind(v); })
        .def_readwrite("tie_embeddings", &ModelArchitecture::tie_embeddings)
        .def_readwrite("dropout", &ModelArchitecture::dropout)
        .def_readwrite("attention_dropout", &ModelArchitecture::attention_dropout)
        .def_readwrite("dropout_seed", &ModelArchitecture::dropout_seed)
        .def("has_defined_structure", &ModelArchitecture::has_defined_structure)
        .def("parameter_shapes", &shapes_of)
        .def("parameter_count", &ModelArchitecture::parameter_count)
        .def("training_memory_bytes", &ModelArchitecture::training_memory_bytes, py::arg("optimizer_buffers"))
        .def("__eq__", [](const ModelArchitecture& a, const ModelArchitecture& b) { return a == b; })
        .def("__repr__", &repr_of);

    // The model can be built from the seven positional sizes or from an architecture, and forward
    // runs without the lock.
    py::class_<LanguageModel>(m, "LanguageModel", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, bool>(),
             py::arg("vocab_size"), py::arg("max_seq_len"), py::arg("embed_dim"), py::arg("num_heads"),
             py::arg("hidden_dim"), py::arg("num_layers"), py::arg("use_bias") = true, py::pos_only())
        .def(py::init<const ModelArchitecture&>(), py::arg("architecture"), py::pos_only())
        .def("forward", &LanguageModel::forward, py::call_guard<py::gil_scoped_release>())
        .def("parameters", &parameters_of)
        .def("named_parameters", &named_parameters_of)
        .def("vocab_size", &LanguageModel::vocab_size)
        .def("max_seq_len", &LanguageModel::max_seq_len)
        .def("embed_dim", &LanguageModel::embed_dim)
        .def("num_heads", &LanguageModel::num_heads)
        .def("hidden_dim", &LanguageModel::hidden_dim)
        .def("num_layers", &LanguageModel::num_layers)
        .def("has_bias", &LanguageModel::has_bias)
        .def("architecture", &LanguageModel::architecture)
        .def("train", &LanguageModel::train, py::arg("enabled") = true)
        .def("eval", [](LanguageModel& model) { model.train(false); })
        .def("is_training", &LanguageModel::is_training)
        .def("dropout_call_counts", &LanguageModel::dropout_call_counts)
        .def("set_dropout_call_counts",
             [](LanguageModel& model, const py::iterable& counts) { model.set_dropout_call_counts(counts_of(counts)); })
        .def("advance_dropout_calls", &LanguageModel::advance_dropout_calls, py::arg("forwards"))
        .def("parameter_count", &LanguageModel::parameter_count)
        .def("weights_file_size", [](const LanguageModel& model) { return kavri::weights_file_size(model); })
        .def("weights_header_matches", [](const LanguageModel& model, const std::string& path) {
            // Weight file checks, saves and loads all release the lock while the file is read or
            // written.
            return kavri::weights_header_matches(path, model);
        }, py::call_guard<py::gil_scoped_release>())
        .def("save_weights",
             [](const LanguageModel& model, const std::string& path) { kavri::save_weights(path, model); },
             py::call_guard<py::gil_scoped_release>())
        .def("load_weights", [](LanguageModel& model, const std::string& path) { kavri::load_weights(path, model); },
             py::call_guard<py::gil_scoped_release>());
}

}  // namespace zazeduru_python
