#pragma once

#include <atomic>
#include <cmath>
#include <exception>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "kernels/precision.h"
#include "train/causal_lm_dataset.h"
#include "train/checkpoint.h"

namespace kavri {

class CrossEntropyLoss;
class LanguageModel;
class Optimizer;

// How fit sets the optimiser's learning rate before each optimiser step.
enum class LearningRateSchedule {
    Off,           // never touched: the optimiser keeps the rate it has (the default)
    Constant,      // peak_learning_rate at every step
    WarmupCosine,  // linear warmup to the peak, then a half cosine down to min_learning_rate
};

// The learning rate of optimiser step `step` (counted from 0) of a run planned for
// total_steps steps. Computed in double and only then narrowed by the optimiser, so the
// rate of every step is a pure function of the step and the settings (Note [run state]).
double scheduled_learning_rate(LearningRateSchedule schedule, double peak, double floor, std::size_t warmup_steps,
                               std::size_t step, std::size_t total_steps);

// The order of `count` sequences in epoch `epoch` of a shuffled run: a Fisher-Yates
// shuffle driven by MT19937 seeded with seed * 1000003 + epoch, drawing exactly as
// Python's random.Random(seed * 1000003 + epoch).shuffle does, so runs recorded by either
// side see the same order.
std::vector<std::size_t> epoch_order(std::size_t count, std::uint64_t seed, std::size_t epoch);

// Note [sampled validation]
// With eval_batches set, the validations inside an epoch read a fixed sample of the
// validation set: eval_batches * batch_size of its sequences, the first ones of
// epoch_order(count, seed, 0) (epoch 0 is never a training epoch's order), kept in their
// order in the set. Losses are compared only with losses of the same set: when the epoch
// ends validate on the whole set, the sampled validations are reported but never count as
// an improvement (nor towards early stopping); with eval_sample_at_epoch_end every
// validation reads the sample and the one rule holds throughout.
std::vector<std::size_t> evaluation_sample(std::size_t count, std::size_t wanted, std::uint64_t seed);

// Moves bytes between the processes of a data-parallel run; what is added and in which
// order stays with the Trainer (Note [data-parallel steps]).
class GradientExchange {
public:
    virtual ~GradientExchange();
    virtual std::size_t rank() const = 0;
    virtual std::size_t size() const = 0;
    // Every process sends `bytes` bytes and receives every process's bytes, in rank order,
    // into `received` (size() * bytes).
    virtual void all_gather(const void* send, std::size_t bytes, void* received) = 0;
};

struct TrainerConfig {
    std::size_t epochs = 1;  // target value of the epoch counter
    std::size_t batch_size = 1;
    std::size_t gradient_accumulation_steps = 1;  // batches summed before one optimiser step
    bool drop_last = false;
    std::size_t log_every = 1;  // kept for callers that set it; nothing reads it
    std::int64_t ignore_index = -100;
    float max_grad_norm = 0.0f;  // 0 disables clipping
    bool evaluate_each_epoch = false;  // kept for callers that set it; fit validates when given a set
    bool early_stopping = false;
    std::size_t early_stopping_patience = 3;
    float early_stopping_min_delta = 0.0f;  // an improvement must exceed it (Note [one improvement rule])
    bool keep_best_model = false;
    // How each batch's gradients are computed (Note [two backward passes]); the
    // accumulated pass costs time linear in the model's depth.
    BackwardMode backward_mode = BackwardMode::DepthFirst;
    // The kernels' precision while fit, train_epoch, evaluate, validate and backward_batch
    // run (callbacks included); the process-wide setting is restored when they return.
    // Exact keeps every bit as defined (Note [fast precision], kernels/precision.h).
    Precision precision = Precision::Exact;

