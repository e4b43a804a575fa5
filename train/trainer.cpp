#include "train/trainer.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "nn/cross_entropy_loss.h"
#include "nn/language_model.h"
#include "optim/optimizer.h"
#include "train/checkpoint.h"

namespace kavri {

TrainerCallback::~TrainerCallback() = default;

namespace {

// The value of a batch loss, which must be a finite scalar.
float checked_loss(const Tensor& loss) {
    if (loss.numel() != 1 || !loss.has_storage()) throw std::runtime_error("Trainer: loss must be scalar");
    const float value = loss.data_as<float>()[0];
    if (!std::isfinite(value)) throw std::runtime_error("Trainer: loss is not finite");
    return value;
}

// Token-weighted mean loss, perplexity and the global step of a finished pass.
void finish_pass(TrainingMetrics& m, double loss_sum, std::size_t global_step) {
    if (m.tokens > 0) m.loss = static_cast<float>(loss_sum / static_cast<double>(m.tokens));
    if (std::isfinite(m.loss)) {
        // expf overflows above ~88.7; report that as an infinite perplexity.
        m.perplexity = m.loss > 88.0f ? std::numeric_limits<float>::infinity() : std::exp(m.loss);
    } else {
        m.perplexity = 0.0f;
    }
    m.global_step = global_step;
    m.loss_finite = std::isfinite(m.loss);
}

// One batch through the model and the loss, counted into the pass: its tokens, one
// batch, and its loss weighted by its tokens. Returns the loss tensor (for backward).
Tensor forward_batch(const LanguageModel& model, const CrossEntropyLoss& loss_fn, const CausalLMBatch& b,
                     TrainingMetrics& m, double& loss_sum) {
    const Tensor logits = model.forward(b.input);
    Tensor loss = loss_fn.forward(logits, b.targets);
    const float value = checked_loss(loss);
    m.tokens += b.valid_tokens;
    m.batches += 1;
    loss_sum += static_cast<double>(value) * static_cast<double>(b.valid_tokens);
    return loss;
}

Tensor scalar_seed(const Tensor& like, float value) {
    Tensor seed = Tensor::zeros(like.shape(), DType::Float32, like.device());
    seed.data_as<float>()[0] = value;
    return seed;
}

}  // namespace

Trainer::Trainer(LanguageModel& model, Optimizer& optimizer, const TrainerConfig& config)
    : model_(model), optimizer_(optimizer), config_(config), best_eval_loss_(std::numeric_limits<float>::infinity()) {
    if (config_.epochs == 0) throw std::invalid_argument("Trainer: epochs must be greater than zero");
    if (config_.batch_size == 0) throw std::invalid_argument("Trainer: batch_size must be greater than zero");
    if (config_.gradient_accumulation_steps == 0) {
        throw std::invalid_argument("Trainer: gradient_accumulation_steps must be greater than zero");
    }
    if (!std::isfinite(config_.max_grad_norm) || config_.max_grad_norm < 0.0f) {
        throw std::invalid_argument("Trainer: max_grad_norm must be finite and >= 0");
    }
    if (!std::isfinite(config_.early_stopping_min_delta) || config_.early_stopping_min_delta < 0.0f) {
        throw std::invalid_argument("Trainer: invalid early_stopping_min_delta");
    }
    if (config_.early_stopping && config_.early_stopping_patience == 0) {
        throw std::invalid_argument("Trainer: early_stopping_patience must be > 0");
    }
    if (config_.backward_mode != BackwardMode::DepthFirst && config_.backward_mode != BackwardMode::Accumulated) {
        throw std::invalid_argument("Trainer: unknown backward_mode");
    }
    optimizer_.add_parameters(model_.parameters());
}

TrainingMetrics Trainer::train_epoch(const CausalLMDataset& dataset) {
    if (dataset.empty()) throw std::invalid_argument("Trainer::train_epoch: dataset is empty");
    const auto start = std::chrono::steady_clock::now();
    optimizer_.zero_grad();

    TrainingMetrics m;
    m.epoch = current_epoch_;
    m.learning_rate = optimizer_.learning_rate();
    const std::size_t n = dataset.num_batches(config_.batch_size, config_.drop_last);
    if (n == 0) throw std::runtime_error("Trainer::train_epoch: zero batches");

    const CrossEntropyLoss loss_fn(config_.ignore_index, true);
    double loss_sum = 0.0;
    std::size_t window = 0;  // batches accumulated since the last optimiser step
    const std::size_t k_full = config_.gradient_accumulation_steps;
    for (std::size_t i = 0; i < n; ++i) {
        const CausalLMBatch b = dataset.batch(i, config_.batch_size, config_.drop_last);
        Tensor loss = forward_batch(model_, loss_fn, b, m, loss_sum);
        window += 1;

        const bool step = (i + 1 == n) || (window >= k_full);
        // Seeding with 1/k makes the summed gradients of a window the mean of its batches;
        // a window cut short by the end of the epoch seeds its last batch with 1/window.
        const std::size_t k = step ? window : k_full;
        loss.backward(scalar_seed(loss, 1.0f / static_cast<float>(k)), config_.backward_mode);

        if (step) {
            take_optimizer_step(m);
            TrainingMetrics running = m;
            running.global_step = global_step_;
            for (TrainerCallback* callback : callbacks_) callback->on_batch_end(running);
            window = 0;
        }
    }

    finish_pass(m, loss_sum, global_step_);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    m.epoch_seconds = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
    if (m.epoch_seconds > 0.0) {
        m.tokens_per_second = static_cast<double>(m.tokens) / m.epoch_seconds;
        m.batches_per_second = static_cast<double>(m.batches) / m.epoch_seconds;
    }
    last_metrics_ = m;
    return m;
}

void Trainer::take_optimizer_step(TrainingMetrics& m) {
    float norm = calculate_gradient_norm();
    m.gradient_norm = norm;
    if (!std::isfinite(norm)) {
        m.gradient_finite = false;
        optimizer_.zero_grad();
        throw std::runtime_error("Trainer: gradient contains NaN or Inf");
    }
    if (config_.max_grad_norm > 0.0f && norm > config_.max_grad_norm) {
        clip_gradients(config_.max_grad_norm, norm);
        m.gradient_clipped = true;
        norm = config_.max_grad_norm;
    }
    m.clipped_gradient_norm = norm;
    optimizer_.step();
    global_step_ += 1;
    m.optimizer_steps += 1;
    optimizer_.zero_grad();
}

float Trainer::backward_batch(const CausalLMBatch& batch, float scale) {
    if (!std::isfinite(scale)) throw std::invalid_argument("Trainer::backward_batch: scale must be finite");
    const CrossEntropyLoss loss_fn(config_.ignore_index, true);
    TrainingMetrics unused;
    double loss_sum = 0.0;
    Tensor loss = forward_batch(model_, loss_fn, batch, unused, loss_sum);
    loss.backward(scalar_seed(loss, scale), config_.backward_mode);
    return loss.data_as<float>()[0];
}

TrainingMetrics Trainer::optimizer_step() {
    TrainingMetrics m;
    m.epoch = current_epoch_;
    m.learning_rate = optimizer_.learning_rate();
    take_optimizer_step(m);
    m.global_step = global_step_;
    return m;
}

TrainingMetrics Trainer::evaluate(const CausalLMDataset& dataset) {
    if (dataset.empty()) throw std::invalid_argument("Trainer::evaluate: dataset is empty");
    TrainingMetrics m;
    m.epoch = current_epoch_;
    m.learning_rate = optimizer_.learning_rate();
    const std::size_t n = dataset.num_batches(config_.batch_size, config_.drop_last);
    if (n == 0) throw std::runtime_error("Trainer::evaluate: zero batches");

    const CrossEntropyLoss loss_fn(config_.ignore_index, true);
    double loss_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const CausalLMBatch b = dataset.batch(i, config_.batch_size, config_.drop_last);
        forward_batch(model_, loss_fn, b, m, loss_sum);
    }
    finish_pass(m, loss_sum, global_step_);
    last_metrics_ = m;
    return m;
}

