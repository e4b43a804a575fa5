#include "train/trainer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "autograd/grad_mode.h"
#include "nn/cross_entropy_loss.h"
#include "nn/language_model.h"
#include "optim/adam.h"
#include "optim/adamw.h"
#include "optim/optimizer.h"
#include "optim/sgd.h"
#include "train/checkpoint.h"

namespace kavri {

TrainerCallback::~TrainerCallback() = default;
GradientExchange::~GradientExchange() = default;

// Note [run state]: fit's run options (schedule, shuffle, step evaluations and
// checkpoints, time limit, stop requests, several processes) change only which batches
// make up a step and which rate the optimiser uses for it; both are pure functions of
// the step and epoch counters and the settings. A checkpoint written between two steps
// records the counters plus the position inside the epoch and its running totals, so a
// run stopped and resumed anywhere ends with the bits of one that never stopped. Without
// run options, passes and checkpoint bytes are exactly those of the plain Trainer.

namespace {

// Python's random.Random: MT19937 seeded by init_by_array with the seed's 32-bit words
// (least significant first), and getrandbits/_randbelow as CPython draws them.
class PythonRandom {
public:
    explicit PythonRandom(std::uint64_t seed) {
        std::uint32_t key[2] = {static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)};
        init_by_array(key, (seed >> 32) != 0 ? 2 : 1);
    }

    // A uniform integer in [0, n), n >= 1: getrandbits(bit_length(n)) until below n.
    std::uint64_t below(std::uint64_t n) {
        unsigned k = 0;
        for (std::uint64_t v = n; v != 0; v >>= 1) ++k;
        std::uint64_t r = bits(k);
        while (r >= n) r = bits(k);
        return r;
    }

private:
    static constexpr int N = 624;
    static constexpr int M = 397;

    void init_genrand(std::uint32_t s) {
        mt_[0] = s;
        for (index_ = 1; index_ < N; ++index_) {
            mt_[index_] = 1812433253u * (mt_[index_ - 1] ^ (mt_[index_ - 1] >> 30)) + static_cast<std::uint32_t>(index_);
        }
    }

    void init_by_array(const std::uint32_t* key, int length) {
        init_genrand(19650218u);
        int i = 1;
        int j = 0;
        for (int k = std::max(N, length); k > 0; --k) {
            mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<std::uint32_t>(j);
            ++i;
            ++j;
            if (i >= N) {
                mt_[0] = mt_[N - 1];
                i = 1;
            }
            if (j >= length) j = 0;
        }
        for (int k = N - 1; k > 0; --k) {
            mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) - static_cast<std::uint32_t>(i);
            ++i;
            if (i >= N) {
                mt_[0] = mt_[N - 1];
                i = 1;
            }
        }
        mt_[0] = 0x80000000u;
        index_ = N;
    }

    std::uint32_t next() {
        if (index_ >= N) {
            for (int kk = 0; kk < N; ++kk) {
                const std::uint32_t y = (mt_[kk] & 0x80000000u) | (mt_[(kk + 1) % N] & 0x7fffffffu);
                mt_[kk] = mt_[(kk + M) % N] ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908b0dfu : 0u);
            }
            index_ = 0;
        }
        std::uint32_t y = mt_[index_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }

    // getrandbits(k), 1 <= k <= 64: 32-bit words filled least significant first, the
    // last one keeping its top bits.
    std::uint64_t bits(unsigned k) {
        if (k <= 32) return next() >> (32 - k);
        const std::uint64_t low = next();
        const std::uint64_t high = next() >> (64 - k);
        return low | (high << 32);
    }

    std::uint32_t mt_[N];
    int index_ = N + 1;
};

double seconds_since(const std::chrono::steady_clock::time_point& start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
}

