// Fuzz target: the weights file loader, into a small fixed model.
#include <exception>

#include "nn/weights_file.h"
#include "tests/fuzz/fuzz_model.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
kavri::LanguageModel& model() {
    static kavri::LanguageModel instance = kavri_fuzz::fuzz_model();
    return instance;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kavri_fuzz::write_file("input.weights", data, size);
    try {
        kavri::load_weights("input.weights", model());
    } catch (const std::exception&) {
        // A clean error is the expected outcome for a bad file.
    }
    return 0;
}
