#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "core/shape.h"
#include "core/tensor.h"
#include "nn/init.h"

namespace kavri {

// Note [parameter names]
// Every trainable tensor of a module has a stable dotted name, built from the path of
// member names that leads to it: "embedding.weight", "decoder.layers.3.attention.q_weight",
// "decoder.layers.3.feed_forward.output_bias", "decoder.layers.3.norm1.weight",
// "lm_head.bias". Each layer that owns tensors lists them once, in a parameter table
// (name, shape, member); both the tensors of a built layer (named_parameters) and the
// names and shapes of one not yet built (parameter_shapes) are read from that table. The
// decoder layer, the decoder and the model join their members' lists, under the member's
// name, in the two functions side by side (tests/native/test_named_parameters.cpp checks
// that they agree). The order of the list is the module's parameters() order; the weights
// file, the checkpoint, the optimisers, the safetensors export, the PyTorch mirror and
// the command line's count and memory estimate all derive from it.

// A module's own tensor under its dotted name.
struct NamedParameter {
    std::string name;
    Tensor* tensor = nullptr;
};

// The name and shape a parameter has, known without building the module. Every
// parameter is Float32.
struct ParameterShape {
    std::string name;
    Shape shape;
};

// Table walkers shared by the modules' parameter tables: the walk calls
// visit(name, shape, &Module::member) for each trainable tensor in order.
template <typename Module>
auto collect_parameters(Module& module, const std::string& prefix, std::vector<NamedParameter>& out) {
    return [&module, &prefix, &out](const char* name, const Shape&, Tensor Module::*member) {
        out.push_back(NamedParameter{prefix + name, &(module.*member)});
    };
}

inline auto collect_shapes(const std::string& prefix, std::vector<ParameterShape>& out) {
    return [&prefix, &out](const char* name, const Shape& shape, auto) {
        out.push_back(ParameterShape{prefix + name, shape});
    };
}

// Checks each tensor of a built module against its entry (require_parameter, reporting
// `where`), in table order: a tensor replaced through a mutable accessor by one of another
// shape or type is refused before a kernel reads or writes it out of bounds.
template <typename Module>
auto check_parameters(const Module& module, const char* where) {
    return [&module, where](const char* name, const Shape& shape, Tensor Module::*member) {
        require_parameter(module.*member, shape, where, name);
    };
}

// Moves `tail` onto the end of `list` (sub-module lists joined in parameter order).
template <typename Entry>
void append_list(std::vector<Entry>& list, std::vector<Entry>&& tail) {
    list.insert(list.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
}

// The pointers of a named list, in its order.
inline std::vector<Tensor*> tensors_of(const std::vector<NamedParameter>& named) {
    std::vector<Tensor*> result;
    result.reserve(named.size());
    for (const NamedParameter& entry : named) result.push_back(entry.tensor);
    return result;
}

}  // namespace kavri