// The optimisers that have a settable rate; null for any other.
std::function<void(float)> rate_setter(Optimizer& optimizer) {
    if (auto* adam = dynamic_cast<Adam*>(&optimizer)) return [adam](float value) { adam->set_learning_rate(value); };
    if (auto* sgd = dynamic_cast<SGD*>(&optimizer)) return [sgd](float value) { sgd->set_learning_rate(value); };
    if (auto* adamw = dynamic_cast<AdamW*>(&optimizer)) {
        return [adamw](float value) { adamw->set_learning_rate(value); };
    }
    return nullptr;
}

double steady_seconds() {
    return seconds_since(std::chrono::steady_clock::time_point());
}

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

double scheduled_learning_rate(LearningRateSchedule schedule, double peak, double floor, std::size_t warmup_steps,
                               std::size_t step, std::size_t total_steps) {
    if (schedule != LearningRateSchedule::WarmupCosine) return peak;
    if (step < warmup_steps) return peak * static_cast<double>(step + 1) / static_cast<double>(warmup_steps);
    if (total_steps <= warmup_steps || step >= total_steps) return floor;
    const double progress = static_cast<double>(step - warmup_steps) / static_cast<double>(total_steps - warmup_steps);
    constexpr double kPi = 3.141592653589793;
    return floor + 0.5 * (peak - floor) * (1.0 + std::cos(kPi * progress));
}

std::vector<std::size_t> epoch_order(std::size_t count, std::uint64_t seed, std::size_t epoch) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    // The seed of epoch `epoch` wraps modulo 2^64 (it cannot for 32-bit seeds).
    PythonRandom random(seed * 1000003u + static_cast<std::uint64_t>(epoch));
    for (std::size_t i = count; i-- > 1;) {
        const std::size_t j = static_cast<std::size_t>(random.below(static_cast<std::uint64_t>(i) + 1));
        std::swap(order[i], order[j]);
    }
    return order;
}

std::vector<std::size_t> evaluation_sample(std::size_t count, std::size_t wanted, std::uint64_t seed) {
    std::vector<std::size_t> order = epoch_order(count, seed, 0);
    order.resize(std::min(wanted, count));
    std::sort(order.begin(), order.end());
    return order;
}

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
    if (config_.precision != Precision::Exact && config_.precision != Precision::Fast) {
        throw std::invalid_argument("Trainer: unknown precision");
    }
    if (config_.schedule != LearningRateSchedule::Off) {
        if (config_.schedule != LearningRateSchedule::Constant &&
            config_.schedule != LearningRateSchedule::WarmupCosine) {
            throw std::invalid_argument("Trainer: unknown schedule");
        }
        if (!std::isfinite(config_.peak_learning_rate) || config_.peak_learning_rate <= 0.0 ||
            !std::isfinite(config_.min_learning_rate) || config_.min_learning_rate < 0.0 ||
            config_.min_learning_rate > config_.peak_learning_rate) {
            throw std::invalid_argument(
                "Trainer: the schedule needs 0 < peak_learning_rate and 0 <= min_learning_rate <= "
                "peak_learning_rate");
        }
        if (!rate_setter(optimizer_)) throw std::invalid_argument("Trainer: a schedule needs an SGD, Adam or AdamW optimiser");
    }
    if (!std::isfinite(config_.time_limit_seconds) || config_.time_limit_seconds < 0.0) {
        throw std::invalid_argument("Trainer: time_limit_seconds must be finite and >= 0");
    }
    optimizer_.add_parameters(model_.parameters());
}

TrainingMetrics Trainer::train_epoch(const CausalLMDataset& dataset) {
    if (dataset.empty()) throw std::invalid_argument("Trainer::train_epoch: dataset is empty");
    const PrecisionGuard precision(config_.precision);
    TrainingMetrics m;
    run_epoch(dataset, nullptr, false, m);
    return m;
}

