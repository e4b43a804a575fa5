// Fuzz target: the vocabulary file loader.
#include <exception>

#include "tests/fuzz/fuzz_support.h"
#include "text/vocabulary.h"

namespace {
volatile std::size_t sink = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kavri_fuzz::write_file("input.vocab", data, size);
    try {
        const kavri::Vocabulary vocabulary = kavri::Vocabulary::load("input.vocab");
        // Walk what a loaded vocabulary offers, so a broken index shows up here.
        std::size_t sum = vocabulary.pad_id() + vocabulary.unk_id() + vocabulary.bos_id() + vocabulary.eos_id();
        for (std::size_t id = 0; id < vocabulary.size(); ++id) sum += vocabulary.token_to_id(vocabulary.id_to_token(id));
        sink = sum;
    } catch (const std::exception&) {
    }
    return 0;
}
