#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "train/causal_lm_dataset.h"

namespace kavri {

class LanguageModel;
class Optimizer;

struct TrainerConfig {
    std::size_t epochs = 1;  // target value of the epoch counter
    std::size_t batch_size = 1;
    std::size_t gradient_accumulation_steps = 1;  // batches summed before one optimiser step
    bool drop_last = false;
    std::size_t log_every = 1;  // stored for callers; nothing reads it
    std::int64_t ignore_index = -100;
    float max_grad_norm = 0.0f;  // 0 disables clipping
    bool evaluate_each_epoch = false;  // stored for callers; nothing reads it
    bool early_stopping = false;
    std::size_t early_stopping_patience = 3;
    float early_stopping_min_delta = 0.0f;  // used by check_early_stopping only
    bool keep_best_model = false;
    // How each batch's gradients are computed (Note [two backward passes]); the
    // accumulated pass costs time linear in the model's depth.
    BackwardMode backward_mode = BackwardMode::DepthFirst;
};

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
    LanguageModel& model() { return model_; }
    const LanguageModel& model() const { return model_; }
    Optimizer& optimizer() { return optimizer_; }
    const Optimizer& optimizer() const { return optimizer_; }

private:
    TrainingMetrics finish_without_epochs();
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
};

}  // namespace kavri