bool Trainer::has_run_options() const {
    return config_.schedule != LearningRateSchedule::Off || config_.shuffle || config_.eval_every != 0 ||
           config_.checkpoint_every != 0 || config_.checkpoint_each_epoch || !config_.checkpoint_path.empty() ||
           config_.time_limit_seconds > 0.0;
}

void Trainer::set_time_limit(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0) {
        throw std::invalid_argument("Trainer: time_limit_seconds must be finite and >= 0");
    }
    config_.time_limit_seconds = seconds;
}

bool Trainer::out_of_time() const {
    return config_.time_limit_seconds > 0.0 && steady_seconds() - fit_started_ >= config_.time_limit_seconds;
}

void Trainer::apply_schedule(std::size_t steps_per_epoch) {
    if (config_.schedule == LearningRateSchedule::Off) return;
    const std::size_t total = config_.total_steps != 0 ? config_.total_steps : config_.epochs * steps_per_epoch;
    rate_setter(optimizer_)(static_cast<float>(scheduled_learning_rate(
        config_.schedule, config_.peak_learning_rate, config_.min_learning_rate, config_.warmup_steps, global_step_,
        total)));
}

template <typename F>
void Trainer::guarded(F&& action) {
    // Note [data-parallel steps]: with several processes, a failure of this process alone
    // (a callback, a validation, a checkpoint) is held until the next agreement, where
    // every process learns of it at the same step; meanwhile this one keeps exchanging.
    if (exchange_ == nullptr) {
        action();
        return;
    }
    if (pending_failure_) return;
    try {
        action();
    } catch (...) {
        pending_failure_ = std::current_exception();
    }
}

unsigned Trainer::agree(unsigned flags) {
    if (exchange_ == nullptr) {
        if (pending_failure_) std::rethrow_exception(std::exchange(pending_failure_, nullptr));
        return flags;
    }
    // Per process: its flags, then the message of its held failure.
    constexpr std::size_t kBytes = 256;
    std::vector<char> mine(kBytes, 0);
    mine[0] = static_cast<char>(flags | (pending_failure_ ? kFailed : 0u));
    if (pending_failure_) {
        try {
            std::rethrow_exception(pending_failure_);
        } catch (const std::exception& error) {
            // The first line only: a Python error's message goes on with its traceback.
            const std::string message = error.what();
            std::strncpy(mine.data() + 1, message.substr(0, message.find('\n')).c_str(), kBytes - 2);
        } catch (...) {
            std::strncpy(mine.data() + 1, "unknown error", kBytes - 2);
        }
    }
    const std::size_t processes = exchange_->size();
    std::vector<char> all(kBytes * processes);
    exchange_->all_gather(mine.data(), kBytes, all.data());
    unsigned agreed = 0;
    for (std::size_t r = 0; r < processes; ++r) agreed |= static_cast<unsigned char>(all[r * kBytes]);
    if (pending_failure_) std::rethrow_exception(std::exchange(pending_failure_, nullptr));
    for (std::size_t r = 0; r < processes; ++r) {
        if ((static_cast<unsigned char>(all[r * kBytes]) & kFailed) != 0) {
            const char* message = all.data() + r * kBytes + 1;
            throw std::runtime_error("rank " + std::to_string(r) + " failed: " +
                                     std::string(message, strnlen(message, kBytes - 1)));
        }
    }
    return agreed;
}

