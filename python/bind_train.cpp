#include <pybind11/stl.h>

#include <string>

#include "nn/language_model.h"
#include "optim/optimizer.h"
#include "python/bindings.h"
#include "train/causal_lm_dataset.h"
#include "train/trainer.h"

namespace zazeduru_python {

using kavri::CausalLMDataset;
using kavri::LanguageModel;
using kavri::Optimizer;
using kavri::Trainer;
using kavri::TrainerCallback;
using kavri::TrainerConfig;
using kavri::TrainingHistory;
using kavri::TrainingMetrics;

void bind_train(py::module_& m) {
    py::class_<TrainerConfig>(m, "TrainerConfig", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>())
        .def_readwrite("epochs", &TrainerConfig::epochs)
        .def_readwrite("batch_size", &TrainerConfig::batch_size)
        .def_readwrite("gradient_accumulation_steps", &TrainerConfig::gradient_accumulation_steps)
        .def_readwrite("drop_last", &TrainerConfig::drop_last)
        .def_readwrite("log_every", &TrainerConfig::log_every)
        .def_readwrite("ignore_index", &TrainerConfig::ignore_index)
        .def_readwrite("max_grad_norm", &TrainerConfig::max_grad_norm)
        .def_readwrite("evaluate_each_epoch", &TrainerConfig::evaluate_each_epoch)
        .def_readwrite("early_stopping", &TrainerConfig::early_stopping)
        .def_readwrite("early_stopping_patience", &TrainerConfig::early_stopping_patience)
        .def_readwrite("early_stopping_min_delta", &TrainerConfig::early_stopping_min_delta)
        .def_readwrite("keep_best_model", &TrainerConfig::keep_best_model)
        .def_readwrite("backward_mode", &TrainerConfig::backward_mode);

    py::class_<TrainingMetrics>(m, "TrainingMetrics", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>())
        .def_readonly("loss", &TrainingMetrics::loss)
        .def_readonly("eval_loss", &TrainingMetrics::eval_loss)
        .def_readonly("perplexity", &TrainingMetrics::perplexity)
        .def_readonly("eval_perplexity", &TrainingMetrics::eval_perplexity)
        .def_readonly("loss_reduction", &TrainingMetrics::loss_reduction)
        .def_readonly("learning_rate", &TrainingMetrics::learning_rate)
        .def_readonly("tokens", &TrainingMetrics::tokens)
        .def_readonly("batches", &TrainingMetrics::batches)
        .def_readonly("optimizer_steps", &TrainingMetrics::optimizer_steps)
        .def_readonly("epoch", &TrainingMetrics::epoch)
        .def_readonly("global_step", &TrainingMetrics::global_step)
        .def_readonly("epoch_seconds", &TrainingMetrics::epoch_seconds)
        .def_readonly("tokens_per_second", &TrainingMetrics::tokens_per_second)
        .def_readonly("batches_per_second", &TrainingMetrics::batches_per_second)
        .def_readonly("gradient_norm", &TrainingMetrics::gradient_norm)
        .def_readonly("clipped_gradient_norm", &TrainingMetrics::clipped_gradient_norm)
        .def_readonly("gradient_clipped", &TrainingMetrics::gradient_clipped)
        .def_readonly("gradient_finite", &TrainingMetrics::gradient_finite)
        .def_readonly("loss_finite", &TrainingMetrics::loss_finite)
        .def_readonly("is_best", &TrainingMetrics::is_best)
        .def_readonly("early_stopped", &TrainingMetrics::early_stopped)
        .def_readonly("bad_epochs", &TrainingMetrics::bad_epochs);

    py::class_<TrainingHistory>(m, "TrainingHistory", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>())
        .def("clear", &TrainingHistory::clear)
        .def("add", &TrainingHistory::add)
        .def("size", &TrainingHistory::size)
        .def("empty", &TrainingHistory::empty)
        .def("at", &TrainingHistory::at)
        .def("records", &TrainingHistory::records);

    py::class_<Trainer>(m, "Trainer", py::release_gil_before_calling_cpp_dtor())
        // The trainer refers to its model and optimiser, and the optimiser to the model's
        // parameters: the trainer keeps both alive and the optimiser keeps the model alive.
        .def(py::init<LanguageModel&, Optimizer&, const TrainerConfig&>(), py::arg("model"), py::arg("optimizer"),
             py::arg("config") = TrainerConfig(), py::pos_only(), py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
             py::keep_alive<3, 2>())
        .def("train_epoch", &Trainer::train_epoch)
        .def("evaluate", &Trainer::evaluate)
        .def("backward_batch", &Trainer::backward_batch, py::arg("batch"), py::arg("scale") = 1.0f)
        .def("optimizer_step", &Trainer::optimizer_step)
        .def("fit", py::overload_cast<const CausalLMDataset&>(&Trainer::fit))
        .def("fit", py::overload_cast<const CausalLMDataset&, const CausalLMDataset&>(&Trainer::fit))
        .def("add_callback", &Trainer::add_callback)
        .def("clear_callbacks", &Trainer::clear_callbacks)
        .def("history", &Trainer::history)
        .def("has_best_model", &Trainer::has_best_model)
        .def("best_eval_loss", &Trainer::best_eval_loss)
        .def("restore_best_model", &Trainer::restore_best_model)
        .def("current_epoch", &Trainer::current_epoch)
        .def("global_step", &Trainer::global_step)
        .def("last_metrics", &Trainer::last_metrics)
        .def("model", py::overload_cast<>(&Trainer::model), py::return_value_policy::reference_internal)
        .def("optimizer", py::overload_cast<>(&Trainer::optimizer), py::return_value_policy::reference_internal)
        .def("config", &Trainer::config)
        .def("save_checkpoint", &Trainer::save_checkpoint)
        .def("load_checkpoint", &Trainer::load_checkpoint);
}

}  // namespace zazeduru_python
