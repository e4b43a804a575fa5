// Opening a run directory from C++: a hand-made directory in the layout the command line's
// `train` writes (config.json, state.json, model.kvrw, tokenizer.bpe with a relative
// vocabulary path), then one damaged file at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/language_model.h"
#include "nn/weights_file.h"
#include "test_support.h"
#include "text/bpe_tokenizer.h"
#include "text/sha256.h"
#include "train/run_directory.h"

using kavri::BPETokenizer;
using kavri::LanguageModel;
using kavri::Tensor;

namespace {

using namespace testsupport;

// The training corpus for the tokenizer; it is encoded again later to compare the opened
// tokenizer.
const std::vector<std::string> kDocuments = {"the cat sat on the mat", "the dog sat on the log",
                                             "a cat and a dog"};

// The hex SHA-256 of a whole byte string, in the form state.json records it.
std::string sha256_hex(const std::string& bytes) {
    kavri::Sha256 hash;
    hash.update(bytes);
    return kavri::Sha256::hex(hash.finish());
}

// Its sizes match the model the fixture saves. use_bias is spliced in as raw JSON text so a case
// can give a non-boolean, and the extra settings, tokenizer and data fields must be accepted.
std::string config_json(std::size_t vocab, const std::string& use_bias = "true") {
    return "{\n  \"format\": \"zazeduru-run\",\n  \"format_version\": 1,\n  \"zazeduru_version\": \"2.4.0\",\n"
           "  \"model\": {\"vocab_size\": " + std::to_string(vocab) +
           ", \"max_seq_len\": 8, \"embed_dim\": 8, \"num_heads\": 2, \"hidden_dim\": 16, \"num_layers\": 1, "
           "\"use_bias\": " + use_bias + "},\n  \"settings\": {\"seed\": 0, \"lr_min\": null},\n"
           "  \"tokenizer\": \"tokenizer.bpe\",\n  \"data\": {\"files\": [], \"sha256\": \"\\u00e9\"}\n}\n";
}

// Records the byte count and hash of the given weights under files["model.kvrw"].
std::string state_json(const std::string& weights) {
    // Non-finite numbers as Python's json module writes them; nothing here reads them.
    return "{\"epoch\": 1, \"best_val_loss\": NaN, \"epoch_loss_sum\": Infinity, \"low\": [-Infinity, -0.5e-3],"
           " \"files\": {\"model.kvrw\": {\"bytes\": " + std::to_string(weights.size()) +
           ", \"sha256\": \"" + sha256_hex(weights) + "\"}}, \"pending\": {}}";
}

// A run directory as `train` leaves it; the tokenizer records its vocabulary by the
// relative name it was saved under inside the directory.
struct RunFixture {
    // A temporary directory that holds all four files of the run.
    TempDir dir;
    BPETokenizer tokenizer;
    std::size_t vocab = 0;
    // A copy of each parameter's values, in parameters() order, for comparison after opening.
    std::vector<std::vector<float>> values;

    RunFixture() {
        // min_frequency 1 lets merges form from the three short documents.
        BPETokenizer::Config config;
        config.vocab_size = 40;
        config.min_frequency = 1;
        tokenizer = BPETokenizer(config);
        tokenizer.train(kDocuments);
        tokenizer.save(dir.file("tokenizer.bpe"));
        std::string file = read_file(dir.file("tokenizer.bpe"));
        // line_end is the end of the second line. The first two lines are replaced by the header
        // and a VOCAB_FILE line giving the relative name, whose 19 matches the length of
        // tokenizer.bpe.vocab.
        const std::size_t line_end = file.find('\n', file.find('\n') + 1);
        file = "KAVRI_BPE_V1\nVOCAB_FILE 19 tokenizer.bpe.vocab" + file.substr(line_end);
        write_file(dir.file("tokenizer.bpe"), file);
        // The model's vocabulary size is taken from the trained tokenizer, so config and weights
        // agree with it.
        vocab = tokenizer.vocabulary().size();

        // These sizes are the ones config_json writes.
        LanguageModel model(vocab, 8, 8, 2, 16, 1, true);
        // Each value is 0.003 larger than the one before, so a parameter loaded out of place fails
        // the memcmp below.
        float next = 0.5f;
        for (Tensor* t : model.parameters()) {
            for (std::size_t i = 0; i < t->numel(); ++i) t->data_as<float>()[i] = (next += 0.003f);
            values.emplace_back(t->data_as<float>(), t->data_as<float>() + t->numel());
        }
        kavri::save_weights(dir.file("model.kvrw"), model);
        write_file(dir.file("config.json"), config_json(vocab));
        // The hash is taken over the weights file as written to disk.
        write_file(dir.file("state.json"), state_json(read_file(dir.file("model.kvrw"))));
    }
};

// Requires a std::runtime_error whose message contains `part`.
void expect_failure(const std::function<void()>& call, const std::string& part, const std::string& label) {
    try {
        call();
        // Returning normally is a failure; exceptions other than std::runtime_error are not caught
        // here.
        ADD_FAILURE() << label << ": nothing was thrown";
    } catch (const std::runtime_error& error) {
        // Only a substring of the message is required.
        EXPECT_NE(std::string(error.what()).find(part), std::string::npos)
            << label << ": message \"" << error.what() << "\" lacks \"" << part << "\"";
    }
}

}  // namespace