bool Trainer::run_epoch(const CausalLMDataset& dataset, const CausalLMDataset* validation, bool in_fit,
                        TrainingMetrics& m) {
    const auto start = std::chrono::steady_clock::now();
    optimizer_.zero_grad();

    m = TrainingMetrics();
    m.epoch = current_epoch_;
    m.learning_rate = optimizer_.learning_rate();
    const std::size_t n = dataset.num_batches(config_.batch_size, config_.drop_last);
    if (n == 0) throw std::runtime_error("Trainer::train_epoch: zero batches");
    const std::size_t k = config_.gradient_accumulation_steps;
    if (exchange_ != nullptr && (exchange_->size() == 0 || k % exchange_->size() != 0)) {
        throw std::invalid_argument(
            "Trainer: gradient_accumulation_steps must be a multiple of the number of processes");
    }

    // Continue an epoch a stop or a checkpoint left under way.
    double loss_sum = 0.0;
    double seconds_before = 0.0;
    std::size_t first = 0;
    if (resume_pending_) {
        if (run_.epoch_position >= n || run_.epoch_position % k != 0) {
            throw std::runtime_error("Trainer: the stored position does not fit this epoch's batches");
        }
        first = run_.epoch_position;
        loss_sum = run_.epoch_loss_sum;
        seconds_before = run_.epoch_seconds;
        m.tokens = run_.epoch_tokens;
        m.batches = run_.epoch_batches;
        m.optimizer_steps = run_.epoch_optimizer_steps;
        m.gradient_clipped = run_.epoch_gradient_clipped;
    }
    resume_pending_ = false;
    run_.epoch_position = first;

    CausalLMDataset shuffled(dataset.pad_token_id(), dataset.ignore_index());
    // Pieces of a token cache are reordered as indices, so a mapped corpus is never copied.
    if (config_.shuffle) shuffled = dataset.reordered(epoch_order(dataset.size(), config_.shuffle_seed, current_epoch_));
    const CausalLMDataset& data = config_.shuffle ? shuffled : dataset;

    const std::size_t steps_per_epoch = (n + k - 1) / k;
    const CrossEntropyLoss loss_fn(config_.ignore_index, true);
    while (first < n) {
        const std::size_t width = std::min(k, n - first);
        if (exchange_ != nullptr) {
            exchange_window(data, first, width, loss_fn, m, loss_sum);
        } else {
            backward_window(data, first, width, loss_fn, m, loss_sum);
        }
        apply_schedule(steps_per_epoch);
        take_optimizer_step(m);
        first += width;

        run_.epoch_position = first;
        run_.epoch_loss_sum = loss_sum;
        run_.epoch_tokens = m.tokens;
        run_.epoch_batches = m.batches;
        run_.epoch_optimizer_steps = m.optimizer_steps;
        run_.epoch_gradient_clipped = m.gradient_clipped;
        TrainingMetrics running = m;
        running.global_step = global_step_;
        guarded([&] {
            for (TrainerCallback* callback : callbacks_) callback->on_batch_end(running);
        });
        if (!in_fit) {
            if (exchange_ != nullptr) agree(0);  // where a failure of one process reaches all
            continue;
        }
        if (first >= n) continue;

        // Between two steps of an epoch: validation, checkpoint and stop, in that order.
        if (config_.eval_every != 0 && validation != nullptr && global_step_ % config_.eval_every == 0) {
            guarded([&] {
                const CausalLMDataset& set = step_validation_ != nullptr ? *step_validation_ : *validation;
                TrainingMetrics e;
                if (step_validation_counts_) {
                    e = validate(set);
                } else {
                    e = evaluate(set);
                    e.bad_epochs = bad_epochs_;
                }
                e.eval_batches = set.num_batches(config_.batch_size, config_.drop_last);
                for (TrainerCallback* callback : callbacks_) callback->on_evaluation(e);
            });
        }
        unsigned flags = 0;
        if (stop_requested_.load()) flags |= kStopRequested;
        if (out_of_time()) flags |= kTimeUp;
        flags = agree(flags);
        const bool stop = (flags & (kStopRequested | kTimeUp)) != 0;
        if (stop || (config_.checkpoint_every != 0 && global_step_ % config_.checkpoint_every == 0)) {
            run_.epoch_seconds = seconds_before + seconds_since(start);
            guarded([&] { checkpoint_due(running); });
        }
        if (stop) {
            stop_reason_ = (flags & kStopRequested) != 0 ? StopReason::StopRequested : StopReason::TimeLimit;
            stop_requested_.store(false);  // honoured: the next fit runs on
            run_.epoch_seconds = seconds_before + seconds_since(start);
            resume_pending_ = true;
            if (exchange_ == nullptr && pending_failure_) std::rethrow_exception(std::exchange(pending_failure_, nullptr));
            return false;
        }
    }
    run_.epoch_position = 0;

    finish_pass(m, loss_sum, global_step_);
    m.epoch_seconds = seconds_before + seconds_since(start);
    if (m.epoch_seconds > 0.0) {
        m.tokens_per_second = static_cast<double>(m.tokens) / m.epoch_seconds;
        m.batches_per_second = static_cast<double>(m.batches) / m.epoch_seconds;
    }
    last_metrics_ = m;
    return true;
}