    // Run options (Note [run state]); the defaults leave every pass and every
    // checkpoint exactly as without them.
    LearningRateSchedule schedule = LearningRateSchedule::Off;
    double peak_learning_rate = 0.0;
    double min_learning_rate = 0.0;
    std::size_t warmup_steps = 0;
    std::size_t total_steps = 0;  // 0: epochs times the optimiser steps of one epoch
    bool shuffle = false;         // a seeded new order of the training sequences each epoch
    std::uint64_t shuffle_seed = 0;
    std::size_t eval_every = 0;        // validation every N optimiser steps inside fit
    // Note [sampled validation]: 0 validates on the whole set; otherwise the validations
    // inside an epoch read this many batches of a sample drawn by shuffle_seed.
    std::size_t eval_batches = 0;
    bool eval_sample_at_epoch_end = false;  // the epoch ends' validations read the sample too
    // Checkpoints fall every N optimiser steps inside fit (0: none), after each epoch when
    // asked, and whenever fit stops for a request or the time limit; at each one the
    // trainer writes checkpoint_path (when set) and calls on_checkpoint.
    std::size_t checkpoint_every = 0;
    bool checkpoint_each_epoch = false;
    std::string checkpoint_path;
    double time_limit_seconds = 0.0;  // seconds since fit began after which it stops, with a checkpoint
};

// Why the last fit call returned.
enum class StopReason { Finished, EarlyStopping, TimeLimit, StopRequested };

struct TrainingMetrics {
    float loss = 0.0f;
    float eval_loss = 0.0f;
    float perplexity = 0.0f;
    float eval_perplexity = 0.0f;
    float loss_reduction = 0.0f;
    float learning_rate = 0.0f;
    std::size_t tokens = 0;
    std::size_t batches = 0;
    std::size_t optimizer_steps = 0;
    std::size_t epoch = 0;
    std::size_t global_step = 0;
    double epoch_seconds = 0.0;
    double tokens_per_second = 0.0;
    double batches_per_second = 0.0;
    float gradient_norm = 0.0f;
    float clipped_gradient_norm = 0.0f;
    bool gradient_clipped = false;
    bool gradient_finite = true;
    bool loss_finite = true;
    bool is_best = false;
    bool early_stopped = false;
    std::size_t bad_epochs = 0;
    std::size_t eval_batches = 0;  // batches the validation of this record read
};

// One record per completed fit epoch, in epoch order.
class TrainingHistory {
public:
    void add(const TrainingMetrics& metrics) { records_.push_back(metrics); }
    void clear() { records_.clear(); }
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const TrainingMetrics& at(std::size_t index) const { return records_.at(index); }
    const std::vector<TrainingMetrics>& records() const { return records_; }

private:
    std::vector<TrainingMetrics> records_;
};

// Observer of a training run; every hook does nothing unless overridden.
class TrainerCallback {
public:
    virtual ~TrainerCallback();
    virtual void on_train_begin() {}
    virtual void on_epoch_begin(std::size_t epoch) { (void)epoch; }
    virtual void on_batch_end(const TrainingMetrics& metrics) { (void)metrics; }
    virtual void on_epoch_end(const TrainingMetrics& metrics) { (void)metrics; }
    virtual void on_train_end() {}
    // A validation inside an epoch (eval_every); is_best says whether it improved, and
    // eval_batches how many batches it read (Note [sampled validation]).
    virtual void on_evaluation(const TrainingMetrics& metrics) { (void)metrics; }
    // A checkpoint is due: the trainer's state is that of a step or epoch boundary, and
    // save_checkpoint now records a run that resumes with the same bits. Called after the
    // trainer wrote checkpoint_path (when set).
    virtual void on_checkpoint(const TrainingMetrics& metrics) { (void)metrics; }
};

// Next-token training of a LanguageModel. Keeps references to the model and optimiser
// and non-owning pointers to its callbacks; the caller keeps all of them alive.
class Trainer {
public:
    Trainer(LanguageModel& model, Optimizer& optimizer, const TrainerConfig& config);

    TrainingMetrics train_epoch(const CausalLMDataset& dataset);
    TrainingMetrics evaluate(const CausalLMDataset& dataset);
    TrainingMetrics fit(const CausalLMDataset& train);
    TrainingMetrics fit(const CausalLMDataset& train, const CausalLMDataset& validation);

    // The two halves of a training step, for loops of the caller's own (one that combines
    // the gradients of several processes before stepping, for instance); train_epoch is
    // made of them. backward_batch runs one batch's forward, loss and backward pass (the
    // configured one), adding its gradients, seeded with `scale` (1/k averages k batches),
    // into the parameters' and returns the batch's mean loss. optimizer_step computes the
    // gradient norm (a non-finite one clears the gradients and throws), clips, steps the
    // optimiser, clears the gradients and counts the global step.
    float backward_batch(const CausalLMBatch& batch, float scale);
    TrainingMetrics optimizer_step();

    // Evaluates and counts the result towards the best loss (the rule of fit's epochs,
    // without touching bad_epochs): is_best in the returned record.
    TrainingMetrics validate(const CausalLMDataset& validation);

