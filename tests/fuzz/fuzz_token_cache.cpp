// Fuzz target: the token cache loader, trusting nothing (with verification) and then
// mapping without it, the way a dataset reads a cache it opened earlier.
#include <exception>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "train/token_cache.h"

namespace {
volatile std::uint64_t sink = 0;

// Reads every id both ways a dataset does, so an index or size that the header check let
// through shows up here.
void walk(const kavri::TokenCache& cache) {
    std::uint64_t sum = cache.vocab_size() + cache.id_width();
    std::vector<std::int64_t> ids(cache.size());
    cache.copy(0, cache.size(), ids.data());
    for (std::size_t i = 0; i < cache.size(); ++i) sum += cache.at(i) ^ static_cast<std::uint64_t>(ids[i]);
    for (unsigned char byte : cache.text_fingerprint()) sum += byte;
    sink = sum;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kavri_fuzz::write_file("input.kvrt", data, size);
    for (bool verify : {true, false}) {
        try {
            walk(*kavri::TokenCache::open("input.kvrt", verify));
        } catch (const std::exception&) {
        }
    }
    return 0;
}