void Trainer::backward_window(const CausalLMDataset& data, std::size_t first, std::size_t width,
                              const CrossEntropyLoss& loss_fn, TrainingMetrics& m, double& loss_sum) {
    const std::size_t k = config_.gradient_accumulation_steps;
    for (std::size_t j = 0; j < width; ++j) {
        const CausalLMBatch b = data.batch(first + j, config_.batch_size, config_.drop_last);
        Tensor loss = forward_batch(model_, loss_fn, b, m, loss_sum);
        // Seeding with 1/k makes the summed gradients of a window the mean of its batches;
        // a window cut short by the end of the epoch seeds its last batch with 1/width.
        const std::size_t seed = j + 1 == width ? width : k;
        loss.backward(scalar_seed(loss, 1.0f / static_cast<float>(seed)), config_.backward_mode);
    }
}

// Note [data-parallel steps]: the j-th batch of a step's window goes to process
// j / (k / processes). Each process computes its batches' gradients alone (from zero);
// all processes exchange them and every one adds them in the order of j, starting from
// zero, in single precision: with the accumulated backward pass (one contribution per
// parameter and batch) exactly the additions one process makes accumulating the window.
// Every process then takes the same optimiser step on the same gradients. Losses and
// token counts travel with the gradients and are summed in the same order as one process.
// Dropout: one process accumulating draws the masks of call c + j for batch j (c the
// counters at the window's start), so each process moves its counters to c + its first j
// before its batches and to c + width after the window. Every batch, wherever it runs,
// gets the masks one process would give it: the processes draw distinct masks, and the
// step stays bit for bit the one-process step.
void Trainer::exchange_window(const CausalLMDataset& data, std::size_t first, std::size_t width,
                              const CrossEntropyLoss& loss_fn, TrainingMetrics& m, double& loss_sum) {
    const std::size_t k = config_.gradient_accumulation_steps;
    const std::size_t processes = exchange_->size();
    const std::size_t rank = exchange_->rank();
    const std::size_t per_rank = k / processes;
    const std::vector<Tensor*> parameters = model_.parameters();
    std::size_t total = 0;
    for (const Tensor* p : parameters) total += p != nullptr ? p->numel() : 0;

    // Per process: a failure flag and message, then per batch slot its loss, its tokens
    // and its flat gradients.
    constexpr std::size_t kHeader = 256;
    const std::size_t slot = sizeof(float) + sizeof(std::uint64_t) + total * sizeof(float);
    const std::size_t bytes = kHeader + per_rank * slot;
    std::vector<unsigned char> mine(bytes, 0);
    const std::vector<std::uint64_t> window_calls = model_.dropout_call_counts();
    try {
        if (rank * per_rank < width) model_.advance_dropout_calls(rank * per_rank);
        for (std::size_t j = rank * per_rank; j < std::min(width, (rank + 1) * per_rank); ++j) {
            optimizer_.zero_grad();
            const CausalLMBatch b = data.batch(first + j, config_.batch_size, config_.drop_last);
            TrainingMetrics unused;
            double unused_sum = 0.0;
            Tensor loss = forward_batch(model_, loss_fn, b, unused, unused_sum);
            const std::size_t seed = j + 1 == width ? width : k;
            loss.backward(scalar_seed(loss, 1.0f / static_cast<float>(seed)), config_.backward_mode);
            unsigned char* at = mine.data() + kHeader + (j % per_rank) * slot;
            const float value = loss.data_as<float>()[0];
            const std::uint64_t tokens = b.valid_tokens;
            std::memcpy(at, &value, sizeof(value));
            std::memcpy(at + sizeof(float), &tokens, sizeof(tokens));
            unsigned char* out = at + sizeof(float) + sizeof(std::uint64_t);
            for (const Tensor* p : parameters) {
                if (p == nullptr) continue;
                const std::size_t count = p->numel() * sizeof(float);
                if (p->has_grad() && count != 0) std::memcpy(out, p->grad().data(), count);
                out += count;
            }
        }
    } catch (const std::exception& error) {
        mine[0] = 1;
        std::strncpy(reinterpret_cast<char*>(mine.data()) + 1, error.what(), kHeader - 2);
    }
    optimizer_.zero_grad();
    model_.set_dropout_call_counts(window_calls);
    model_.advance_dropout_calls(width);

    std::vector<unsigned char> all(bytes * processes);
    exchange_->all_gather(mine.data(), bytes, all.data());
    for (std::size_t r = 0; r < processes; ++r) {
        const unsigned char* header = all.data() + r * bytes;
        if (header[0] != 0) {
            std::string message(reinterpret_cast<const char*>(header) + 1,
                                strnlen(reinterpret_cast<const char*>(header) + 1, kHeader - 1));
            throw std::runtime_error("rank " + std::to_string(r) + " failed: " + message);
        }
    }

    std::vector<float> sum(total, 0.0f);
    for (std::size_t j = 0; j < width; ++j) {
        const unsigned char* at = all.data() + (j / per_rank) * bytes + kHeader + (j % per_rank) * slot;
        float value = 0.0f;
        std::uint64_t tokens = 0;
        std::memcpy(&value, at, sizeof(value));
        std::memcpy(&tokens, at + sizeof(float), sizeof(tokens));
        m.tokens += static_cast<std::size_t>(tokens);
        m.batches += 1;
        loss_sum += static_cast<double>(value) * static_cast<double>(tokens);
        const unsigned char* g = at + sizeof(float) + sizeof(std::uint64_t);
        for (std::size_t x = 0; x < total; ++x) {
            float v;
            std::memcpy(&v, g + x * sizeof(float), sizeof(float));
            sum[x] = sum[x] + v;
        }
    }
    std::size_t offset = 0;
    for (Tensor* p : parameters) {
        if (p == nullptr) continue;
        // A process that has not run a backward pass yet has no gradient tensors.
        if (!p->has_grad()) p->accumulate_grad(Tensor::zeros(p->shape()));
        if (p->numel() != 0) std::memcpy(p->grad().data(), sum.data() + offset, p->numel() * sizeof(float));
        offset += p->numel();
    }
}

