// Writes the seed corpus of the loader fuzz targets: small valid files of each kind,
// made by the engine's own savers, into <dir>/{weights,checkpoint,vocabulary,tokenizer,
// token_cache}.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "nn/language_model.h"
#include "nn/weights_file.h"
#include "tests/fuzz/fuzz_model.h"
#include "optim/adam.h"
#include "optim/sgd.h"
#include "text/bpe_tokenizer.h"
#include "train/checkpoint.h"
#include "train/token_cache.h"

namespace {

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, because the
// stream yields nothing.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates any existing file, then writes the bytes as given.
void spill(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

template <typename T>
void put(std::string& s, T value) {
    // Appends the value's raw in-memory bytes, so the layout follows the host's byte order and the
    // type's exact size.
    s.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// An optimiser state stream with a state entry for every other parameter, so the seeds
// reach the vector-reading paths of load_state.
std::string state_stream(const std::vector<float>& settings, bool adam, const std::vector<kavri::Tensor*>& params) {
    std::string s;
    for (float v : settings) put(s, v);
    // Only the Adam stream carries a step count (3) after its settings.
    if (adam) put<std::uint64_t>(s, 3);
    put<std::uint64_t>(s, params.size());
    for (std::size_t p = 0; p < params.size(); ++p) {
        // Even-indexed parameters get state and odd ones get a zero flag, so the seeds contain
        // both present and absent entries.
        const bool present = p % 2 == 0;
        put<std::uint8_t>(s, present ? 1 : 0);
        if (!present) continue;
        // Adam writes two vectors per parameter and SGD writes one. Each vector is its length
        // followed by that many floats cycling through 0, 0.01, ... 0.06.
        for (int vectors = adam ? 2 : 1; vectors > 0; --vectors) {
            put<std::uint64_t>(s, params[p]->numel());
            for (std::size_t i = 0; i < params[p]->numel(); ++i) put<float>(s, 0.01f * static_cast<float>(i % 7));
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // The empty suffix comes first so that the root exists before its subdirectories. Failures
    // such as an existing directory are ignored.
    for (const char* kind : {"", "/weights", "/checkpoint", "/vocabulary", "/tokenizer", "/token_cache"}) {
        ::mkdir((dir + kind).c_str(), 0777);
    }

    kavri::LanguageModel model = kavri_fuzz::fuzz_model();
    kavri::save_weights(dir + "/weights/seed-1", model);

    kavri::CheckpointMetadata metadata;
    metadata.epoch = 3;
    metadata.global_step = 12;
    metadata.best_eval_loss = 2.5f;
    metadata.bad_epochs = 1;
    metadata.has_best_model = true;
    {
        kavri::SGD sgd(0.1f, 0.9f, 0.0f);
        sgd.add_parameters(model.parameters());
        // Each optimiser is saved twice: once without state, and once more after load_state has
        // installed the crafted stream, so the second checkpoint carries state vectors.
        kavri::CheckpointEngine::save(dir + "/checkpoint/sgd-plain", model, sgd, metadata);
        std::istringstream stream(state_stream({0.1f, 0.9f, 0.01f}, false, model.parameters()), std::ios::binary);
        sgd.load_state(stream);
        kavri::CheckpointEngine::save(dir + "/checkpoint/sgd-momentum", model, sgd, metadata);
    }
    {
        kavri::Adam adam(0.001f, 0.9f, 0.999f, 1e-8f, 0.0f);
        adam.add_parameters(model.parameters());
        kavri::CheckpointEngine::save(dir + "/checkpoint/adam-plain", model, adam, metadata);
        std::istringstream stream(state_stream({0.001f, 0.9f, 0.999f, 1e-8f, 0.0f}, true, model.parameters()),
                                  std::ios::binary);
        adam.load_state(stream);
        kavri::CheckpointEngine::save(dir + "/checkpoint/adam-moments", model, adam, metadata);
    }

    kavri::Vocabulary plain;
    plain.save(dir + "/vocabulary/default");
    kavri::Vocabulary odd;
    for (const char* token : {"a", "ab", " b", "line\nfeed", "\xc3\xa9", "\xff\xfe", "x y"}) odd.add_token(token);
    odd.set_special_tokens("<PAD>", "ab", "<BOS>", "missing");
    odd.save(dir + "/vocabulary/odd");

    // Tokenizer seeds: the tokenizer file, the separator line, then its vocabulary file.
    char here[4096];
    // The tokenizer saves under relative names, so the working directory is moved into the
    // tokenizer folder and moved back at 238. If either step fails, the program exits with status
    // 1.
    if (::getcwd(here, sizeof(here)) == nullptr || ::chdir((dir + "/tokenizer").c_str()) != 0) return 1;
    kavri::BPETokenizer::Config config;
    config.vocab_size = 40;
    config.min_frequency = 1;
    config.add_bos = true;
    kavri::BPETokenizer tokenizer(config);
    tokenizer.train(std::vector<std::string>{"the cat sat on the mat", "a\nb c\xc3\xa9\xc3\xa9 aa aa"});
    tokenizer.save("fuzz");
    // The seed joins the two files with the same separator line that the tokenizer fuzz target
    // splits its input on.
    spill("seed-1", slurp("fuzz") + "\n%%VOCABULARY%%\n" + slurp("fuzz.vocab"));
    std::remove("fuzz");
    std::remove("fuzz.vocab");
    if (::chdir(here) != 0) return 1;

    // Token cache seeds: one the engine encodes (16-bit ids), and one of 32-bit ids written
    // by hand with a valid checksum (no small tokenizer needs them).
    spill(dir + "/token_cache/text", "the cat sat on the mat\na\nb c\xc3\xa9 aa aa\n");
    // The cache is built from a temporary text file, which is deleted once the cache exists.
    kavri::build_token_cache(tokenizer, {dir + "/token_cache/text"}, dir + "/token_cache/seed-16");
    std::remove((dir + "/token_cache/text").c_str());
    const std::string narrow = slurp(dir + "/token_cache/seed-16");
    // The 32-bit seed keeps the engine-written header and overwrites the bytes at offsets 12, 16,
    // 24 and 96 with width 4, count 5, vocabulary size 70001 and the checksum of the five ids.
    // 70001 is one more than the largest id written.
    std::string wide = narrow.substr(0, kavri::kTokenCacheHeaderBytes);
    std::string ids;
    for (std::uint32_t id : {70000u, 3u, 69999u, 0u, 12u}) put(ids, id);
    const std::uint32_t width = 4;
    const std::uint64_t count = 5, vocab = 70001, sum = kavri::token_cache_checksum(ids.data(), ids.size());
    wide.replace(12, 4, reinterpret_cast<const char*>(&width), 4);
    wide.replace(16, 8, reinterpret_cast<const char*>(&count), 8);
    wide.replace(24, 8, reinterpret_cast<const char*>(&vocab), 8);
    wide.replace(96, 8, reinterpret_cast<const char*>(&sum), 8);
    spill(dir + "/token_cache/seed-32", wide + ids);
    return 0;
}
