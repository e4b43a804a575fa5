// Fuzz target: the weights file loader, into a small fixed model.
#include <exception>

#include "nn/language_model.h"
#include "nn/weights_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
kavri::LanguageModel& model() {
    static kavri::LanguageModel instance(11, 6, 4, 2, 8, 1, true);
    return instance;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavri_fuzz::enter_private_directory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kavri_fuzz::write_file("input.weights", data, size);
    try {
        kavri::load_weights("input.weights", model());
    } catch (const std::exception&) {
        // A clean error is the expected outcome for a bad file.
    }
    return 0;
}
