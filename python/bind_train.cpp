/*
 * Exposes the training loop to Python: schedule and stop enums, three scheduling helpers, a
 * read-only run state and metrics record, a writable config, the history record and the Trainer
 * itself. Two trampoline classes let Python subclass TrainerCallback and GradientExchange; because
 * fit, train_epoch, evaluate and validate release the interpreter lock, each trampoline takes the
 * lock back before it calls into Python. keep_alive ties on the Trainer constructor, add_callback
 * and set_gradient_exchange keep every object the trainer refers to alive as long as the trainer's
 * Python object. A Python run builds a TrainerConfig, passes model, optimizer and config to
 * Trainer, may attach callbacks and an exchange, then calls fit.
 */
#include <pybind11/stl.h>

#include <string>

#include "nn/language_model.h"
#include "optim/optimizer.h"
#include "python/bindings.h"
#include "train/causal_lm_dataset.h"
#include "train/trainer.h"

namespace zazeduru_python {

using kavri::CausalLMDataset;
using kavri::GradientExchange;
using kavri::LearningRateSchedule;
using kavri::RunState;
using kavri::StopReason;
using kavri::LanguageModel;
using kavri::Optimizer;
using kavri::Trainer;
using kavri::TrainerCallback;
using kavri::TrainerConfig;
using kavri::TrainingHistory;
using kavri::TrainingMetrics;

namespace {

// Python subclasses of TrainerCallback: each hook reacquires the GIL (fit runs without it).
class PyTrainerCallback : public TrainerCallback {
public:
    using TrainerCallback::TrainerCallback;
    // PYBIND11_OVERRIDE takes the lock, calls the Python method when the subclass defines one and
    // otherwise falls through to the base class's C++ hook, so a subclass may override only the
    // hooks it needs.
    void on_train_begin() override { PYBIND11_OVERRIDE(void, TrainerCallback, on_train_begin, ); }
    void on_epoch_begin(std::size_t epoch) override {
        PYBIND11_OVERRIDE(void, TrainerCallback, on_epoch_begin, epoch);
    }
    void on_batch_end(const TrainingMetrics& metrics) override {
        // The metrics reach Python as a TrainingMetrics object; a hook that raises makes this C++
        // call throw error_already_set.
        PYBIND11_OVERRIDE(void, TrainerCallback, on_batch_end, metrics);
    }
    void on_epoch_end(const TrainingMetrics& metrics) override {
        PYBIND11_OVERRIDE(void, TrainerCallback, on_epoch_end, metrics);
    }
    void on_train_end() override { PYBIND11_OVERRIDE(void, TrainerCallback, on_train_end, ); }
    void on_evaluation(const TrainingMetrics& metrics) override {
        PYBIND11_OVERRIDE(void, TrainerCallback, on_evaluation, metrics);
    }
    void on_checkpoint(const TrainingMetrics& metrics) override {
        PYBIND11_OVERRIDE(void, TrainerCallback, on_checkpoint, metrics);
    }
};

// A Python transport (mpi4py, for instance) for the gradient exchange: all_gather(send,
// received) gets a read-only and a writable memoryview over the Trainer's buffers.
class PyGradientExchange : public GradientExchange {
public:
    using GradientExchange::GradientExchange;
    // Pure: a Python subclass must define rank and size, since a missing override raises instead
    // of falling back to a base implementation.
    std::size_t rank() const override { PYBIND11_OVERRIDE_PURE(std::size_t, GradientExchange, rank, ); }
    std::size_t size() const override { PYBIND11_OVERRIDE_PURE(std::size_t, GradientExchange, size, ); }
    // Written out rather than with the override macro because the raw pointers must first be
    // wrapped as memoryviews that Python can use.
    void all_gather(const void* send, std::size_t bytes, void* received) override {
        // The lock is needed before looking up the override and building the views, since the
        // trainer's long passes run with the lock released.
        py::gil_scoped_acquire gil;
        py::function override = py::get_override(static_cast<const GradientExchange*>(this), "all_gather");
        // There is no base implementation to fall back on, so a subclass without all_gather makes
        // the exchange fail.
        if (!override) throw std::logic_error("GradientExchange.all_gather is not implemented");
        // Both views point straight at the trainer's memory without copying; received spans every
        // rank's contribution, so 4 ranks sending 1024 bytes each get a 4096-byte writable view.
        // size() is asked here, once per exchange.
        override(py::memoryview::from_memory(send, static_cast<py::ssize_t>(bytes)),
                 py::memoryview::from_memory(received, static_cast<py::ssize_t>(bytes * size())));
    }
};

}  // namespace

void bind_train(py::module_& m) {
    // Schedules and stop reasons are exposed as Python enums, so fields and results of these types
    // appear in Python as enum members rather than ints.
    py::enum_<LearningRateSchedule>(m, "LearningRateSchedule")
        .value("Off", LearningRateSchedule::Off)
        .value("Constant", LearningRateSchedule::Constant)
        .value("WarmupCosine", LearningRateSchedule::WarmupCosine);
    py::enum_<StopReason>(m, "StopReason")
        .value("Finished", StopReason::Finished)
        .value("EarlyStopping", StopReason::EarlyStopping)
        .value("TimeLimit", StopReason::TimeLimit)
        .value("StopRequested", StopReason::StopRequested);
    m.def("epoch_order", &kavri::epoch_order, py::arg("count"), py::arg("seed"), py::arg("epoch"));
    m.def("evaluation_sample", &kavri::evaluation_sample, py::arg("count"), py::arg("wanted"), py::arg("seed"));
    // Every helper argument is named, so a call may pass them by keyword in any order.
    m.def("scheduled_learning_rate", &kavri::scheduled_learning_rate, py::arg("schedule"), py::arg("peak"),
          py::arg("floor"), py::arg("warmup_steps"), py::arg("step"), py::arg("total_steps"));

    // Every field is read-only: Python can inspect a run's progress but not assemble one; the
    // bound constructor gives an empty default-constructed state.
    py::class_<RunState>(m, "RunState", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>())
        .def_readonly("present", &RunState::present)
        .def_readonly("epoch_position", &RunState::epoch_position)
        .def_readonly("epoch_loss_sum", &RunState::epoch_loss_sum)
        .def_readonly("epoch_tokens", &RunState::epoch_tokens)
        .def_readonly("epoch_batches", &RunState::epoch_batches)
        .def_readonly("epoch_optimizer_steps", &RunState::epoch_optimizer_steps)
        .def_readonly("epoch_seconds", &RunState::epoch_seconds)
        .def_readonly("epoch_gradient_clipped", &RunState::epoch_gradient_clipped)
        .def_readonly("shuffle", &RunState::shuffle)
        .def_readonly("shuffle_seed", &RunState::shuffle_seed)
        .def_readonly("schedule", &RunState::schedule)
        .def_readonly("peak_learning_rate", &RunState::peak_learning_rate)
        .def_readonly("min_learning_rate", &RunState::min_learning_rate)
        .def_readonly("warmup_steps", &RunState::warmup_steps)
        .def_readonly("total_steps", &RunState::total_steps);

    // Passing the trampoline as the second template argument is what lets a Python class derive
    // from TrainerCallback; binding the base methods lets super() calls and unoverridden hooks
    // reach the C++ defaults.
    py::class_<TrainerCallback, PyTrainerCallback>(m, "TrainerCallback")
        .def(py::init<>())
        .def("on_train_begin", &TrainerCallback::on_train_begin)
        .def("on_epoch_begin", &TrainerCallback::on_epoch_begin)
        .def("on_batch_end", &TrainerCallback::on_batch_end)
        .def("on_epoch_end", &TrainerCallback::on_epoch_end)
        .def("on_train_end", &TrainerCallback::on_train_end)
        .def("on_evaluation", &TrainerCallback::on_evaluation)
        .def("on_checkpoint", &TrainerCallback::on_checkpoint);

    // The constructor is bound so a Python subclass can initialise the base; only rank and size
    // are bound as methods, while all_gather is looked up on the subclass by name.
    py::class_<GradientExchange, PyGradientExchange>(m, "GradientExchange")
        .def(py::init<>())
        .def("rank", &GradientExchange::rank)
        .def("size", &GradientExchange::size);

    // All fields are writable from Python; a config reaches the trainer through the Trainer
    // constructor and config() reads it back.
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
        .def_readwrite("backward_mode", &TrainerConfig::backward_mode)
        .def_readwrite("precision", &TrainerConfig::precision)
        .def_readwrite("schedule", &TrainerConfig::schedule)
        .def_readwrite("peak_learning_rate", &TrainerConfig::peak_learning_rate)
        .def_readwrite("min_learning_rate", &TrainerConfig::min_learning_rate)
        .def_readwrite("warmup_steps", &TrainerConfig::warmup_steps)
        .def_readwrite("total_steps", &TrainerConfig::total_steps)
        .def_readwrite("shuffle", &TrainerConfig::shuffle)
        .def_readwrite("shuffle_seed", &TrainerConfig::shuffle_seed)
        .def_readwrite("eval_every", &TrainerConfig::eval_every)
        .def_readwrite("eval_batches", &TrainerConfig::eval_batches)
        .def_readwrite("eval_sample_at_epoch_end", &TrainerConfig::eval_sample_at_epoch_end)
        .def_readwrite("checkpoint_every", &TrainerConfig::checkpoint_every)
        .def_readwrite("checkpoint_each_epoch", &TrainerConfig::checkpoint_each_epoch)
        .def_readwrite("checkpoint_path", &TrainerConfig::checkpoint_path)
        .def_readwrite("time_limit_seconds", &TrainerConfig::time_limit_seconds);

    // Read-only, as the trainer produces these records and passes them to callbacks; the
    // constructor lets Python build an empty record, for example to give to TrainingHistory.add.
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
        .def_readonly("bad_epochs", &TrainingMetrics::bad_epochs)
        .def_readonly("eval_batches", &TrainingMetrics::eval_batches);

    // A Python-built history can be filled with add and read back with at or records; the
    // trainer's own history is reached through Trainer.history().
    py::class_<TrainingHistory>(m, "TrainingHistory", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>())
        .def("clear", &TrainingHistory::clear)
        .def("add", &TrainingHistory::add)
        .def("size", &TrainingHistory::size)
        .def("empty", &TrainingHistory::empty)
        .def("at", &TrainingHistory::at)
        .def("records", &TrainingHistory::records);

    // Only the long passes and fit release the lock; backward_batch and optimizer_step keep it, so
    // a Python loop driving them blocks other Python threads during each step. backward_batch's
    // scale defaults to 1.0. model() and optimizer() return references whose Python objects keep
    // the trainer alive, and set_gradient_exchange keeps the exchange alive as long as the
    // trainer.
    py::class_<Trainer>(m, "Trainer", py::release_gil_before_calling_cpp_dtor())
        // The trainer refers to its model and optimiser, and the optimiser to the model's
        // parameters: the trainer keeps both alive and the optimiser keeps the model alive.
        .def(py::init<LanguageModel&, Optimizer&, const TrainerConfig&>(), py::arg("model"), py::arg("optimizer"),
             py::arg("config") = TrainerConfig(), py::pos_only(), py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
             py::keep_alive<3, 2>())
        // Long passes run without the GIL; Python callbacks and transports take it back.
        .def("train_epoch", &Trainer::train_epoch, py::call_guard<py::gil_scoped_release>())
        .def("evaluate", &Trainer::evaluate, py::call_guard<py::gil_scoped_release>())
        .def("validate", &Trainer::validate, py::call_guard<py::gil_scoped_release>())
        .def("backward_batch", &Trainer::backward_batch, py::arg("batch"), py::arg("scale") = 1.0f)
        .def("optimizer_step", &Trainer::optimizer_step)
        .def("fit", py::overload_cast<const CausalLMDataset&>(&Trainer::fit), py::call_guard<py::gil_scoped_release>())
        .def("fit", py::overload_cast<const CausalLMDataset&, const CausalLMDataset&>(&Trainer::fit),
             py::call_guard<py::gil_scoped_release>())
        // The trainer keeps a Python observer alive; the same one added twice is called twice.
        .def("add_callback", &Trainer::add_callback, py::keep_alive<1, 2>())
        .def("request_stop", &Trainer::request_stop)
        .def("stop_requested", &Trainer::stop_requested)
        .def("set_time_limit", &Trainer::set_time_limit)
        .def("stop_reason", &Trainer::stop_reason)
        .def("run_state", &Trainer::run_state)
        .def("bad_epochs", &Trainer::bad_epochs)
        .def("set_progress", &Trainer::set_progress, py::arg("epoch"), py::arg("best_eval_loss"),
             py::arg("bad_epochs"))
        .def("set_gradient_exchange", &Trainer::set_gradient_exchange, py::keep_alive<1, 2>())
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