TrainingMetrics Trainer::validate(const CausalLMDataset& validation) {
    TrainingMetrics e = evaluate(validation);
    if (improves(e.loss)) {
        e.is_best = true;
        best_eval_loss_ = e.loss;
        if (config_.keep_best_model) snapshot_best_model();
    }
    e.bad_epochs = bad_epochs_;
    return e;
}

void Trainer::checkpoint_due(const TrainingMetrics& m) {
    if (!config_.checkpoint_path.empty()) save_checkpoint(config_.checkpoint_path);
    for (TrainerCallback* callback : callbacks_) callback->on_checkpoint(m);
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
    const PrecisionGuard precision(config_.precision);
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

    // No backward pass follows: without a graph each batch's activations are freed as soon
    // as its loss is read. The values are the same bits either way.
    const NoGradGuard no_grad;
    // Evaluation never drops: the model runs in evaluation mode, and its mode (and so its
    // dropout counters, which do not move outside training) is restored however this ends.
    const EvaluationModeGuard evaluation(model_);
    const PrecisionGuard precision(config_.precision);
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
    return fit_epochs(train, nullptr);
}

TrainingMetrics Trainer::fit(const CausalLMDataset& train, const CausalLMDataset& validation) {
    if (train.empty()) throw std::invalid_argument("Trainer::fit: dataset is empty");
    if (validation.empty()) throw std::invalid_argument("Trainer::fit: validation dataset is empty");
    return fit_epochs(train, &validation);
}

