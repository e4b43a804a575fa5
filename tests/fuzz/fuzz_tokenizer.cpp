// Fuzz target: the tokenizer file loader with its companion vocabulary file.
// The input holds the tokenizer file, optionally followed by the separator line below
// and the contents of the vocabulary file "fuzz.vocab" (which a tokenizer file may name).
#include <algorithm>
#include <cstring>
#include <exception>

#include "tests/fuzz/fuzz_support.h"
#include "text/bpe_tokenizer.h"

namespace {
const char kSeparator[] = "\n%%VOCABULARY%%\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t separator_size = sizeof(kSeparator) - 1;
    const std::uint8_t* end = data + size;
    const std::uint8_t* split =
        std::search(data, end, kSeparator, kSeparator + separator_size,
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    const std::size_t head = static_cast<std::size_t>(split - data);
    kavri_fuzz::write_file("input.tok", data, head);
    if (split != end) {
        kavri_fuzz::write_file("fuzz.vocab", split + separator_size, size - head - separator_size);
    } else {
        kavri_fuzz::write_file("fuzz.vocab", data, 0);
    }
    try {
        const kavri::BPETokenizer tokenizer = kavri::BPETokenizer::load("input.tok");
        // A loaded tokenizer must encode and decode without crashing, whatever its rules.
        const std::vector<std::size_t> ids = tokenizer.encode("abc ab\xc3\xa9", true, true);
        (void)tokenizer.decode(ids);
    } catch (const std::exception&) {
    }
    return 0;
}
