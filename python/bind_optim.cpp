/*
 * Exposes the optimiser hierarchy to Python: a base Optimizer with parameter registration and
 * zero_grad, and SGD, Adam and AdamW subclasses with defaulted, positional-only constructors, step
 * methods and read accessors. Each registration wrapper first lets the C++ call succeed or throw,
 * then ties the Python object of every accepted tensor to the optimiser through
 * keep_parameters_alive. Adam and AdamW get one shared accessor set from a template, and AdamW
 * adds parameter groups that carry their own weight decay. Optimizer is registered before the
 * subclasses because pybind11 needs a base class registered before any class that names it.
 */
#include <pybind11/stl.h>

#include <vector>

#include "optim/adam.h"
#include "optim/adamw.h"
#include "optim/optimizer.h"
#include "optim/sgd.h"
#include "python/bindings.h"

namespace zazeduru_python {

using kavri::Adam;
using kavri::AdamW;
using kavri::Optimizer;
using kavri::SGD;
using kavri::Tensor;

namespace {
// The optimiser keeps raw pointers to its parameters, so it keeps their Python objects
// (and, through a tensor returned by LanguageModel.parameters(), the model) alive.
void keep_parameters_alive(Optimizer& self, const std::vector<Tensor*>& parameters) {
    // A reference-policy cast returns the Python object that already wraps this optimiser, or a
    // non-owning wrapper, and never makes a new owning copy.
    py::object owner = py::cast(&self, py::return_value_policy::reference);
    for (Tensor* parameter : parameters) {
        // A null entry is skipped here and never raises; whether it was accepted is decided by the
        // optimiser's own registration call.
        if (parameter == nullptr) continue;
        py::object wrapper = py::cast(parameter, py::return_value_policy::reference);
        // Puts the tensor's wrapper on the optimiser's keep-alive list, so the tensor outlives the
        // optimiser's raw pointer to it.
        py::detail::keep_alive_impl(owner, wrapper);
    }
}

// The accessors Adam and AdamW share (two classes: an AdamW is not an Adam).
template <class AdamKind>
void def_adam_accessors(py::class_<AdamKind, Optimizer>& cls) {
    // Member pointers are taken from AdamKind itself, so each class binds its own methods even
    // though neither derives from the other.
    cls.def("learning_rate", &AdamKind::learning_rate)
        .def("beta1", &AdamKind::beta1)
        .def("beta2", &AdamKind::beta2)
        .def("epsilon", &AdamKind::epsilon)
        .def("weight_decay", &AdamKind::weight_decay)
        .def("step_count", &AdamKind::step_count)
        .def("set_learning_rate", &AdamKind::set_learning_rate);
}

// Declared here so that bind_optim can call it while its definition comes later, in a second
// anonymous namespace of this file.
void bind_adamw(py::module_& m);

}  // namespace

void bind_optim(py::module_& m) {
    py::class_<Optimizer>(m, "Optimizer", py::release_gil_before_calling_cpp_dtor())
        .def(
            "add_parameter",
            [](Optimizer& self, Tensor& parameter) {
                // Registering comes first, so a failing add_parameter throws before any keep-alive
                // link is made.
                self.add_parameter(parameter);
                keep_parameters_alive(self, {&parameter});
            })
        .def("add_parameters",
             [](Optimizer& self, const std::vector<Tensor*>& parameters) {
                 // Keep alive whatever was registered, also the entries before a null
                 // one that stopped the walk.
                 try {
                     // This call may throw partway through, after it has already registered the
                     // entries that came before the failure.
                     self.add_parameters(parameters);
                 } catch (...) {
                     std::vector<Tensor*> registered;
                     for (Tensor* parameter : parameters) {
                         // For example, with [a, b, None, c] the walk keeps a and b alive and
                         // stops at None.
                         if (parameter == nullptr) break;
                         registered.push_back(parameter);
                     }
                     keep_parameters_alive(self, registered);
                     // Rethrows the original exception unchanged, so Python sees the optimiser's
                     // own error.
                     throw;
                 }
                 // On success every entry is linked; null entries are skipped inside the helper.
                 keep_parameters_alive(self, parameters);
             })
        .def("parameter_count", &Optimizer::parameter_count)
        .def("zero_grad", &Optimizer::zero_grad);

    // pos_only after the last argument makes every argument positional-only: SGD(0.01, 0.9) works,
    // but SGD(momentum=0.9) is rejected.
    py::class_<SGD, Optimizer>(m, "SGD", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<float, float, float>(), py::arg("learning_rate") = 0.001f, py::arg("momentum") = 0.0f,
             py::arg("weight_decay") = 0.0f, py::pos_only())
        .def("step", &SGD::step, py::call_guard<py::gil_scoped_release>())
        .def("learning_rate", &SGD::learning_rate)
        .def("momentum", &SGD::momentum)
        .def("weight_decay", &SGD::weight_decay)
        .def("set_learning_rate", &SGD::set_learning_rate);

    // Kept as a named object so that the shared accessors can be added after the constructor and
    // step are defined.
    py::class_<Adam, Optimizer> adam(m, "Adam", py::release_gil_before_calling_cpp_dtor());
    adam.def(py::init<float, float, float, float, float>(), py::arg("learning_rate") = 0.001f,
             py::arg("beta1") = 0.9f, py::arg("beta2") = 0.999f, py::arg("epsilon") = 1e-8f,
             py::arg("weight_decay") = 0.0f, py::pos_only())
        .def("step", &Adam::step, py::call_guard<py::gil_scoped_release>());
    def_adam_accessors(adam);

    bind_adamw(m);
}

namespace {

// AdamW, registered right after Adam.
void bind_adamw(py::module_& m) {
    // Registered with Optimizer as its base, alongside Adam and not under it.
    py::class_<AdamW, Optimizer> adamw(m, "AdamW", py::release_gil_before_calling_cpp_dtor());
    // Its weight decay defaults to 0.01, where Adam's defaults to 0.
    adamw.def(py::init<float, float, float, float, float>(), py::arg("learning_rate") = 0.001f,
              py::arg("beta1") = 0.9f, py::arg("beta2") = 0.999f, py::arg("epsilon") = 1e-8f,
              py::arg("weight_decay") = 0.01f, py::pos_only())
        .def("step", &AdamW::step, py::call_guard<py::gil_scoped_release>());
    def_adam_accessors(adamw);
    // The group index returned by the C++ call is passed back to Python.
    adamw.def("add_parameter_group",
             [](AdamW& self, const std::vector<Tensor*>& parameters, float weight_decay) {
                 // All or nothing: registered parameters are kept alive only on success.
                 const std::size_t group = self.add_parameter_group(parameters, weight_decay);
                 // Reached only if add_parameter_group returned; if it throws, nothing from the
                 // list is kept alive.
                 keep_parameters_alive(self, parameters);
                 return group;
             })
        .def("add_parameters_decaying_matrices",
             [](AdamW& self, const std::vector<Tensor*>& parameters) {
                 // Uses the same pattern as add_parameter_group: the C++ call must succeed before
                 // any tensor is linked to the optimiser.
                 const std::size_t group = self.add_parameters_decaying_matrices(parameters);
                 keep_parameters_alive(self, parameters);
                 return group;
             })
        .def("group_count", &AdamW::group_count)
        .def("group_weight_decay", &AdamW::group_weight_decay)
        .def("parameter_group", &AdamW::parameter_group);
}

}  // namespace

}  // namespace zazeduru_python