TrainingMetrics Trainer::finish_without_epochs() {
    last_metrics_.epoch = current_epoch_;
    last_metrics_.global_step = global_step_;
    last_metrics_.learning_rate = optimizer_.learning_rate();
    for (TrainerCallback* callback : callbacks_) callback->on_train_end();
    return last_metrics_;
}

TrainingMetrics Trainer::fit(const CausalLMDataset& train) {
    if (train.empty()) throw std::invalid_argument("Trainer::fit: dataset is empty");
    for (TrainerCallback* callback : callbacks_) callback->on_train_begin();
    if (current_epoch_ >= config_.epochs) return finish_without_epochs();

    TrainingMetrics m;
    bool first = true;
    float previous_loss = 0.0f;
    while (current_epoch_ < config_.epochs) {
        current_epoch_ += 1;
        for (TrainerCallback* callback : callbacks_) callback->on_epoch_begin(current_epoch_);
        m = train_epoch(train);
        if (!first) m.loss_reduction = previous_loss - m.loss;
        first = false;
        previous_loss = m.loss;
        history_.add(m);
        for (TrainerCallback* callback : callbacks_) callback->on_epoch_end(m);
    }
    for (TrainerCallback* callback : callbacks_) callback->on_train_end();
    last_metrics_ = m;
    return last_metrics_;
}