TEST(RunDirectory, OpensModelTokenizerAndSizes) {
    RunFixture run;
    const kavri::TrainedRun opened = kavri::open_run(run.dir.path());
    EXPECT_EQ(opened.directory, run.dir.path());
    EXPECT_EQ(opened.architecture.vocab_size, run.vocab);
    EXPECT_EQ(opened.architecture.max_seq_len, 8u);
    EXPECT_EQ(opened.architecture.embed_dim, 8u);
    EXPECT_EQ(opened.architecture.num_heads, 2u);
    EXPECT_EQ(opened.architecture.hidden_dim, 16u);
    EXPECT_EQ(opened.architecture.num_layers, 1u);
    EXPECT_TRUE(opened.architecture.has_bias);
    ASSERT_TRUE(opened.model);
    EXPECT_EQ(opened.model->architecture(), opened.architecture);
    const std::vector<Tensor*> params = opened.model->parameters();
    ASSERT_EQ(params.size(), run.values.size());
    for (std::size_t p = 0; p < params.size(); ++p) {
        ASSERT_EQ(params[p]->numel(), run.values[p].size());
        // A byte-for-byte comparison, so the weights must load exactly as they were saved.
        EXPECT_EQ(std::memcmp(params[p]->data(), run.values[p].data(), params[p]->nbytes()), 0) << "parameter " << p;
    }
    EXPECT_EQ(opened.tokenizer.merge_count(), run.tokenizer.merge_count());
    for (const std::string& text : kDocuments) EXPECT_EQ(opened.tokenizer.encode(text), run.tokenizer.encode(text));
    // A trailing slash names the same directory.
    EXPECT_EQ(kavri::open_run(run.dir.path() + "/").architecture, opened.architecture);
}

TEST(RunDirectory, WeightsMatchingThePendingRecordOpen) {
    RunFixture run;
    const std::string weights = read_file(run.dir.file("model.kvrw"));
    // The files record is wrong (3 bytes, hash "00"), but the pending record matches the real
    // weights, and opening succeeds.
    write_file(run.dir.file("state.json"),
               "{\"files\": {\"model.kvrw\": {\"bytes\": 3, \"sha256\": \"00\"}}, \"pending\": {\"model.kvrw\": "
               "{\"sha256\": \"" + sha256_hex(weights) + "\", \"bytes\": " + std::to_string(weights.size()) + "}}}");
    EXPECT_EQ(kavri::open_run(run.dir.path()).architecture.vocab_size, run.vocab);
}

