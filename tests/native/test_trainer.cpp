/*
 * Tests the Trainer by replaying its work by hand and demanding bit-equal parameters, counters and
 * metrics. Small helpers support the replays: writing a flat vector back into a model, computing a
 * reference gradient norm, and running a manual accumulation epoch. Recorder and Hook capture or
 * steer the callback sequence. The ScriptedFit fixture forces chosen parameter states between each
 * step and its validation, so early stopping and best-model tracking see known losses. The later
 * tests cover shuffling, the learning-rate schedule, stop and resume through checkpoints, time
 * limits, the checkpoint run-state extension and sampled validation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/cross_entropy_loss.h"
#include "nn/language_model.h"
#include "optim/adam.h"
#include "optim/sgd.h"
#include "train/checkpoint.h"
#include "train/trainer.h"
#include "model_test_util.h"
#include "test_support.h"

using namespace kavri;

namespace {

using namespace testsupport;

// Walks the model's tensors in parameters() order and fills each element from values in sequence.
// It is used to put a model into a state captured earlier with flat_parameters. values.at throws
// std::out_of_range if the vector is shorter than the model, and any surplus values are ignored.
void set_flat_parameters(LanguageModel& model, const std::vector<float>& values) {
    std::size_t at = 0;
    for (Tensor* p : model.parameters()) {
        float* v = p->data_as<float>();
        for (std::size_t i = 0; i < p->numel(); ++i) v[i] = values.at(at++);
    }
}

// Builds a rank-zero tensor holding one float, passed to backward as the seed that scales every
// gradient of that pass.
Tensor scalar(float value) {
    Tensor t = Tensor::zeros(Shape{});
    t.data_as<float>()[0] = value;
    return t;
}

// Global gradient norm computed independently of the trainer: double sum of squares, in parameter order.
float reference_norm(LanguageModel& model) {
    // Parameters without a gradient are skipped rather than counted as zero, so a model with no
    // gradients yields 0.
    double sum = 0.0;
    for (const Tensor* p : model.parameters()) {
        if (!p->has_grad()) continue;
        const float* g = p->grad().data_as<float>();
        for (std::size_t i = 0; i < p->numel(); ++i) sum += static_cast<double>(g[i]) * static_cast<double>(g[i]);
    }
    // The sum is narrowed to float only after the square root. For example, a single gradient
    // element of 4 with all others zero gives exactly 4.
    return static_cast<float>(std::sqrt(sum));
}

// The training pass written out by hand: given backward seeds and step points, with
// optional clipping, so the trainer's accumulation can be compared bit for bit.
struct ManualRun {
    std::vector<float> seeds_used;
    // Each batch's mean loss is weighted by its valid tokens, so loss_sum / tokens is the
    // per-token mean over the whole epoch, whatever the batch sizes.
    double loss_sum = 0.0;
    std::size_t tokens = 0;
    // Norm measured before clipping at the most recent step point, to compare with the trainer's
    // reported gradient_norm.
    float last_norm = 0.0f;
};

// One batch is taken per entry of seeds, in dataset order without shuffling. Gradients accumulate
// across backward calls until steps[i] is true; then the norm is taken, clipping is applied if
// asked, and the optimiser steps and clears. seeds and steps must have the same length, and batch
// i must exist in data.
ManualRun manual_epoch(LanguageModel& model, Optimizer& opt, const CausalLMDataset& data, std::size_t batch_size,
                       const std::vector<float>& seeds, const std::vector<bool>& steps, float max_norm = 0.0f) {
    ManualRun run;
    const CrossEntropyLoss loss_fn(-100, true);
    // Clearing first makes the first window start from zero gradients even if the model carried
    // some in.
    opt.zero_grad();
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        const CausalLMBatch b = data.batch(i, batch_size, false);
        Tensor loss = loss_fn.forward(model.forward(b.input), b.targets);
        run.loss_sum += static_cast<double>(loss.data_as<float>()[0]) * static_cast<double>(b.valid_tokens);
        run.tokens += b.valid_tokens;
        // The seed multiplies this batch's whole gradient. With seeds of 0.5 on two batches, the
        // accumulated gradient is their average.
        loss.backward(scalar(seeds[i]));
        if (!steps[i]) continue;
        run.last_norm = reference_norm(model);
        // Clipping only happens when a positive limit is exceeded. For example, a limit of 0.05
        // and a norm of 0.2 give scale 0.25, and every gradient element is multiplied by it in
        // place.
        if (max_norm > 0.0f && run.last_norm > max_norm) {
            const float scale = max_norm / run.last_norm;
            for (Tensor* p : model.parameters()) {
                float* g = p->grad().data_as<float>();
                for (std::size_t k = 0; k < p->numel(); ++k) g[k] = g[k] * scale;
            }
        }
        opt.step();
        // Clearing after each step is what starts the next window from zero. Without it, earlier
        // windows would leak into later steps.
        opt.zero_grad();
    }
    return run;
}

// Turns each callback into a string line so tests can compare the exact event order. on_batch_end
// also keeps the full metrics, and it fires once per optimiser step, as the record counts below
// show.
class Recorder : public TrainerCallback {
public:
    std::vector<std::string> log;
    std::vector<TrainingMetrics> batch_records;
    void on_train_begin() override { log.push_back("train_begin"); }
    void on_epoch_begin(std::size_t epoch) override { log.push_back("epoch_begin " + std::to_string(epoch)); }
    void on_batch_end(const TrainingMetrics& m) override {
        log.push_back("batch_end " + std::to_string(m.global_step));
        batch_records.push_back(m);
    }
    void on_epoch_end(const TrainingMetrics& m) override { log.push_back("epoch_end " + std::to_string(m.epoch)); }
    void on_train_end() override { log.push_back("train_end"); }
};

// Lets a test inject behaviour at epoch start or after a step. An unset std::function is skipped
// instead of being called.
struct Hook : public TrainerCallback {
    std::function<void(std::size_t)> epoch_begin;
    std::function<void(const TrainingMetrics&)> batch_end;
    void on_epoch_begin(std::size_t epoch) override {
        if (epoch_begin) epoch_begin(epoch);
    }
    void on_batch_end(const TrainingMetrics& m) override {
        if (batch_end) batch_end(m);
    }
};

}  // namespace

// Each case breaks two settings, and the expected message names the earlier one, which pins the
// order in which the constructor checks fields. A NaN max_grad_norm and an infinite min_delta are
// refused like negative values. After the failures, two valid Trainers over one optimiser must
// register the model's parameters exactly once.
TEST(TrainerConfigCheck, RejectsBadSettingsInOrderAndRegistersParameters) {
    LanguageModel model = small_model();
    SGD opt(0.1f, 0.0f, 0.0f);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::function<void(TrainerConfig&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {[](TrainerConfig& c) { c.epochs = 0; c.batch_size = 0; }, "Trainer: epochs must be greater than zero"},
        {[](TrainerConfig& c) { c.batch_size = 0; c.gradient_accumulation_steps = 0; },
         "Trainer: batch_size must be greater than zero"},
        {[](TrainerConfig& c) { c.gradient_accumulation_steps = 0; c.max_grad_norm = -1.0f; },
         "Trainer: gradient_accumulation_steps must be greater than zero"},
        {[](TrainerConfig& c) { c.max_grad_norm = -1.0f; }, "Trainer: max_grad_norm must be finite and >= 0"},
        {[&](TrainerConfig& c) { c.max_grad_norm = std::nanf(""); c.early_stopping_min_delta = inf; },
         "Trainer: max_grad_norm must be finite and >= 0"},
        {[&](TrainerConfig& c) { c.early_stopping_min_delta = inf; c.early_stopping = true; c.early_stopping_patience = 0; },
         "Trainer: invalid early_stopping_min_delta"},
        {[](TrainerConfig& c) { c.early_stopping_min_delta = -0.5f; }, "Trainer: invalid early_stopping_min_delta"},
        {[](TrainerConfig& c) { c.early_stopping = true; c.early_stopping_patience = 0; },
         "Trainer: early_stopping_patience must be > 0"},
    };
    for (const Case& c : cases) {
        TrainerConfig config;
        // Every case starts from a default config, so only the two fields it changes can fail.
        c.change(config);
        expect_throw<std::invalid_argument>([&] { Trainer(model, opt, config); }, c.message);
    }
    // A refused construction must leave the optimiser without parameters.
    EXPECT_EQ(opt.parameter_count(), 0u);

    TrainerConfig config;
    config.early_stopping_patience = 0;  // only checked when early stopping is on
    Trainer trainer(model, opt, config);
    EXPECT_EQ(opt.parameter_count(), model.parameters().size());
    // A second Trainer sharing the optimiser must not add the same parameters again.
    Trainer again(model, opt, config);
    EXPECT_EQ(opt.parameter_count(), model.parameters().size());
    EXPECT_EQ(trainer.current_epoch(), 0u);
    EXPECT_EQ(trainer.global_step(), 0u);
    EXPECT_FALSE(trainer.has_best_model());
    // With no evaluation yet, the best loss starts at +infinity, so any finite loss counts as an
    // improvement.
    EXPECT_EQ(trainer.best_eval_loss(), inf);
    EXPECT_EQ(&trainer.model(), &model);
    EXPECT_EQ(&trainer.optimizer(), &opt);
}

// Five sequences split into batches of batch_size. Each case lists the seed and step flag the
// trainer should use per batch. For example, batch 2 with accumulation 5 gives 3 batches (2, 2, 1
// sequences) in one window cut to 3, so the last batch gets 1/3.
TEST(TrainerAccumulation, SeedsOneOverKAndStepsAtWindowEnds) {
    struct Case {
        std::size_t batch_size, accumulation;
        std::vector<float> seeds;
        std::vector<bool> steps;
    };
    const std::vector<Case> cases = {
        // 5 sequences in batches of 2: 3 batches, steps after the 2nd and 3rd.
        {2, 2, {0.5f, 0.5f, 1.0f}, {false, true, true}},
        // A window cut short by the end of the epoch: 1/3 for its early batch, 1/2 for the last.
        {1, 3, {1.0f / 3, 1.0f / 3, 1.0f / 3, 1.0f / 3, 0.5f}, {false, false, true, false, true}},
        {2, 5, {0.2f, 0.2f, 1.0f / 3}, {false, false, true}},
        {5, 1, {1.0f}, {true}},
    };
    const CausalLMDataset data = five_sequences();
    for (const Case& c : cases) {
        SCOPED_TRACE("batch_size " + std::to_string(c.batch_size) + " accumulation " + std::to_string(c.accumulation));
        LanguageModel model = small_model();
        // Momentum 0.5 makes the result depend on when each step happens, so a misplaced step or a
        // wrong seed changes the bits.
        SGD opt(0.1f, 0.5f, 0.0f);
        TrainerConfig config;
        config.batch_size = c.batch_size;
        config.gradient_accumulation_steps = c.accumulation;
        Trainer trainer(model, opt, config);
        Recorder recorder;
        trainer.add_callback(recorder);
        const TrainingMetrics m = trainer.train_epoch(data);

        // The reference relies on small_model() giving the same initial parameters on every call,
        // since both models must start equal.
        LanguageModel reference = small_model();
        SGD reference_opt(0.1f, 0.5f, 0.0f);
        reference_opt.add_parameters(reference.parameters());
        const ManualRun run = manual_epoch(reference, reference_opt, data, c.batch_size, c.seeds, c.steps);
        // Exact float equality: the trainer must do the same arithmetic in the same order as the
        // manual epoch.
        EXPECT_EQ(flat_parameters(model), flat_parameters(reference));

        std::size_t steps = 0;
        for (bool s : c.steps) steps += s ? 1 : 0;
        EXPECT_EQ(m.batches, c.seeds.size());
        EXPECT_EQ(m.optimizer_steps, steps);
        EXPECT_EQ(m.global_step, steps);
        EXPECT_EQ(trainer.global_step(), steps);
        EXPECT_EQ(m.tokens, run.tokens);
        // The epoch loss is the token-weighted mean computed in double and narrowed to float once,
        // mirroring run.loss_sum / run.tokens.
        EXPECT_EQ(m.loss, static_cast<float>(run.loss_sum / static_cast<double>(run.tokens)));
        EXPECT_EQ(m.perplexity, std::exp(m.loss));
        // With the default config no clipping occurs, so the reported norm, the clipped norm and
        // the reference all coincide.
        EXPECT_EQ(m.gradient_norm, run.last_norm);
        EXPECT_EQ(m.clipped_gradient_norm, run.last_norm);
        EXPECT_FALSE(m.gradient_clipped);
        EXPECT_EQ(m.epoch, 0u);
        EXPECT_EQ(m.learning_rate, 0.1f);
        EXPECT_GE(m.epoch_seconds, 0.0);
        // A very fast epoch can measure zero seconds, so the throughput check is only made when
        // the time is positive.
        if (m.epoch_seconds > 0.0) {
            EXPECT_EQ(m.tokens_per_second, static_cast<double>(m.tokens) / m.epoch_seconds);
        }
        ASSERT_EQ(recorder.batch_records.size(), steps);
        for (std::size_t s = 0; s < steps; ++s) {
            EXPECT_EQ(recorder.batch_records[s].global_step, s + 1);
            EXPECT_EQ(recorder.batch_records[s].optimizer_steps, s + 1);
            // Per-step records carry a loss of 0; the epoch's loss only appears in the metrics
            // returned at the end.
            EXPECT_EQ(recorder.batch_records[s].loss, 0.0f);
        }
        EXPECT_TRUE(trainer.history().empty());  // train_epoch alone records no history
        // train_epoch on its own does not advance the epoch counter; only fit does.
        EXPECT_EQ(trainer.current_epoch(), 0u);
    }
}

TEST(TrainerGradients, NormAndClipping) {
    LanguageModel model = small_model();
    SGD opt(0.1f, 0.0f, 0.0f);
    Trainer trainer(model, opt, TrainerConfig());
    // No parameter has a gradient yet, so the norm is 0, not an error.
    EXPECT_EQ(trainer.calculate_gradient_norm(), 0.0f);  // no gradients yet

    std::vector<Tensor*> params = model.parameters();
    Tensor g0 = Tensor::zeros(params[0]->shape());
    g0.data_as<float>()[0] = 4.0f;
    params[0]->accumulate_grad(g0);
    // An all-zero gradient counts as present but adds nothing, so the norm stays sqrt(4²) = 4.
    params[1]->accumulate_grad(Tensor::zeros(params[1]->shape()));
    EXPECT_EQ(trainer.calculate_gradient_norm(), 4.0f);
    // These three calls must leave gradients untouched: a limit equal to the norm, a limit of 0
    // (clipping off), and an infinite norm.
    trainer.clip_gradients(4.0f, 4.0f);
    trainer.clip_gradients(0.0f, 4.0f);
    trainer.clip_gradients(1.0f, std::numeric_limits<float>::infinity());
    EXPECT_EQ(params[0]->grad().data_as<float>()[0], 4.0f);
    // A limit of 1 against a norm of 4 scales by 1/4, so the 4 becomes exactly 1.
    trainer.clip_gradients(1.0f, 4.0f);
    EXPECT_EQ(params[0]->grad().data_as<float>()[0], 1.0f);

    // One NaN element anywhere makes the reported norm +infinity rather than NaN.
    params[1]->grad().data_as<float>()[2] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(trainer.calculate_gradient_norm(), std::numeric_limits<float>::infinity());
}

TEST(TrainerGradients, ClippingInsideAnEpochMatchesTheManualUpdate) {
    const CausalLMDataset data = five_sequences();
    LanguageModel model = small_model();
    // Adam normalises its updates, so clipping changes the update only through its moment
    // estimates; matching bits still shows clipping happens at the same point.
    Adam opt(0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
    TrainerConfig config;
    config.batch_size = 2;
    config.max_grad_norm = 0.05f;
    Trainer trainer(model, opt, config);
    const TrainingMetrics m = trainer.train_epoch(data);

    LanguageModel reference = small_model();
    Adam reference_opt(0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
    reference_opt.add_parameters(reference.parameters());
    // Accumulation is left at its default here, so every batch has seed 1 and is followed by a
    // step.
    const ManualRun run = manual_epoch(reference, reference_opt, data, 2, {1, 1, 1}, {true, true, true}, 0.05f);
    // Guards the scenario: without a norm above 0.05 nothing would be clipped and the test would
    // prove nothing.
    ASSERT_GT(run.last_norm, 0.05f);
    EXPECT_EQ(flat_parameters(model), flat_parameters(reference));
    EXPECT_TRUE(m.gradient_clipped);
    EXPECT_EQ(m.gradient_norm, run.last_norm);
    // After clipping, the reported clipped norm is the limit itself, not a recomputed value.
    EXPECT_EQ(m.clipped_gradient_norm, 0.05f);
}

TEST(TrainerGradients, NonFiniteGradientAbortsTheEpochWithGradientsCleared) {
    const CausalLMDataset data = five_sequences();
    LanguageModel model = small_model();
    SGD opt(0.1f, 0.0f, 0.0f);
    TrainerConfig config;
    config.batch_size = 2;
    Trainer trainer(model, opt, config);
    // After the first step, poison a gradient so that the second window's norm is NaN.
    Hook poison;
    poison.batch_end = [&](const TrainingMetrics& m) {
        // After step 1 the gradients were cleared, so the NaN placed here survives into the next
        // window's accumulation and makes its norm non-finite.
        if (m.global_step == 1) model.parameters()[3]->grad().data_as<float>()[0] = std::nanf("");
    };
    trainer.add_callback(poison);
    expect_throw<std::runtime_error>([&] { trainer.train_epoch(data); }, "Trainer: gradient contains NaN or Inf");
    // The failure is detected before the second step, so only step 1 counts.
    EXPECT_EQ(trainer.global_step(), 1u);  // the first step stays applied
    // An aborted epoch publishes no metrics: last_metrics still reports zero batches.
    EXPECT_EQ(trainer.last_metrics().batches, 0u);
    EXPECT_TRUE(trainer.history().empty());
    // Gradients must be present and all zero afterwards, so a later run does not inherit the NaN.
    for (const Tensor* p : model.parameters()) {
        ASSERT_TRUE(p->has_grad());
        const float* g = p->grad().data_as<float>();
        for (std::size_t i = 0; i < p->numel(); ++i) ASSERT_EQ(g[i], 0.0f);
    }
}

TEST(TrainerPasses, DatasetAndLossErrors) {
    LanguageModel model = small_model();
    SGD opt(0.1f, 0.0f, 0.0f);
    TrainerConfig config;
    config.batch_size = 4;
    // With drop_last, three sequences in batches of 4 make no full batch. This is what produces
    // the zero-batch errors below, as distinct from an empty dataset.
    config.drop_last = true;
    Trainer trainer(model, opt, config);
    const CausalLMDataset empty(0, -100);
    const CausalLMDataset three = dataset_of({{1, 2}, {2, 3}, {3, 4}});
    expect_throw<std::invalid_argument>([&] { trainer.train_epoch(empty); }, "Trainer::train_epoch: dataset is empty");
    expect_throw<std::invalid_argument>([&] { trainer.evaluate(empty); }, "Trainer::evaluate: dataset is empty");
    expect_throw<std::invalid_argument>([&] { trainer.fit(empty); }, "Trainer::fit: dataset is empty");
    expect_throw<std::invalid_argument>([&] { trainer.fit(empty, three); }, "Trainer::fit: dataset is empty");
    // fit checks the training set before the validation set, as the messages for the two empty
    // positions show.
    expect_throw<std::invalid_argument>([&] { trainer.fit(three, empty); },
                                        "Trainer::fit: validation dataset is empty");
    expect_throw<std::runtime_error>([&] { trainer.train_epoch(three); }, "Trainer::train_epoch: zero batches");
    expect_throw<std::runtime_error>([&] { trainer.evaluate(three); }, "Trainer::evaluate: zero batches");

    // An infinite head bias makes every loss NaN.
    Trainer plain(model, opt, TrainerConfig());
    // One infinite bias makes the logits non-finite, so the loss check must fire for training and
    // for evaluation alike.
    model.parameters().back()->data_as<float>()[0] = std::numeric_limits<float>::infinity();
    expect_throw<std::runtime_error>([&] { plain.train_epoch(three); }, "Trainer: loss is not finite");
    expect_throw<std::runtime_error>([&] { plain.evaluate(three); }, "Trainer: loss is not finite");
    // The non-finite loss stops training before any optimiser step.
    EXPECT_EQ(plain.global_step(), 0u);
}

TEST(TrainerPasses, EvaluateLossAndPerplexityEdges) {
    LanguageModel model = small_model();
    SGD opt(0.1f, 0.0f, 0.0f);
    TrainerConfig config;
    config.batch_size = 2;
    Trainer trainer(model, opt, config);
    const CausalLMDataset data = five_sequences();
    const std::vector<float> before = flat_parameters(model);
    const TrainingMetrics e = trainer.evaluate(data);
    // Evaluation must neither change parameters nor leave gradients behind.
    EXPECT_EQ(flat_parameters(model), before);
    for (const Tensor* p : model.parameters()) EXPECT_FALSE(p->has_grad());

    double sum = 0.0;
    std::size_t tokens = 0;
    const CrossEntropyLoss loss_fn(-100, true);
    // Five sequences in batches of 2 give three batches, the last holding one sequence.
    for (std::size_t i = 0; i < 3; ++i) {
        const CausalLMBatch b = data.batch(i, 2, false);
        const float v = loss_fn.forward(model.forward(b.input), b.targets).data_as<float>()[0];
        sum += static_cast<double>(v) * static_cast<double>(b.valid_tokens);
        tokens += b.valid_tokens;
    }
    EXPECT_EQ(e.loss, static_cast<float>(sum / static_cast<double>(tokens)));
    EXPECT_EQ(e.tokens, tokens);
    EXPECT_EQ(e.batches, 3u);
    EXPECT_EQ(e.optimizer_steps, 0u);
    // Evaluation reports no timing, so both time fields are exactly 0.
    EXPECT_EQ(e.epoch_seconds, 0.0);
    EXPECT_EQ(e.tokens_per_second, 0.0);
    EXPECT_TRUE(e.loss_finite);
    EXPECT_EQ(trainer.last_metrics().loss, e.loss);

    // Every target ignored by the loss: loss 0, perplexity 1.
    TrainerConfig ignore_ones = config;
    // With ignore index 1 and sequences made only of 1s, every target is ignored.
    ignore_ones.ignore_index = 1;
    Trainer ignoring(model, opt, ignore_ones);
    const TrainingMetrics zero = ignoring.evaluate(dataset_of({{1, 1, 1}, {1, 1, 1}}));
    EXPECT_EQ(zero.loss, 0.0f);
    EXPECT_EQ(zero.perplexity, 1.0f);
    // tokens still counts target positions (two per three-token sequence) even though none
    // contributes to the loss.
    EXPECT_EQ(zero.tokens, 4u);

    // A loss above 88 gives an infinite perplexity.
    model.parameters().back()->data_as<float>()[0] = 500.0f;  // head bias of token 0
    // exp overflows float for arguments above about 88.7, so a loss above 88 gives an infinite
    // perplexity while the loss itself stays finite.
    const TrainingMetrics big = trainer.evaluate(dataset_of({{1, 2, 3}}));
    EXPECT_GT(big.loss, 88.0f);
    EXPECT_EQ(big.perplexity, std::numeric_limits<float>::infinity());
    EXPECT_TRUE(big.loss_finite);
}

TEST(TrainerFit, EpochsHistoryAndCallbacksInOrder) {
    LanguageModel model = small_model();
    SGD opt(0.1f, 0.0f, 0.0f);
    TrainerConfig config;
    config.batch_size = 2;
    config.gradient_accumulation_steps = 2;
    config.epochs = 3;
    Trainer trainer(model, opt, config);
    // twice is registered two times and receives every event twice, so duplicate registrations are
    // not merged.
    Recorder recorder, twice;
    trainer.add_callback(recorder);
    trainer.add_callback(twice);
    trainer.add_callback(twice);
    const TrainingMetrics last = trainer.fit(five_sequences());

    std::vector<std::string> expected = {"train_begin"};
    // In fit, epochs are numbered from 1, and each epoch has 3 batches in windows of 2, giving 2
    // steps: epoch e ends at global steps 2e−1 and 2e.
    for (int e = 1; e <= 3; ++e) {
        expected.push_back("epoch_begin " + std::to_string(e));
        expected.push_back("batch_end " + std::to_string(2 * e - 1));
        expected.push_back("batch_end " + std::to_string(2 * e));
        expected.push_back("epoch_end " + std::to_string(e));
    }
    expected.push_back("train_end");
    EXPECT_EQ(recorder.log, expected);
    EXPECT_EQ(twice.log.size(), 2 * expected.size());

    ASSERT_EQ(trainer.history().size(), 3u);
    for (std::size_t e = 0; e < 3; ++e) {
        const TrainingMetrics& m = trainer.history().at(e);
        EXPECT_EQ(m.epoch, e + 1);
        EXPECT_EQ(m.global_step, 2 * (e + 1));
        // loss_reduction is the previous epoch's loss minus this one's, and 0 for the first epoch.
        EXPECT_EQ(m.loss_reduction, e == 0 ? 0.0f : trainer.history().at(e - 1).loss - m.loss);
    }
    EXPECT_THROW(trainer.history().at(3), std::out_of_range);
    EXPECT_EQ(last.epoch, 3u);
    EXPECT_EQ(last.loss, trainer.history().at(2).loss);
    EXPECT_EQ(last.loss_reduction, trainer.history().at(2).loss_reduction);
    EXPECT_EQ(trainer.last_metrics().loss_reduction, last.loss_reduction);
    EXPECT_EQ(trainer.current_epoch(), 3u);

    // The counter already reached the target: no epoch, only begin and end.
    recorder.log.clear();
    const std::vector<float> before = flat_parameters(model);
    // The counter already equals config.epochs, so fit runs nothing and returns the last recorded
    // metrics unchanged.
    const TrainingMetrics again = trainer.fit(five_sequences());
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"train_begin", "train_end"}));
    EXPECT_EQ(flat_parameters(model), before);
    EXPECT_EQ(again.epoch, 3u);
    EXPECT_EQ(again.global_step, 6u);
    EXPECT_EQ(again.loss, last.loss);
    EXPECT_EQ(trainer.history().size(), 3u);

    recorder.log.clear();
    // With no callbacks left, a full fit including validation must log nothing.
    trainer.clear_callbacks();
    trainer.fit(five_sequences(), five_sequences());
    EXPECT_TRUE(recorder.log.empty());
}

namespace {

// Drives fit(train, validation) through chosen parameter states: after each epoch's single
// optimiser step the parameters are overwritten, so validation sees exactly that state.
struct ScriptedFit {
    // Each fixture gets its own freshly built model, optimiser and datasets, so a test's Trainer
    // can bind to them.
    LanguageModel model = small_model();
    SGD opt{0.01f, 0.0f, 0.0f};
    CausalLMDataset train = five_sequences();
    CausalLMDataset validation = dataset_of({{1, 2, 3, 4}, {4, 3, 2, 1}, {2, 4, 6}});
    // Parameter states indexed by epoch − 1: initial, good, bad1 and bad2, in that order.
    std::vector<std::vector<float>> states;
    std::vector<float> losses;  // validation loss of each state

    // Builds the four states and measures each one's validation loss with a separate evaluating
    // Trainer, then puts the model back to the initial state. The ordering of the losses is not
    // guaranteed here; the tests assert it as a precondition.
    explicit ScriptedFit(const TrainerConfig& config) {
        const std::vector<float> initial = flat_parameters(model);
        // A better state: the same model trained on the validation data.
        LanguageModel tuned = small_model();
        Adam adam(0.05f, 0.9f, 0.999f, 1e-8f, 0.0f);
        TrainerConfig tune;
        tune.batch_size = 3;
        tune.epochs = 20;
        // Twenty epochs of Adam on the validation data itself give a state expected to have a
        // lower validation loss; the tests assert this.
        Trainer tuner(tuned, adam, tune);
        tuner.fit(validation);
        const std::vector<float> good = flat_parameters(tuned);
        std::vector<float> bad1 = initial, bad2 = initial;
        for (float& v : bad1) v *= 3.0f;
        for (float& v : bad2) v *= -2.0f;
        states = {initial, good, bad1, bad2};
        // The probe copies the test's config, so evaluation settings match those of the trainer
        // under test. Batch size 5 is the batch size those tests use, so the stored losses should
        // match the trainer's own evaluations exactly.
        TrainerConfig probe = config;
        probe.batch_size = 5;
        SGD probe_opt(0.01f, 0.0f, 0.0f);
        Trainer prober(model, probe_opt, probe);
        for (const auto& s : states) {
            set_flat_parameters(model, s);
            losses.push_back(prober.evaluate(validation).loss);
        }
        set_flat_parameters(model, initial);
    }

    // epoch_begin records the 1-based epoch. After that epoch's single step, batch_end overwrites
    // the parameters with states[epoch − 1], so the end-of-epoch validation sees exactly that
    // state. An epoch beyond 4 would make states.at throw, so every scenario must stop by then.
    TrainingMetrics run(Trainer& trainer) {
        std::size_t epoch = 0;
        Hook hook;
        hook.epoch_begin = [&](std::size_t e) { epoch = e; };
        hook.batch_end = [&](const TrainingMetrics&) { set_flat_parameters(model, states.at(epoch - 1)); };
        trainer.add_callback(hook);
        const TrainingMetrics m = trainer.fit(train, validation);
        // The hook is local to this call, so it must be removed before it goes out of scope.
        trainer.clear_callbacks();
        return m;
    }
};

}  // namespace

TEST(TrainerFit, BestModelSnapshotAndEarlyStopping) {
    TrainerConfig config;
    config.batch_size = 5;  // one batch, one step per epoch
    config.epochs = 10;
    config.early_stopping = true;
    config.early_stopping_patience = 2;
    config.keep_best_model = true;
    ScriptedFit script(config);
    // Preconditions of the scenario: the second state is best, the last two are worse.
    ASSERT_LT(script.losses[1], script.losses[0]);
    ASSERT_GT(script.losses[2], script.losses[1]);
    ASSERT_GT(script.losses[3], script.losses[1]);

    Trainer trainer(script.model, script.opt, config);
    // Before any snapshot, restoring is an error rather than a no-op.
    expect_throw<std::runtime_error>([&] { trainer.restore_best_model(); }, "Trainer: no best model available");
    const TrainingMetrics last = script.run(trainer);

    ASSERT_EQ(trainer.history().size(), 4u);
    const bool best[] = {true, true, false, false};
    // The losses run initial, better, worse, worse. With patience 2, the second bad epoch stops
    // the run after epoch 4 of 10.
    const std::size_t bad[] = {0, 0, 1, 2};
    for (std::size_t e = 0; e < 4; ++e) {
        const TrainingMetrics& m = trainer.history().at(e);
        EXPECT_EQ(m.is_best, best[e]) << e;
        EXPECT_EQ(m.bad_epochs, bad[e]) << e;
        EXPECT_EQ(m.eval_loss, script.losses[e]) << e;
        EXPECT_EQ(m.eval_perplexity, std::exp(script.losses[e])) << e;
        // early_stopped appears only in the metrics of the run's final epoch, not in the history
        // entries.
        EXPECT_FALSE(m.early_stopped);
    }
    EXPECT_TRUE(last.early_stopped);
    EXPECT_EQ(last.epoch, 4u);
    EXPECT_TRUE(trainer.last_metrics().early_stopped);
    EXPECT_EQ(trainer.current_epoch(), 4u);
    EXPECT_TRUE(trainer.has_best_model());
    EXPECT_EQ(trainer.best_eval_loss(), script.losses[1]);
    // With keep_best_model, fit restores the best snapshot when it ends, so the model holds the
    // good state rather than the last one.
    EXPECT_EQ(flat_parameters(script.model), script.states[1]);  // restored

    // check_early_stopping compares with min_delta but never moves the best loss.
    TrainerConfig delta = config;
    delta.early_stopping_min_delta = 0.1f;
    Trainer checker(script.model, script.opt, delta);
    // Against a best of +inf, 5 − 0.1 still improves, so no stop, and the bad-epoch count stays at
    // 0.
    EXPECT_FALSE(checker.check_early_stopping(5.0f));  // best still +inf: any finite loss improves
    // NaN never improves. The first NaN brings the bad count to 1 (below patience 2); the second
    // brings it to 2 and requests a stop.
    EXPECT_FALSE(checker.check_early_stopping(std::nanf("")));
    EXPECT_TRUE(checker.check_early_stopping(std::nanf("")));
    // A snapshot copies parameters only and does not set the best loss, so 1e30 still counts as an
    // improvement.
    checker.snapshot_best_model();  // best_eval_loss is still +inf
    EXPECT_FALSE(checker.check_early_stopping(1e30f));
    EXPECT_EQ(checker.best_eval_loss(), std::numeric_limits<float>::infinity());
    TrainerConfig off;
    Trainer quiet(script.model, script.opt, off);
    // With early stopping off, the check never asks to stop, even on NaN.
    EXPECT_FALSE(quiet.check_early_stopping(std::nanf("")));
}

// fit and check_early_stopping apply one improvement rule: below the best loss by more
// than min_delta (with 0, simply below it).
TEST(TrainerFit, MinDeltaIsOneRuleForFitAndCheckEarlyStopping) {
    TrainerConfig config;
    config.batch_size = 5;
    config.epochs = 2;
    config.early_stopping = true;
    config.early_stopping_patience = 5;
    ScriptedFit script(config);
    // gain is how much the good state improves on the initial one.
    const float gain = script.losses[0] - script.losses[1];
    ASSERT_GT(gain, 0.0f);
    // A minimum delta of 1.5 × gain means the second state is lower but not lower by enough.
    config.early_stopping_min_delta = gain * 1.5f;  // the second state improves, but too little
    Trainer trainer(script.model, script.opt, config);
    script.run(trainer);
    ASSERT_EQ(trainer.history().size(), 2u);
    EXPECT_TRUE(trainer.history().at(0).is_best);
    EXPECT_FALSE(trainer.history().at(1).is_best);
    EXPECT_EQ(trainer.history().at(1).bad_epochs, 1u);
    EXPECT_EQ(trainer.best_eval_loss(), script.losses[0]);
    // Another check with the same loss adds a bad epoch but stays under patience 5, so it returns
    // false.
    EXPECT_TRUE(trainer.check_early_stopping(script.losses[1]) == false);
    EXPECT_EQ(trainer.bad_epochs(), 2u);  // the same loss is still too small a gain
    // A loss 2 × gain below the best clears the 1.5 × gain margin, so it counts as an improvement
    // and resets the bad count.
    EXPECT_FALSE(trainer.check_early_stopping(script.losses[0] - gain * 2.0f));
    EXPECT_EQ(trainer.bad_epochs(), 0u);
}

// The improvement test compares with the best loss so far whether or not a snapshot is
// kept, so early stopping works without keep_best_model too (it used to count every
// epoch as best when no snapshot existed, and never stopped).
TEST(TrainerFit, EarlyStoppingWithoutKeepBestModel) {
    struct Case {
        std::size_t patience;
        std::size_t epochs_run;
        std::vector<bool> best;
        std::vector<std::size_t> bad;
        bool stopped;
    };
    // Validation losses of the scripted states: second best, third and fourth worse.
    const std::vector<Case> cases = {
        {1, 3, {true, true, false}, {0, 0, 1}, true},
        {2, 4, {true, true, false, false}, {0, 0, 1, 2}, true},
        {3, 4, {true, true, false, false}, {0, 0, 1, 2}, false},
    };
    // With patience 1, the first bad epoch (3) stops the run. Patience 2 stops at epoch 4.
    // Patience 3 would need a fifth epoch, so the 4-epoch run finishes unstopped.
    for (const Case& c : cases) {
        SCOPED_TRACE("patience " + std::to_string(c.patience));
        TrainerConfig config;
        config.batch_size = 5;
        config.epochs = 4;
        config.early_stopping = true;
        config.early_stopping_patience = c.patience;
        ScriptedFit script(config);
        ASSERT_LT(script.losses[1], script.losses[0]);
        ASSERT_GT(script.losses[2], script.losses[1]);
        ASSERT_GT(script.losses[3], script.losses[1]);
        Trainer trainer(script.model, script.opt, config);
        const TrainingMetrics last = script.run(trainer);
        ASSERT_EQ(trainer.history().size(), c.epochs_run);
        for (std::size_t e = 0; e < c.epochs_run; ++e) {
            EXPECT_EQ(trainer.history().at(e).is_best, c.best[e]) << e;
            EXPECT_EQ(trainer.history().at(e).bad_epochs, c.bad[e]) << e;
        }
        EXPECT_EQ(last.early_stopped, c.stopped);
        EXPECT_FALSE(trainer.has_best_model());  // still means: a snapshot exists
        // The best loss is tracked even without a snapshot.
        EXPECT_EQ(trainer.best_eval_loss(), script.losses[1]);
        // Nothing to restore without a snapshot: the parameters stay those of the last epoch.
        EXPECT_EQ(flat_parameters(script.model), script.states[c.epochs_run - 1]);
    }
}

// After load_checkpoint the restored best loss is what the next epochs must beat, with or
// without a snapshot; the first epoch after a resume used to count as best whatever its loss.
TEST(TrainerFit, EarlyStoppingAcrossAResume) {
    for (bool keep_best : {false, true}) {
        SCOPED_TRACE(keep_best ? "keep_best_model" : "no snapshot");
        // Each pass gets its own temporary directory, so the two checkpoints cannot collide.
        testsupport::TempDir dir;
        TrainerConfig config;
        config.batch_size = 5;
        config.epochs = 2;
        config.early_stopping = true;
        config.early_stopping_patience = 1;
        config.keep_best_model = keep_best;
        ScriptedFit script(config);
        {
            Trainer first(script.model, script.opt, config);
            script.run(first);
            ASSERT_EQ(first.best_eval_loss(), script.losses[1]);
            first.save_checkpoint(dir.file("run.ckpt"));
        }
        // Raising the target to 4 lets the resumed fit continue with epoch 3. The script then sets
        // states[2], which is worse than the restored best.
        config.epochs = 4;
        Trainer resumed(script.model, script.opt, config);
        resumed.load_checkpoint(dir.file("run.ckpt"));
        EXPECT_EQ(resumed.best_eval_loss(), script.losses[1]);
        const TrainingMetrics last = script.run(resumed);
        ASSERT_EQ(resumed.history().size(), 1u);  // epoch 3 is worse than epoch 2: stop
        EXPECT_FALSE(resumed.history().at(0).is_best);
        EXPECT_EQ(resumed.history().at(0).bad_epochs, 1u);
        EXPECT_TRUE(last.early_stopped);
        EXPECT_EQ(last.epoch, 3u);
        // In both passes the resumed run ends without a snapshot: epoch 3 is not best, so none is
        // taken.
        EXPECT_FALSE(resumed.has_best_model());
        EXPECT_EQ(resumed.best_eval_loss(), script.losses[1]);
    }
}

TEST(TrainerBestModel, SnapshotRestoreRoundTrip) {
    LanguageModel model = small_model();
    SGD opt(0.1f, 0.0f, 0.0f);
    Trainer trainer(model, opt, TrainerConfig());
    const std::vector<float> saved = flat_parameters(model);
    // The snapshot copies the current parameters; has_best_model reports it at once.
    trainer.snapshot_best_model();
    EXPECT_TRUE(trainer.has_best_model());
    std::vector<float> changed = saved;
    for (float& v : changed) v += 1.0f;
    set_flat_parameters(model, changed);
    trainer.restore_best_model();
    EXPECT_EQ(flat_parameters(model), saved);
    set_flat_parameters(model, changed);
    // Restoring leaves the snapshot in place, so it can be restored again.
    trainer.restore_best_model();  // the snapshot is kept
    EXPECT_EQ(flat_parameters(model), saved);
}

// ------------------------------------------------------------------ run options

namespace {

// Eleven sequences: with batches of 2 and windows of 2, six batches and three steps an
// epoch, the last window cut short.
CausalLMDataset eleven_sequences() {
    std::vector<std::vector<std::int64_t>> all;
    for (std::int64_t s = 0; s < 11; ++s) {
        std::vector<std::int64_t> sequence;
        for (std::int64_t k = 0; k < 3 + s % 4; ++k) sequence.push_back(1 + (s * 3 + 5 * k) % 6);
        all.push_back(sequence);
    }
    return dataset_of(all);
}

// Three epochs of three steps make nine steps in total, as the resume test asserts. Validation and
// checkpoints happen every 2 steps, plus a checkpoint at each epoch end.
TrainerConfig run_config() {
    TrainerConfig config;
    config.epochs = 3;
    config.batch_size = 2;
    config.gradient_accumulation_steps = 2;
    config.max_grad_norm = 0.5f;
    config.backward_mode = BackwardMode::Accumulated;
    config.schedule = LearningRateSchedule::WarmupCosine;
    config.peak_learning_rate = 0.05;
    config.min_learning_rate = 0.005;
    config.warmup_steps = 2;
    config.shuffle = true;
    config.shuffle_seed = 7;
    config.eval_every = 2;
    config.checkpoint_every = 2;
    config.checkpoint_each_epoch = true;
    return config;
}

}  // namespace

// Orders drawn by Python: random.Random(seed * 1000003 + epoch).shuffle(list(range(count))).
TEST(TrainerRunOptions, EpochOrderIsPythonsShuffle) {
    struct Case {
        std::uint64_t seed;
        std::size_t count, epoch;
        std::vector<std::size_t> order;
    };
    const std::vector<Case> cases = {
        {0, 10, 1, {6, 8, 9, 7, 5, 3, 0, 4, 1, 2}},
        {3, 7, 2, {2, 6, 3, 5, 1, 0, 4}},
        {4294967295u, 12, 5, {4, 8, 1, 0, 3, 9, 5, 6, 7, 10, 2, 11}},  // a seed of two 32-bit words
        {12345, 1, 1, {0}},
        {1, 0, 1, {}},
    };
    // The cases include a count of 1 (only index 0) and a count of 0 (an empty order).
    for (const Case& c : cases) EXPECT_EQ(epoch_order(c.count, c.seed, c.epoch), c.order) << c.seed;
}

// Warmup rises linearly to the peak; for example, peak 0.01 with 4 warmup steps gives 0.01 × 1/4
// at step 0. The cosine then runs from step 4 to step 24. At step 14, halfway, it gives (0.01 +
// 0.001)/2 = 0.0055, and from step 24 on it holds the floor. When warmup is longer than the run,
// step 20 still gets 0.01 × 21/30.
TEST(TrainerRunOptions, ScheduleHandValues) {
    const auto cosine = LearningRateSchedule::WarmupCosine;
    struct Case {
        LearningRateSchedule schedule;
        std::size_t warmup, step, total;
        double expected;
    };
    const std::vector<Case> cases = {
        {cosine, 4, 0, 24, 0.0025},  // warmup: a quarter of the peak
        {cosine, 4, 3, 24, 0.01},    // the peak at the end of warmup
        {cosine, 4, 4, 24, 0.01},    // where the cosine starts
        {cosine, 4, 14, 24, 0.0055},  // halfway down: the mean of peak and floor
        {cosine, 4, 24, 24, 0.001},   // the floor at the planned end and after it
        {cosine, 4, 40, 24, 0.001},
        {cosine, 30, 20, 24, 0.01 * 21 / 30},  // warmup longer than the run
        {LearningRateSchedule::Constant, 4, 0, 24, 0.01},
    };
    // The tolerance of 1e-15 demands the values up to double rounding, not just approximately.
    for (const Case& c : cases) {
        EXPECT_NEAR(scheduled_learning_rate(c.schedule, 0.01, 0.001, c.warmup, c.step, c.total), c.expected, 1e-15)
            << c.step;
    }
}

TEST(TrainerRunOptions, InvalidSettingsAreRefused) {
    LanguageModel model = small_model();
    Adam adam(0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
    TrainerConfig bad_peak = run_config();
    // A zero peak is refused only because run_config turns a schedule on.
    bad_peak.peak_learning_rate = 0.0;
    expect_throw<std::invalid_argument>([&] { Trainer t(model, adam, bad_peak); },
                                        "Trainer: the schedule needs 0 < peak_learning_rate and 0 <= "
                                        "min_learning_rate <= peak_learning_rate");
    TrainerConfig bad_floor = run_config();
    bad_floor.min_learning_rate = 0.1;
    // A floor above the peak is refused with the same check.
    EXPECT_THROW(Trainer(model, adam, bad_floor), std::invalid_argument);
    TrainerConfig bad_limit;
    bad_limit.time_limit_seconds = -1.0;
    expect_throw<std::invalid_argument>([&] { Trainer t(model, adam, bad_limit); },
                                        "Trainer: time_limit_seconds must be finite and >= 0");
}

// A shuffled epoch is the plain epoch over the sequences in the epoch's order, and the
// schedule sets each step's rate before it is taken: replayed window by window by hand.
TEST(TrainerRunOptions, ShuffleAndScheduleEqualAHandReplay) {
    const CausalLMDataset data = eleven_sequences();
    LanguageModel model = small_model();
    const std::vector<float> initial = flat_parameters(model);
    Adam adam(0.05f, 0.9f, 0.999f, 1e-8f, 0.0f);
    TrainerConfig config = run_config();
    config.epochs = 2;
    // Turning off evaluation and checkpoints leaves only shuffling and the schedule to replay.
    config.eval_every = config.checkpoint_every = 0;
    config.checkpoint_each_epoch = false;
    Trainer trainer(model, adam, config);
    trainer.fit(data);

    LanguageModel by_hand = small_model();
    set_flat_parameters(by_hand, initial);
    Adam adam_by_hand(0.05f, 0.9f, 0.999f, 1e-8f, 0.0f);
    TrainerConfig plain;
    plain.batch_size = 2;
    plain.gradient_accumulation_steps = 2;
    plain.max_grad_norm = 0.5f;
    plain.backward_mode = BackwardMode::Accumulated;
    // The replay Trainer has no schedule, so the rate is set by hand before each window.
    Trainer replay(by_hand, adam_by_hand, plain);
    std::size_t step = 0;
    for (std::size_t epoch = 1; epoch <= 2; ++epoch) {
        const std::vector<std::size_t> order = epoch_order(11, 7, epoch);
        // Four sequences make two batches of 2 and exactly one step per window. With 11 sequences
        // the windows hold 4, 4 and 3, so each epoch has three steps.
        for (std::size_t start = 0; start < order.size(); start += 4, ++step) {
            CausalLMDataset window(0, -100);
            for (std::size_t i = start; i < std::min(start + 4, order.size()); ++i) {
                // A one-sequence batch gives the input tokens plus shifted targets; appending the
                // last target rebuilds the original sequence.
                const CausalLMBatch one = data.batch(order[i], 1, false);
                std::vector<std::int64_t> s(one.input.data_as<std::int64_t>(),
                                            one.input.data_as<std::int64_t>() + one.sequence_length);
                s.push_back(one.targets.data_as<std::int64_t>()[one.sequence_length - 1]);
                window.add_sequence(s);
            }
            adam_by_hand.set_learning_rate(
                static_cast<float>(scheduled_learning_rate(LearningRateSchedule::WarmupCosine, 0.05, 0.005, 2, step, 6)));
            replay.train_epoch(window);
        }
    }
    EXPECT_EQ(step, 6u);
    EXPECT_EQ(flat_parameters(model), flat_parameters(by_hand));
    EXPECT_EQ(trainer.global_step(), 6u);
    // The final learning rate must also match, which shows the schedule ran to the same step.
    EXPECT_EQ(adam.learning_rate(), adam_by_hand.learning_rate());
}

// Stopped at any step (inside an epoch or at its end) and resumed from the checkpoint in
// new objects, a run ends with the bits, counters and records of one that never stopped.
TEST(TrainerRunOptions, StopAnywhereAndResumeGivesTheUninterruptedRun) {
    const CausalLMDataset data = eleven_sequences();
    const CausalLMDataset validation = five_sequences();
    LanguageModel reference_model = small_model();
    const std::vector<float> initial = flat_parameters(reference_model);
    Adam reference_adam(0.05f, 0.9f, 0.999f, 1e-8f, 0.0f);
    Trainer reference(reference_model, reference_adam, run_config());
    Recorder reference_events;
    reference.add_callback(reference_events);
    const TrainingMetrics expected = reference.fit(data, validation);
    ASSERT_EQ(reference.global_step(), 9u);
    EXPECT_EQ(reference.stop_reason(), StopReason::Finished);

    // The stops fall inside epochs and at an epoch's last step (3). Each epoch has three steps of
    // two batches each, so stopping at step 5 leaves one finished epoch and a position of 4
    // batches into epoch 2.
    for (std::size_t stop_at : {1u, 2u, 3u, 5u, 8u}) {
        SCOPED_TRACE("stopped at step " + std::to_string(stop_at));
        testsupport::TempDir dir;
        TrainerConfig config = run_config();
        // Stopping writes a checkpoint to this path, and the resumed Trainer reads it back from
        // there.
        config.checkpoint_path = dir.file("run.kvrcp");
        LanguageModel model = small_model();
        set_flat_parameters(model, initial);
        Adam adam(0.05f, 0.9f, 0.999f, 1e-8f, 0.0f);
        Trainer first(model, adam, config);
        Hook stop;
        stop.batch_end = [&](const TrainingMetrics& m) {
            if (m.global_step == stop_at) first.request_stop();
        };
        first.add_callback(stop);
        first.fit(data, validation);
        ASSERT_EQ(first.stop_reason(), StopReason::StopRequested);
        // A stop at an epoch's last step is taken after the epoch (and its validation).
        EXPECT_EQ(first.global_step(), stop_at);
        EXPECT_EQ(first.current_epoch(), stop_at / 3);  // finished epochs only
        EXPECT_EQ(first.run_state().epoch_position, (stop_at % 3) * 2);

        // The resumed model is built with other arguments than the reference, so the final match
        // rests on what the checkpoint restores.
        LanguageModel resumed_model = small_model(1, true);
        Adam resumed_adam(0.05f, 0.9f, 0.999f, 1e-8f, 0.0f);
        Trainer resumed(resumed_model, resumed_adam, config);
        resumed.load_checkpoint(config.checkpoint_path);
        EXPECT_EQ(resumed.current_epoch(), stop_at / 3);
        EXPECT_EQ(resumed.run_state().present, true);
        const TrainingMetrics last = resumed.fit(data, validation);
        EXPECT_EQ(resumed.stop_reason(), StopReason::Finished);
        EXPECT_EQ(flat_parameters(resumed_model), flat_parameters(reference_model));
        EXPECT_EQ(resumed.global_step(), 9u);
        EXPECT_EQ(resumed.current_epoch(), 3u);
        EXPECT_EQ(resumed.best_eval_loss(), reference.best_eval_loss());
        EXPECT_EQ(last.loss, expected.loss);
        EXPECT_EQ(last.eval_loss, expected.eval_loss);
        EXPECT_EQ(last.tokens, expected.tokens);
        EXPECT_EQ(last.batches, expected.batches);
        EXPECT_EQ(last.optimizer_steps, expected.optimizer_steps);
        EXPECT_EQ(last.is_best, expected.is_best);
        // The matching learning rate shows the schedule resumed at the right step.
        EXPECT_EQ(resumed_adam.learning_rate(), reference_adam.learning_rate());
    }
}

TEST(TrainerRunOptions, TimeLimitStopsAfterTheStepInFlightWithACheckpoint) {
    testsupport::TempDir dir;
    const CausalLMDataset data = eleven_sequences();
    LanguageModel model = small_model();
    Adam adam(0.05f, 0.9f, 0.999f, 1e-8f, 0.0f);
    TrainerConfig config = run_config();
    config.checkpoint_every = 0;
    config.checkpoint_path = dir.file("limit.kvrcp");
    // The limit has passed by the end of the first step, so the trainer finishes that step, saves
    // and stops.
    config.time_limit_seconds = 1e-9;
    Trainer trainer(model, adam, config);
    Recorder events;
    trainer.add_callback(events);
    trainer.fit(data);
    EXPECT_EQ(trainer.stop_reason(), StopReason::TimeLimit);
    EXPECT_EQ(trainer.global_step(), 1u);
    EXPECT_EQ(trainer.history().size(), 0u);
    // One step consumed two batches, so the saved position is 2 batches into epoch 1.
    EXPECT_EQ(trainer.run_state().epoch_position, 2u);
    // There is no epoch_end: the epoch is left unfinished and goes into no history.
    std::vector<std::string> expected_log = {"train_begin", "epoch_begin 1", "batch_end 1", "train_end"};
    EXPECT_EQ(events.log, expected_log);
    LanguageModel other = small_model();
    Adam other_adam(0.05f, 0.9f, 0.999f, 1e-8f, 0.0f);
    Trainer resumed(other, other_adam, config);
    // Although checkpoint_every is 0, the time-limit stop still wrote the checkpoint, and loading
    // it restores both parameters and position.
    resumed.load_checkpoint(config.checkpoint_path);
    EXPECT_EQ(flat_parameters(other), flat_parameters(model));
    EXPECT_EQ(resumed.run_state().epoch_position, 2u);
}

// The run state is an extension after the counters: a plain Trainer writes exactly the
// plain file, readers that ask for no run state read an extended file as before, and a
// file without the extension loads with no run state.
TEST(TrainerRunOptions, RunStateIsAnOptInCheckpointExtension) {
    testsupport::TempDir dir;
    LanguageModel model = small_model();
    Adam adam(0.05f, 0.9f, 0.999f, 1e-8f, 0.0f);
    Trainer plain(model, adam, TrainerConfig());
    // One default epoch gives a non-zero step count, so the counters written to the checkpoint are
    // not all defaults.
    plain.train_epoch(five_sequences());
    plain.save_checkpoint(dir.file("plain.kvrcp"));
    CheckpointMetadata counters;
    counters.global_step = plain.global_step();
    counters.best_eval_loss = std::numeric_limits<float>::infinity();
    // The engine, given the same counters, must write a file identical byte for byte to the plain
    // Trainer's.
    CheckpointEngine::save(dir.file("engine.kvrcp"), model, adam, counters);
    EXPECT_TRUE(testsupport::read_file(dir.file("plain.kvrcp")) == testsupport::read_file(dir.file("engine.kvrcp")));

    Trainer with_run(model, adam, run_config());
    with_run.save_checkpoint(dir.file("run.kvrcp"));
    const std::string plain_bytes = testsupport::read_file(dir.file("plain.kvrcp"));
    const std::string run_bytes = testsupport::read_file(dir.file("run.kvrcp"));
    ASSERT_GT(run_bytes.size(), plain_bytes.size());
    // The same model and optimiser; only the counters (29 bytes) differ: no steps here.
    const std::size_t counters_at = plain_bytes.size() - 29;
    EXPECT_TRUE(run_bytes.substr(0, counters_at) == plain_bytes.substr(0, counters_at));
    // The run-state extension starts right where a plain file would end, with this tag.
    EXPECT_EQ(run_bytes.substr(plain_bytes.size(), 8), "KVRRUN01");

    RunState run;
    // Loading without a RunState pointer must accept the extended file.
    CheckpointEngine::load(dir.file("run.kvrcp"), model, adam);  // an older reader's view
    CheckpointEngine::load(dir.file("run.kvrcp"), model, adam, &run);
    EXPECT_TRUE(run.present);
    EXPECT_TRUE(run.shuffle);
    EXPECT_EQ(run.shuffle_seed, 7u);
    EXPECT_EQ(run.peak_learning_rate, 0.05);
    // Loading a plain file marks the run state as absent rather than leaving the earlier values in
    // place.
    CheckpointEngine::load(dir.file("plain.kvrcp"), model, adam, &run);
    EXPECT_FALSE(run.present);
    with_run.load_checkpoint(dir.file("plain.kvrcp"));
    EXPECT_FALSE(with_run.run_state().present);
}

// Note [sampled validation]: the validations inside an epoch read the seeded sample, those
// at the epoch ends the whole set (or the sample when asked); losses of the sample never
// compete with those of the whole set, and training itself is the same bits.
TEST(TrainerRunOptions, SampledValidationReadsItsSampleAndComparesLikeWithLike) {
    const CausalLMDataset data = eleven_sequences();
    const CausalLMDataset validation = eleven_sequences();
    // The sample is the first four indices of the order for epoch 0 with seed 7, sorted back into
    // dataset order.
    std::vector<std::size_t> picked = epoch_order(11, 7, 0);
    picked.resize(4);  // two batches of two
    std::sort(picked.begin(), picked.end());
    EXPECT_EQ(evaluation_sample(11, 4, 7), picked);
    // Asking for more than the set holds returns the whole set.
    EXPECT_EQ(evaluation_sample(3, 10, 7).size(), 3u);
    const CausalLMDataset sample = validation.reordered(picked);

    LanguageModel plain_model = small_model();
    const std::vector<float> initial = flat_parameters(plain_model);
    Adam plain_adam(0.05f, 0.9f, 0.999f, 1e-8f, 0.0f);
    Trainer plain(plain_model, plain_adam, run_config());
    plain.fit(data, validation);

    for (bool sample_at_end : {false, true}) {
        SCOPED_TRACE(sample_at_end ? "sample at the epoch ends" : "whole set at the epoch ends");
        LanguageModel model = small_model();
        set_flat_parameters(model, initial);
        Adam adam(0.05f, 0.9f, 0.999f, 1e-8f, 0.0f);
        TrainerConfig config = run_config();
        config.eval_batches = 2;
        config.eval_sample_at_epoch_end = sample_at_end;
        Trainer trainer(model, adam, config);
        Adam unused(0.05f, 0.9f, 0.999f, 1e-8f, 0.0f);
        TrainerConfig reader_config;
        reader_config.batch_size = 2;
        // Batch size 2 matches the trainer's config, so the reader's losses match bit for bit.
        Trainer reader(model, unused, reader_config);  // evaluates the same model by hand

        struct Seen : TrainerCallback {
            std::function<void(const TrainingMetrics&)> evaluation, epoch_end;
            void on_evaluation(const TrainingMetrics& m) override { evaluation(m); }
            void on_epoch_end(const TrainingMetrics& m) override { epoch_end(m); }
        } seen;
        std::size_t step_validations = 0, step_bests = 0;
        float best_before = 0.0f;
        seen.evaluation = [&](const TrainingMetrics& m) {
            ++step_validations;
            EXPECT_EQ(m.eval_batches, 2u);
            // A validation inside an epoch reports the sample's loss in m.loss.
            EXPECT_EQ(m.loss, reader.evaluate(sample).loss);
            if (m.is_best) ++step_bests;
            if (!sample_at_end) {
                EXPECT_FALSE(m.is_best);
                // When the epoch ends use the whole set, sample losses never set the best, so the
                // best loss stays what it was at the last epoch end.
                EXPECT_EQ(trainer.best_eval_loss(), best_before);  // untouched by the sample
            }
        };
        seen.epoch_end = [&](const TrainingMetrics& m) {
            // The whole set of 11 sequences in batches of 2 is 6 batches; the sample is 2.
            EXPECT_EQ(m.eval_batches, sample_at_end ? 2u : 6u);
            EXPECT_EQ(m.eval_loss, reader.evaluate(sample_at_end ? sample : validation).loss);
            best_before = trainer.best_eval_loss();
        };
        best_before = trainer.best_eval_loss();
        trainer.add_callback(seen);
        trainer.fit(data, validation);
        // eval_every 2 hits steps 2, 4, 6 and 8. Step 6 ends epoch 2, so that validation counts as
        // the epoch's, not a separate one.
        EXPECT_EQ(step_validations, 3u);  // steps 2, 4 and 8 (6 ends an epoch)
        if (sample_at_end) {
            // When the epoch ends also use the sample, losses inside epochs compete with them, so
            // at least one should be best.
            EXPECT_GT(step_bests, 0u);
        }
        // Sampled validation must not change training: the parameters match the plain run exactly.
        EXPECT_EQ(flat_parameters(model), flat_parameters(plain_model));
    }
}
