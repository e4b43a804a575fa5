#pragma once

#include <cstddef>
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

// Writes and reads the checkpoint file "KVRCP230": architecture, every model parameter
// in the model's canonical order, the optimiser's type name and state stream, and the
// trainer's counters.
class CheckpointEngine {
public:
    // Replaces the file at `path` only once it has been written completely.
    static void save(const std::string& path, const LanguageModel& model, const Optimizer& optimizer,
                     const CheckpointMetadata& metadata);
    // Overwrites the model's parameters and the optimiser's state in place (not
    // transactional) and returns the stored counters.
    static CheckpointMetadata load(const std::string& path, LanguageModel& model, Optimizer& optimizer);
};

}  // namespace kavri
