// Fuzz target: the checkpoint loader, into a small fixed model with each optimiser.
#include <exception>

#include "optim/adam.h"
#include "optim/sgd.h"
#include "tests/fuzz/fuzz_model.h"
#include "tests/fuzz/fuzz_support.h"
#include "train/checkpoint.h"

namespace {
struct Fixture {
    kavri::LanguageModel sgd_model = kavri_fuzz::fuzz_model();
    kavri::LanguageModel adam_model = kavri_fuzz::fuzz_model();
    kavri::SGD sgd{0.1f, 0.9f, 0.0f};
    kavri::Adam adam{0.001f, 0.9f, 0.999f, 1e-8f, 0.0f};
    Fixture() {
        sgd.add_parameters(sgd_model.parameters());
        adam.add_parameters(adam_model.parameters());
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kavri_fuzz::write_file("input.ckpt", data, size);
    Fixture& f = fixture();
    // Both optimisers see every input: the stored type name decides which one gets past
    // the name check into its state stream.
    try {
        kavri::CheckpointEngine::load("input.ckpt", f.sgd_model, f.sgd);
    } catch (const std::exception&) {
    }
    try {
        kavri::CheckpointEngine::load("input.ckpt", f.adam_model, f.adam);
    } catch (const std::exception&) {
    }
    return 0;
}