TEST(RunDirectory, DamagedFilesAreNamedWithTheirField) {
    struct Case {
        const char* label;
        const char* file;
        std::function<std::string(const RunFixture&)> contents;
        const char* message;
    };
    // Each case overwrites one file in a fresh fixture, and the message must contain the expected
    // text.
    const std::vector<Case> cases = {
        {"not JSON", "config.json", [](const RunFixture&) { return std::string("{\"format\": "); },
         "config.json is damaged (not JSON"},
        {"not an object", "config.json", [](const RunFixture&) { return std::string("[1, 2]"); },
         "config.json is damaged (run configuration): not a JSON object"},
        {"nested too deeply", "config.json", [](const RunFixture&) { return std::string(100, '[') + std::string(100, ']'); },
         "nested too deeply"},
        {"other format", "config.json",
         [](const RunFixture&) { return std::string("{\"format\": \"other\", \"format_version\": 1}"); },
         "config.json is not a zazeduru run configuration"},
        {"other version", "config.json",
         [](const RunFixture&) { return std::string("{\"format\": \"zazeduru-run\", \"format_version\": 2}"); },
         "has a format version other than 1"},
        {"no model yet", "config.json",
         [](const RunFixture&) { return std::string("{\"format\": \"zazeduru-run\", \"format_version\": 1, \"model\": null}"); },
         "holds no model yet"},
        {"zero width", "config.json",
         [](const RunFixture& r) {
             std::string c = config_json(r.vocab);
             // The 14 characters of "embed_dim": 8 become "embed_dim": 0, which is below the
             // allowed range.
             return c.replace(c.find("\"embed_dim\": 8"), 14, "\"embed_dim\": 0");
         },
         "config.json is damaged: model.embed_dim is not a whole number from 1 to 1048576"},
        {"fractional size", "config.json",
         [](const RunFixture& r) {
             std::string c = config_json(r.vocab);
             // 1.0 equals 1 in value but is still refused as not a whole number.
             return c.replace(c.find("\"num_layers\": 1"), 15, "\"num_layers\": 1.0");
         },
         "model.num_layers is not a whole number"},
        {"huge size", "config.json",
         [](const RunFixture& r) {
             std::string c = config_json(r.vocab);
             // A 23-digit number is too large for the size type and is reported as not a whole
             // number.
             return c.replace(c.find("\"num_heads\": 2"), 14, "\"num_heads\": 99999999999999999999999");
         },
         "model.num_heads is not a whole number"},
        {"missing field", "config.json",
         [](const RunFixture& r) {
             std::string c = config_json(r.vocab);
             // Removes the 18 characters "hidden_dim": 16, with its trailing comma and space.
             return c.replace(c.find("\"hidden_dim\": 16, "), 18, "");
         },
         "config.json is damaged: model.hidden_dim is missing"},
        {"unknown field", "config.json",
         [](const RunFixture& r) {
             std::string c = config_json(r.vocab);
             // Replacing zero characters inserts an unknown field just before use_bias.
             return c.replace(c.find("\"use_bias\""), 0, "\"extra\": 1, ");
         },
         "config.json is damaged: unknown field model.extra"},
        {"bias not a flag", "config.json", [](const RunFixture& r) { return config_json(r.vocab, "1"); },
         "model.use_bias is not true or false"},
        {"model of another vocabulary", "config.json", [](const RunFixture& r) { return config_json(r.vocab + 1); },
         "the files do not belong together"},
        {"model of another width", "config.json",
         [](const RunFixture& r) {
             std::string c = config_json(r.vocab);
             // The configuration is valid, but the weights were saved with hidden_dim 16, so they
             // do not fit.
             return c.replace(c.find("\"hidden_dim\": 16"), 16, "\"hidden_dim\": 12");
         },
         "model.kvrw does not fit the model described in"},
        {"flipped weight byte", "model.kvrw",
         [](const RunFixture& r) {
             std::string w = read_file(r.dir.file("model.kvrw"));
             // Flipping one bit keeps the length, so only the checksum can notice.
             w[w.size() - 3] ^= 0x10;
             return w;
         },
         "model.kvrw is damaged (checksum mismatch)"},
        {"truncated weights", "model.kvrw",
         [](const RunFixture& r) { return read_file(r.dir.file("model.kvrw")).substr(0, 100); },
         "model.kvrw is truncated (100 of "},
        {"no weights record", "state.json", [](const RunFixture&) { return std::string("{\"files\": {}}"); },
         "state.json records no checksum of model.kvrw"},
        {"bad weights record", "state.json",
         [](const RunFixture&) { return std::string("{\"files\": {\"model.kvrw\": {\"bytes\": -1, \"sha256\": \"\"}}}"); },
         "state.json is damaged: files['model.kvrw'] is not a record of bytes and sha256"},
        {"damaged tokenizer", "tokenizer.bpe", [](const RunFixture&) { return std::string("KAVRI_BPE_V2\n"); },
         "cannot load the tokenizer"},
    };
    for (const Case& c : cases) {
        RunFixture run;
        // A fresh fixture per case keeps one case's damage from reaching the next.
        write_file(run.dir.file(c.file), c.contents(run));
        expect_failure([&] { kavri::open_run(run.dir.path()); }, c.message, c.label);
    }
}

TEST(RunDirectory, MissingAndIrregularFilesAreRefused) {
    // Each file is first removed, then replaced by a directory of the same name; both failures
    // must name the file.
    for (const char* name : {"config.json", "state.json", "model.kvrw", "tokenizer.bpe.vocab"}) {
        RunFixture run;
        std::filesystem::remove(run.dir.file(name));
        expect_failure([&] { kavri::open_run(run.dir.path()); }, name, std::string("missing ") + name);
        std::filesystem::create_directory(run.dir.file(name));
        expect_failure([&] { kavri::open_run(run.dir.path()); }, name, std::string("directory ") + name);
    }
    RunFixture run;
    // (16u << 20) + 1 is one byte over 16 MiB of spaces, refused for size rather than parsed.
    write_file(run.dir.file("config.json"), std::string((16u << 20) + 1, ' '));
    expect_failure([&] { kavri::open_run(run.dir.path()); }, "config.json is too large", "oversized config");
    // An empty name is refused as a directory name.
    expect_failure([] { kavri::open_run(""); }, "'' is not a directory name", "empty name");
}

TEST(RunDirectory, UnverifiedOpeningSkipsOnlyTheChecksum) {
    RunFixture run;
    std::filesystem::remove(run.dir.file("state.json"));
    // With verification off, state.json is not needed at all.
    EXPECT_EQ(kavri::open_run(run.dir.path(), false).architecture.vocab_size, run.vocab);
    // The weights' own checks still apply.
    write_file(run.dir.file("model.kvrw"), read_file(run.dir.file("model.kvrw")).substr(0, 100));
    // Truncated weights are still refused, by the fit check rather than the checksum.
    expect_failure([&] { kavri::open_run(run.dir.path(), false); }, "model.kvrw does not fit", "truncated, unverified");
}