TrainingMetrics Trainer::fit(const CausalLMDataset& train, const CausalLMDataset& validation) {
    if (train.empty()) throw std::invalid_argument("Trainer::fit: dataset is empty");
    if (validation.empty()) throw std::invalid_argument("Trainer::fit: validation dataset is empty");
    for (TrainerCallback* callback : callbacks_) callback->on_train_begin();
    if (current_epoch_ >= config_.epochs) return finish_without_epochs();

    bool first = true;
    float previous_loss = 0.0f;
    while (current_epoch_ < config_.epochs) {
        current_epoch_ += 1;
        for (TrainerCallback* callback : callbacks_) callback->on_epoch_begin(current_epoch_);
        TrainingMetrics m = train_epoch(train);
        if (!first) m.loss_reduction = previous_loss - m.loss;
        first = false;
        previous_loss = m.loss;

        const TrainingMetrics e = evaluate(validation);
        m.global_step = global_step_;
        m.eval_loss = e.loss;
        m.eval_perplexity = e.perplexity;
        m.learning_rate = optimizer_.learning_rate();

        // Strictly smaller than the best loss so far (+inf at the start, restored by
        // load_checkpoint), whether or not a snapshot is kept: otherwise, without
        // keep_best_model, every epoch would count as best and early stopping could never
        // trigger. NaN is never smaller; min_delta plays no part here.
        if (e.loss < best_eval_loss_) {
            m.is_best = true;
            bad_epochs_ = 0;
            best_eval_loss_ = e.loss;
            if (config_.keep_best_model) snapshot_best_model();
        } else {
            m.is_best = false;
            bad_epochs_ += 1;
        }
        m.bad_epochs = bad_epochs_;
        history_.add(m);
        for (TrainerCallback* callback : callbacks_) callback->on_epoch_end(m);

        if (config_.early_stopping && bad_epochs_ >= config_.early_stopping_patience) {
            // The history keeps the record as appended above, without the flag.
            m.early_stopped = true;
            last_metrics_ = m;
            if (config_.keep_best_model && has_best_model_) restore_best_model();
            break;
        }
        last_metrics_ = m;
    }
    for (TrainerCallback* callback : callbacks_) callback->on_train_end();
    return last_metrics_;
}

bool Trainer::check_early_stopping(float validation_loss) {
    if (!config_.early_stopping) return false;
    if (std::isfinite(validation_loss) &&
        (!has_best_model_ || best_eval_loss_ - validation_loss > config_.early_stopping_min_delta)) {
        bad_epochs_ = 0;
        return false;
    }
    bad_epochs_ += 1;
    return bad_epochs_ >= config_.early_stopping_patience;
}