// The epochs of both fit overloads: without a validation set no evaluation, no best
// loss and no early stopping.
TrainingMetrics Trainer::fit_epochs(const CausalLMDataset& train, const CausalLMDataset* validation) {
    const PrecisionGuard precision(config_.precision);
    stop_reason_ = StopReason::Finished;
    fit_started_ = steady_seconds();
    pending_failure_ = nullptr;
    guarded([&] {
        for (TrainerCallback* callback : callbacks_) callback->on_train_begin();
    });
    // A run that stopped early stays stopped (unless an epoch is under way); with run
    // options only, so that a plain Trainer keeps its defined behaviour.
    const bool stopped_early = has_run_options() && validation != nullptr && config_.early_stopping &&
                               bad_epochs_ >= config_.early_stopping_patience && !resume_pending_;
    unsigned start_flags = current_epoch_ >= config_.epochs ? kDone : 0u;
    if (stopped_early) start_flags |= kEarlyStop;
    if (exchange_ != nullptr || pending_failure_) start_flags = agree(start_flags);
    if (start_flags != 0) {
        if ((start_flags & kEarlyStop) != 0 && current_epoch_ < config_.epochs) stop_reason_ = StopReason::EarlyStopping;
        return finish_without_epochs();
    }

    // Note [sampled validation]: drawn once per fit, the same sequences at every validation.
    CausalLMDataset sample(train.pad_token_id(), train.ignore_index());
    struct SampleScope {
        Trainer& trainer;
        ~SampleScope() {
            trainer.step_validation_ = nullptr;
            trainer.step_validation_counts_ = true;
        }
    } sample_scope{*this};
    if (validation != nullptr && config_.eval_batches != 0 &&
        config_.eval_batches < validation->size() / config_.batch_size + 1) {
        const std::size_t wanted = config_.eval_batches * config_.batch_size;
        if (wanted < validation->size()) {
            sample = validation->reordered(evaluation_sample(validation->size(), wanted, config_.shuffle_seed));
            step_validation_ = &sample;
            step_validation_counts_ = config_.eval_sample_at_epoch_end;
        }
    }
    const CausalLMDataset* epoch_validation =
        config_.eval_sample_at_epoch_end && step_validation_ != nullptr ? step_validation_ : validation;

    bool first = true;
    float previous_loss = 0.0f;
    TrainingMetrics m;
    while (current_epoch_ < config_.epochs) {
        current_epoch_ += 1;
        guarded([&] {
            for (TrainerCallback* callback : callbacks_) callback->on_epoch_begin(current_epoch_);
        });
        epoch_under_way_ = true;
        bool finished = false;
        try {
            finished = run_epoch(train, validation, true, m);
        } catch (...) {
            epoch_under_way_ = false;
            throw;
        }
        epoch_under_way_ = false;
        if (!finished) {
            // Stopped between two steps: the epoch is not counted until it is finished.
            current_epoch_ -= 1;
            break;
        }
        if (!first) m.loss_reduction = previous_loss - m.loss;
        first = false;
        previous_loss = m.loss;

        if (validation != nullptr) {
            const TrainingMetrics e = evaluate(*epoch_validation);
            m.global_step = global_step_;
            m.eval_batches = epoch_validation->num_batches(config_.batch_size, config_.drop_last);
            m.eval_loss = e.loss;
            m.eval_perplexity = e.perplexity;
            m.learning_rate = optimizer_.learning_rate();
            // Compared with the best loss so far (+inf at the start, restored by
            // load_checkpoint), whether or not a snapshot is kept: otherwise, without
            // keep_best_model, every epoch would count as best and early stopping could
            // never trigger (Note [one improvement rule]).
            if (improves(e.loss)) {
                m.is_best = true;
                bad_epochs_ = 0;
                best_eval_loss_ = e.loss;
                if (config_.keep_best_model) snapshot_best_model();
            } else {
                m.is_best = false;
                bad_epochs_ += 1;
            }
            m.bad_epochs = bad_epochs_;
        }
        history_.add(m);
        guarded([&] {
            for (TrainerCallback* callback : callbacks_) callback->on_epoch_end(m);
        });

        unsigned flags = 0;
        if (validation != nullptr && config_.early_stopping && bad_epochs_ >= config_.early_stopping_patience) {
            flags |= kEarlyStop;
        }
        if (current_epoch_ < config_.epochs) {
            if (stop_requested_.load()) flags |= kStopRequested;
            if (out_of_time()) flags |= kTimeUp;
        }
        if (config_.checkpoint_each_epoch || (flags & (kStopRequested | kTimeUp)) != 0) {
            // The record of the epoch as the run ends it (early_stopped set when it does).
            TrainingMetrics ending = m;
            ending.early_stopped = (flags & kEarlyStop) != 0;
            guarded([&] { checkpoint_due(ending); });
        }
        if (exchange_ != nullptr) flags = agree(flags);
        if ((flags & kEarlyStop) != 0) {
            // The history keeps the record as appended above, without the flag.
            m.early_stopped = true;
            last_metrics_ = m;
            if (config_.keep_best_model && has_best_model_) restore_best_model();
            stop_reason_ = StopReason::EarlyStopping;
            break;
        }
        last_metrics_ = m;
        if ((flags & (kStopRequested | kTimeUp)) != 0) {
            stop_reason_ = (flags & kStopRequested) != 0 ? StopReason::StopRequested : StopReason::TimeLimit;
            stop_requested_.store(false);
            break;
        }
    }
    guarded([&] {
        for (TrainerCallback* callback : callbacks_) callback->on_train_end();
    });
    if (pending_failure_) std::rethrow_exception(std::exchange(pending_failure_, nullptr));
    return last_metrics_;
}

