// Fuzz target: the weights file loader, into a small fixed model.
#include <exception>

#include "nn/language_model.h"
#include "python/weights_file.h"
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
    kavri::LanguageModel& m = model();
    zazeduru_python::WeightsArchitecture arch;
    arch.vocab_size = m.vocab_size();
    arch.max_seq_len = m.max_seq_len();
    arch.embed_dim = m.embed_dim();
    arch.num_heads = m.num_heads();
    arch.hidden_dim = m.hidden_dim();
    arch.num_layers = m.num_layers();
    arch.has_bias = m.has_bias();
    try {
        zazeduru_python::load_weights_file("input.weights", arch, m.parameters());
    } catch (const std::exception&) {
        // A clean error is the expected outcome for a bad file.
    }
    return 0;
}