    // Asks fit to stop after the optimiser step in flight, with a checkpoint. Safe from
    // any thread and from a signal handler (a lock-free atomic store).
    void request_stop() { stop_requested_.store(true); }
    // Replaces time_limit_seconds for the next fit calls (0: none): a caller that knows
    // its deadline only when training starts.
    void set_time_limit(double seconds);
    bool stop_requested() const { return stop_requested_.load(); }
    StopReason stop_reason() const { return stop_reason_; }
    // The run's position (an epoch under way and its running totals).
    const RunState& run_state() const { return run_; }
    // Sets the counters a checkpoint restores, for a caller that kept them elsewhere
    // (checkpoints written before the trainer's loop ran the whole training carry stale
    // ones).
    void set_progress(std::size_t epoch, float best_eval_loss, std::size_t bad_epochs) {
        current_epoch_ = epoch;
        best_eval_loss_ = best_eval_loss;
        bad_epochs_ = bad_epochs;
    }
    // Splits every optimiser step's batches over the processes of `exchange` (null: one
    // process); the caller keeps it alive.
    void set_gradient_exchange(GradientExchange* exchange) { exchange_ = exchange; }

    bool check_early_stopping(float validation_loss);
    float calculate_gradient_norm() const;
    void clip_gradients(float max_norm, float total_norm);
    void snapshot_best_model();
    void restore_best_model();

    void save_checkpoint(const std::string& path) const;
    void load_checkpoint(const std::string& path);

    void add_callback(TrainerCallback& callback) { callbacks_.push_back(&callback); }
    void clear_callbacks() { callbacks_.clear(); }

    const TrainingHistory& history() const { return history_; }
    const TrainingMetrics& last_metrics() const { return last_metrics_; }
    const TrainerConfig& config() const { return config_; }
    bool has_best_model() const { return has_best_model_; }
    float best_eval_loss() const { return best_eval_loss_; }
    std::size_t current_epoch() const { return current_epoch_; }
    std::size_t global_step() const { return global_step_; }
    std::size_t bad_epochs() const { return bad_epochs_; }
    LanguageModel& model() { return model_; }
    const LanguageModel& model() const { return model_; }
    Optimizer& optimizer() { return optimizer_; }
    const Optimizer& optimizer() const { return optimizer_; }

private:
    TrainingMetrics finish_without_epochs();
    TrainingMetrics fit_epochs(const CausalLMDataset& train, const CausalLMDataset* validation);
    // One epoch, from the run state's position on; returns false when it stopped inside.
    bool run_epoch(const CausalLMDataset& train, const CausalLMDataset* validation, bool in_fit, TrainingMetrics& m);
    // The validation of an epoch's end and the one inside it (Note [sampled validation]).
    const CausalLMDataset* step_validation_ = nullptr;
    bool step_validation_counts_ = true;
    void backward_window(const CausalLMDataset& data, std::size_t first, std::size_t width,
                         const CrossEntropyLoss& loss_fn, TrainingMetrics& m, double& loss_sum);
    void exchange_window(const CausalLMDataset& data, std::size_t first, std::size_t width,
                         const CrossEntropyLoss& loss_fn, TrainingMetrics& m, double& loss_sum);
    template <typename F>
    void guarded(F&& action);
    // Data-parallel agreement on the flags below (their union over the processes); also
    // where a held failure is raised. Without several processes it returns `flags`.
    unsigned agree(unsigned flags);
    static constexpr unsigned kStopRequested = 1, kTimeUp = 2, kEarlyStop = 4, kDone = 8, kFailed = 16;
    bool has_run_options() const;
    // Note [one improvement rule]: fit, validate and check_early_stopping all count a
    // validation loss as an improvement when it is finite and below the best loss so far by
    // more than early_stopping_min_delta (0 by default: simply below it).
    bool improves(float loss) const {
        return std::isfinite(loss) && best_eval_loss_ - loss > config_.early_stopping_min_delta;
    }
    void checkpoint_due(const TrainingMetrics& m);
    bool out_of_time() const;
    void apply_schedule(std::size_t steps_per_epoch);
    void take_optimizer_step(TrainingMetrics& m);

    LanguageModel& model_;
    Optimizer& optimizer_;
    TrainerConfig config_;
    std::size_t current_epoch_ = 0;
    std::size_t global_step_ = 0;
    TrainingMetrics last_metrics_;
    TrainingHistory history_;
    std::vector<TrainerCallback*> callbacks_;
    bool has_best_model_ = false;
    float best_eval_loss_;
    std::size_t bad_epochs_ = 0;
    std::vector<std::vector<float>> best_parameters_;  // one entry per model parameter
    RunState run_;
    std::atomic<bool> stop_requested_{false};
    StopReason stop_reason_ = StopReason::Finished;
    GradientExchange* exchange_ = nullptr;
    double fit_started_ = 0.0;  // steady-clock seconds at the start of fit
    bool epoch_under_way_ = false;   // inside fit's epoch, between two steps
    bool resume_pending_ = false;    // run_ holds a position the next epoch continues from
    std::exception_ptr pending_failure_;
};

}  // namespace kavri