float Trainer::calculate_gradient_norm() const {
    double sum = 0.0;
    for (const Tensor* parameter : model_.parameters()) {
        if (parameter == nullptr || !parameter->has_grad()) continue;
        const Tensor& gradient = parameter->grad();
        if (gradient.dtype() != DType::Float32) throw std::runtime_error("Trainer: gradients must be Float32");
        const float* g = gradient.data_as<float>();
        const std::size_t n = gradient.has_storage() ? gradient.numel() : 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = static_cast<double>(g[i]);
            if (!std::isfinite(x)) return std::numeric_limits<float>::infinity();
            sum += x * x;
        }
    }
    return static_cast<float>(std::sqrt(sum));
}

void Trainer::clip_gradients(float max_norm, float total_norm) {
    if (max_norm <= 0.0f || !std::isfinite(total_norm) || max_norm >= total_norm) return;
    const float scale = max_norm / total_norm;
    for (Tensor* parameter : model_.parameters()) {
        if (parameter == nullptr || !parameter->has_grad()) continue;
        Tensor& gradient = parameter->grad();
        if (gradient.dtype() != DType::Float32) throw std::runtime_error("Trainer: gradients must be Float32");
        float* g = gradient.data_as<float>();
        const std::size_t n = gradient.has_storage() ? gradient.numel() : 0;
        for (std::size_t i = 0; i < n; ++i) g[i] = g[i] * scale;
    }
}

void Trainer::snapshot_best_model() {
    // Built aside and swapped in, so a failure keeps the previous snapshot consistent
    // with has_best_model.
    std::vector<std::vector<float>> snapshot;
    for (const Tensor* parameter : model_.parameters()) {
        if (parameter == nullptr) {
            snapshot.emplace_back();
            continue;
        }
        if (parameter->dtype() != DType::Float32 || !parameter->has_storage()) {
            throw std::runtime_error("Trainer: best model supports Float32 parameters only");
        }
        const float* values = parameter->data_as<float>();
        snapshot.emplace_back(values, values + parameter->numel());
    }
    best_parameters_.swap(snapshot);
    has_best_model_ = true;
}

void Trainer::restore_best_model() {
    if (!has_best_model_) throw std::runtime_error("Trainer: no best model available");
    const std::vector<Tensor*> parameters = model_.parameters();
    if (parameters.size() != best_parameters_.size()) {
        throw std::runtime_error("Trainer: best model parameter count mismatch");
    }
    for (std::size_t p = 0; p < parameters.size(); ++p) {
        Tensor* parameter = parameters[p];
        if (parameter == nullptr) continue;
        if (parameter->dtype() != DType::Float32 || !parameter->has_storage()) {
            throw std::runtime_error("Trainer: best model supports Float32 parameters only");
        }
        const std::vector<float>& saved = best_parameters_[p];
        if (parameter->numel() != saved.size()) throw std::runtime_error("Trainer: best model parameter shape mismatch");
        if (!saved.empty()) std::memcpy(parameter->data(), saved.data(), saved.size() * sizeof(float));
    }
}

void Trainer::save_checkpoint(const std::string& path) const {
    CheckpointMetadata metadata;
    metadata.epoch = current_epoch_;
    metadata.global_step = global_step_;
    metadata.best_eval_loss = best_eval_loss_;
    metadata.bad_epochs = bad_epochs_;
    metadata.has_best_model = has_best_model_;
    CheckpointEngine::save(path, model_, optimizer_, metadata);
}

void Trainer::load_checkpoint(const std::string& path) {
    const CheckpointMetadata metadata = CheckpointEngine::load(path, model_, optimizer_);
    current_epoch_ = metadata.epoch;
    global_step_ = metadata.global_step;
    best_eval_loss_ = metadata.best_eval_loss;
    bad_epochs_ = metadata.bad_epochs;
    // Parameter snapshots are not stored in checkpoints.
    has_best_model_ = false;
    best_parameters_.clear();
    last_metrics_.epoch = current_epoch_;
    last_metrics_.global_step = global_step_;
    last_metrics_.learning_rate = optimizer_.learning_rate();
}

}  // namespace kavri