bool Trainer::check_early_stopping(float validation_loss) {
    if (!config_.early_stopping) return false;
    // The rule of fit's epochs (Note [one improvement rule]); the best loss stays as it is.
    if (improves(validation_loss)) {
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
    if (!has_run_options()) {
        CheckpointEngine::save(path, model_, optimizer_, metadata);
        return;
    }
    // Inside an epoch the counter already names the epoch under way; the file counts
    // finished epochs and records the position inside the next one (Note [run state]).
    RunState run = run_;
    if (epoch_under_way_) {
        metadata.epoch = current_epoch_ - 1;
    } else if (!resume_pending_) {
        run = RunState();
    }
    run.present = true;
    run.shuffle = config_.shuffle;
    run.shuffle_seed = config_.shuffle_seed;
    run.schedule = static_cast<std::uint8_t>(config_.schedule);
    run.peak_learning_rate = config_.peak_learning_rate;
    run.min_learning_rate = config_.min_learning_rate;
    run.warmup_steps = config_.warmup_steps;
    run.total_steps = config_.total_steps;
    CheckpointEngine::save(path, model_, optimizer_, metadata, &run);
}

void Trainer::load_checkpoint(const std::string& path) {
    RunState run;
    const CheckpointMetadata metadata = CheckpointEngine::load(path, model_, optimizer_, &run);
    run_ = run;
    resume_pending_ = run.present && run.epoch_position != 0;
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
