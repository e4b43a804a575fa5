#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavri {

class LanguageModel;
class Optimizer;

// The trainer's counters as stored in a checkpoint.
struct CheckpointMetadata {
    std::size_t epoch = 0;
    std::size_t global_step = 0;
    float best_eval_loss = 0.0f;
    std::size_t bad_epochs = 0;
    bool has_best_model = false;
};

// Where a run stands between two optimiser steps, beyond the counters above: the epoch
// under way and the settings that decide the order of its batches and the learning rate
// of its steps. Stored as an extension after the counters (Note [run state]).
struct RunState {
    bool present = false;               // the checkpoint carried (or will carry) it
    std::size_t epoch_position = 0;     // batches of the epoch under way already trained; 0 at a boundary
    double epoch_loss_sum = 0.0;        // their token-weighted loss sum, tokens, batches and steps
    std::size_t epoch_tokens = 0;
    std::size_t epoch_batches = 0;
    std::size_t epoch_optimizer_steps = 0;
    double epoch_seconds = 0.0;
    bool epoch_gradient_clipped = false;
    bool shuffle = false;
    std::uint64_t shuffle_seed = 0;
    std::uint8_t schedule = 0;
    double peak_learning_rate = 0.0;
    double min_learning_rate = 0.0;
    std::size_t warmup_steps = 0;
    std::size_t total_steps = 0;
};

// Writes and reads the checkpoint file "KVRCP230": architecture, every model parameter
// in the model's canonical order, the optimiser's type name and state stream, and the
// trainer's counters.
class CheckpointEngine {
public:
    // Replaces the file at `path` only once it has been written completely.
    // With a run state, it follows the counters (older readers ignore those bytes).
    static void save(const std::string& path, const LanguageModel& model, const Optimizer& optimizer,
                     const CheckpointMetadata& metadata, const RunState* run = nullptr);
    // Overwrites the model's parameters and the optimiser's state in place (not
    // transactional) and returns the stored counters.
    // `run`, when given, receives the stored run state (present false for a file without).
    static CheckpointMetadata load(const std::string& path, LanguageModel& model, Optimizer& optimizer,
                                   RunState* run = nullptr);
};

}  // namespace kavri
