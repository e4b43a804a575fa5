/*
 * Tests the checkpoint file by saving a small trained model with a momentum SGD and metadata,
 * comparing the bytes with a layout built field by field, and loading them back into fresh
 * objects. The Layout also holds, for every byte offset, the message a load must give when the
 * file ends there, which drives the truncation test. Other tests cover failures to open,
 * architecture and optimizer mismatches, how a save replaces an existing file, the message for
 * each corrupted field, and a resumed run that must match an uninterrupted one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nn/language_model.h"
#include "optim/adam.h"
#include "optim/sgd.h"
#include "train/checkpoint.h"
#include "train/trainer.h"
#include "model_test_util.h"
#include "test_support.h"

using namespace kavri;

namespace {

using namespace testsupport;

// Writes value into every element of every parameter as a float, so a later comparison shows
// whether a load overwrote them.
void fill_parameters(LanguageModel& model, float value) {
    for (Tensor* p : model.parameters()) {
        float* v = p->data_as<float>();
        for (std::size_t i = 0; i < p->numel(); ++i) v[i] = value;
    }
}

// Serialises the optimizer state into a string, so two optimizers can be compared byte for byte.
std::string optimizer_state(const Optimizer& opt) {
    std::ostringstream out(std::ios::binary);
    opt.save_state(out);
    return out.str();
}

// Hand-built checkpoint bytes, with the message a load must give when the file ends inside each field.
struct Layout {
    std::string bytes;
    // Entry i is the message for the field that contains byte i, which is the first byte missing
    // when the file is cut to length i.
    std::vector<std::string> cut_message;  // per offset
    void raw(const void* data, std::size_t n, const std::string& message) {
        bytes.append(static_cast<const char*>(data), n);
        // Appends one message per appended byte, so cut_message always stays as long as bytes.
        cut_message.insert(cut_message.end(), n, message);
    }
    template <typename T>
    void put(T v, const std::string& message = "Checkpoint read failed") {
        raw(&v, sizeof(T), message);
    }
};

// The expected file for a model, an SGD optimiser with momentum and metadata, built field by field.
Layout expected_checkpoint(LanguageModel& model, const SGD& opt, const CheckpointMetadata& md) {
    Layout l;
    l.raw("KVRCP230", 8, "Invalid ZAZEDURU checkpoint magic");
    // The version is a 4-byte value at offset 8, followed by six 8-byte architecture sizes at
    // offsets 12 through 59.
    l.put<std::uint32_t>(1);
    for (std::uint64_t v : {model.vocab_size(), model.max_seq_len(), model.embed_dim(), model.num_heads(),
                            model.hidden_dim(), model.num_layers()}) {
        l.put<std::uint64_t>(v);
    }
    // The bias flag sits at offset 60 and the parameter count at 61, so the first tensor record
    // starts at 69.
    l.put<std::uint8_t>(model.has_bias() ? 1 : 0);
    const std::vector<Tensor*> params = model.parameters();
    l.put<std::uint64_t>(params.size());
    // Each tensor record holds its rank, each dimension, the element count, the byte count (4 per
    // float element) and then the raw data.
    for (const Tensor* p : params) {
        l.put<std::uint64_t>(p->ndim());
        for (std::size_t d : p->shape().dimensions()) l.put<std::uint64_t>(d);
        l.put<std::uint64_t>(p->numel());
        l.put<std::uint64_t>(p->numel() * 4);
        l.raw(p->data(), p->numel() * 4, "Failed to read model tensor");
    }
    // The optimizer name is stored as an 8-byte length followed by its characters.
    l.put<std::uint64_t>(3);
    l.raw("SGD", 3, "Checkpoint string read failed");
    // The state stream: scalars and counts, then the vector values.
    const std::string state = optimizer_state(opt);
    const std::string scalar = "Failed to read optimizer checkpoint state";
    std::size_t pos = 0;
    auto take = [&](std::size_t n, const std::string& message) {
        l.raw(state.data() + pos, n, message);
        pos += n;
    };
    // 3 * 4 + 8 is 20 bytes: three 4-byte scalars and then the 8-byte count that the corruption
    // test patches at state_at + 12.
    take(3 * 4 + 8, scalar);
    for (const Tensor* p : params) {
        // The presence byte is read before take advances pos past it; a parameter with no buffer
        // has only this byte.
        const bool present = state[pos] != 0;
        take(1, scalar);
        if (!present) continue;
        take(8, scalar);
        take(p->numel() * 4, "Failed to read optimizer vector");
    }
    // Every byte of the state stream must belong to some field, or the layout would be missing
    // part of it.
    EXPECT_EQ(pos, state.size());
    // The metadata takes 8 + 8 + 4 + 8 + 1 = 29 bytes and ends the file.
    l.put<std::uint64_t>(md.epoch);
    l.put<std::uint64_t>(md.global_step);
    l.put<float>(md.best_eval_loss);
    l.put<std::uint64_t>(md.bad_epochs);
    l.put<std::uint8_t>(md.has_best_model ? 1 : 0);
    // A file shorter than the magic fails the magic comparison; one that stops right
    // after it fails on the version.
    return l;
}

// An SGD whose state stream breaks off half-way, to make a save fail late.
class BrokenSGD : public SGD {
public:
    BrokenSGD() : SGD(0.1f, 0.0f, 0.0f) {}
    // Writes two bytes before throwing, so the save fails only after part of the file has been
    // written.
    void save_state(std::ostream& out) const override {
        out.write("xx", 2);
        throw std::runtime_error("Failed to write optimizer checkpoint state");
    }
};

struct Trained {
    LanguageModel model = small_model();
    // Momentum 0.9 means training leaves momentum buffers in the state that gets saved.
    SGD opt{0.05f, 0.9f, 0.01f};
    CheckpointMetadata md;
    Trained() {
        TrainerConfig config;
        config.batch_size = 2;
        Trainer trainer(model, opt, config);
        trainer.train_epoch(five_sequences());
        md.epoch = 3;
        // Every byte of the step differs, so a field that was swapped, shifted or cut short cannot
        // compare equal.
        md.global_step = 0x0102030405060708ull;
        md.best_eval_loss = 1.25f;
        md.bad_epochs = 2;
        md.has_best_model = true;
    }
};

}  // namespace

TEST(CheckpointFile, WritesTheDocumentedBytesAndRestoresEverything) {
    TempDir dir;
    Trained t;
    const std::string path = dir.file("model.ckpt");
    CheckpointEngine::save(path, t.model, t.opt, t.md);
    EXPECT_EQ(read_file(path), expected_checkpoint(t.model, t.opt, t.md).bytes);

    LanguageModel fresh = small_model();
    // The fresh model is zeroed and the fresh SGD has a different rate and no momentum, so only
    // the load can make them match.
    fill_parameters(fresh, 0.0f);
    SGD fresh_opt(0.5f, 0.0f, 0.0f);
    fresh_opt.add_parameters(fresh.parameters());
    const CheckpointMetadata md = CheckpointEngine::load(path, fresh, fresh_opt);
    EXPECT_EQ(flat_parameters(fresh), flat_parameters(t.model));
    EXPECT_EQ(optimizer_state(fresh_opt), optimizer_state(t.opt));
    // The momentum setting itself comes from the file, not just the buffers.
    EXPECT_EQ(fresh_opt.momentum(), 0.9f);
    EXPECT_EQ(md.epoch, 3u);
    EXPECT_EQ(md.global_step, 0x0102030405060708ull);
    EXPECT_EQ(md.best_eval_loss, 1.25f);
    EXPECT_EQ(md.bad_epochs, 2u);
    EXPECT_TRUE(md.has_best_model);

    // Bytes after the metadata are ignored.
    write_file(path, read_file(path) + "trailing");
    // The load stops after the metadata flag and does not check for end of file.
    EXPECT_NO_THROW(CheckpointEngine::load(path, fresh, fresh_opt));
}

TEST(CheckpointFile, OpenFailuresAndMismatchedTargets) {
    TempDir dir;
    Trained t;
    // The parent directories do not exist, so both opening for writing and opening for reading
    // fail, and the message includes the path.
    const std::string missing = dir.file("no/such/dir/model.ckpt");
    expect_throw<std::runtime_error>([&] { CheckpointEngine::save(missing, t.model, t.opt, t.md); },
                                     "Cannot open checkpoint for writing: " + missing);
    expect_throw<std::runtime_error>([&] { CheckpointEngine::load(missing, t.model, t.opt); },
                                     "Cannot open checkpoint for reading: " + missing);
    // A directory at the path cannot be written in place, and is not replaced either.
    expect_throw<std::runtime_error>([&] { CheckpointEngine::save(dir.path(), t.model, t.opt, t.md); },
                                         "Cannot open checkpoint for writing: " + dir.path());
    // The failed save leaves no temporary or partial file in the directory.
    EXPECT_TRUE(dir.entries().empty());

    const std::string path = dir.file("sgd.ckpt");
    // A name holding a NUL byte is refused instead of being cut short at the NUL, which
    // would write or read the file named by the part before it (what() ends at the NUL).
    const std::string with_nul = path + std::string("\0x", 2);
    expect_throw<std::runtime_error>([&] { CheckpointEngine::save(with_nul, t.model, t.opt, t.md); },
                                     "Cannot open checkpoint for writing: " + path);
    // Nothing was created under the name before the NUL.
    EXPECT_TRUE(dir.entries().empty());
    CheckpointEngine::save(path, t.model, t.opt, t.md);
    expect_throw<std::runtime_error>([&] { CheckpointEngine::load(with_nul, t.model, t.opt); },
                                     "Cannot open checkpoint for reading: " + path);

    // Architecture differences are reported before any tensor is touched.
    for (const auto& arch : std::vector<std::pair<std::size_t, bool>>{{2, true}, {1, false}}) {
        LanguageModel other = small_model(arch.first, arch.second);
        fill_parameters(other, 0.5f);
        SGD opt(0.1f, 0.9f, 0.0f);
        opt.add_parameters(other.parameters());
        expect_throw<std::runtime_error>([&] { CheckpointEngine::load(path, other, opt); },
                                         "Checkpoint model architecture mismatch");
        for (float v : flat_parameters(other)) ASSERT_EQ(v, 0.5f);
    }

    // An SGD checkpoint into Adam fails on the type after the parameters were overwritten.
    LanguageModel model = small_model();
    fill_parameters(model, 0.0f);
    Adam adam(0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
    adam.add_parameters(model.parameters());
    expect_throw<std::runtime_error>([&] { CheckpointEngine::load(path, model, adam); },
                                     "Checkpoint optimizer type mismatch: SGD vs Adam");
    // The parameters were already replaced by the trained values when the type check failed, so
    // the model now equals t.model.
    EXPECT_EQ(flat_parameters(model), flat_parameters(t.model));
}

// Replacing the file keeps what writing it in place kept: a symbolic link still points
// at its target, which receives the bytes, and a replaced file keeps its permission bits.
TEST(CheckpointFile, SaveReplacesThroughLinksAndKeepsPermissions) {
    TempDir dir;
    Trained t;
    write_file(dir.file("target"), "old contents");
    ::chmod(dir.file("target").c_str(), 0640);
    ASSERT_EQ(::symlink("target", dir.file("link").c_str()), 0);
    CheckpointEngine::save(dir.file("link"), t.model, t.opt, t.md);
    CheckpointEngine::save(dir.file("direct"), t.model, t.opt, t.md);
    struct stat info;
    ASSERT_EQ(::lstat(dir.file("link").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(::stat(dir.file("target").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(dir.file("target")), read_file(dir.file("direct")));
    // Only target, link and direct remain, so the link was not replaced and no temporary file is
    // left.
    EXPECT_EQ(dir.entries().size(), 3u);
}

TEST(CheckpointFile, FailedSaveKeepsTheExistingCheckpoint) {
    TempDir dir;
    Trained t;
    const std::string path = dir.file("model.ckpt");
    CheckpointEngine::save(path, t.model, t.opt, t.md);
    const std::string good = read_file(path);

    LanguageModel other = small_model();
    fill_parameters(other, 2.0f);
    BrokenSGD broken;
    broken.add_parameters(other.parameters());
    expect_throw<std::runtime_error>([&] { CheckpointEngine::save(path, other, broken, t.md); },
                                     "Failed to write optimizer checkpoint state");
    // The file on disk still holds the earlier good checkpoint byte for byte.
    EXPECT_EQ(read_file(path), good);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"model.ckpt"});  // no temporary left behind
}

TEST(CheckpointFile, CorruptedFieldsFailWithTheirMessages) {
    TempDir dir;
    Trained t;
    const std::string path = dir.file("model.ckpt");
    CheckpointEngine::save(path, t.model, t.opt, t.md);
    const std::string good = read_file(path);

    const std::vector<Tensor*> params = t.model.parameters();
    // 69 = 8 magic + 4 version + 6 * 8 sizes + 1 bias flag + 8 parameter count.
    const std::size_t first_record = 69;
    const std::size_t first_rank = params[0]->ndim();
    // The element count follows the 8-byte rank and one 8-byte value per dimension.
    const std::size_t first_count = first_record + 8 + 8 * first_rank;
    std::size_t name_at = first_record;
    // Each record takes 8 for the rank, 8 per dimension, 16 for the element and byte counts, and
    // then its data.
    for (const Tensor* p : params) name_at += 8 + 8 * p->ndim() + 16 + p->nbytes();
    const std::size_t state_at = name_at + 8 + 3;
    // Skips the 20 bytes of scalars and count and the first presence byte, so this points at the
    // first parameter's buffer length.
    const std::size_t first_buffer_count = state_at + 3 * 4 + 8 + 1;

    auto patch_u64 = [](std::string s, std::size_t at, std::uint64_t v) {
        std::memcpy(&s[at], &v, 8);
        return s;
    };
    // A value near the 64-bit maximum must be rejected with its mismatch message, whatever size
    // arithmetic it would take part in.
    const std::uint64_t huge = 0xFFFFFFFFFFFFFFF0ull;
    const std::vector<MalformedFile> cases = {
        {"empty file", "", "Invalid ZAZEDURU checkpoint magic"},
        {"short file", good.substr(0, 5), "Invalid ZAZEDURU checkpoint magic"},
        {"other magic", "KVRW0001" + good.substr(8), "Invalid ZAZEDURU checkpoint magic"},
        {"version 2", [&] { std::string s = good; s[8] = 2; return s; }(), "Unsupported ZAZEDURU checkpoint version"},
        {"vocab size", patch_u64(good, 12, 8), "Checkpoint model architecture mismatch"},
        {"bias flag 2", [&] { std::string s = good; s[60] = 2; return s; }(), "Checkpoint model architecture mismatch"},
        {"parameter count", patch_u64(good, 61, params.size() + 1), "Checkpoint model parameter count mismatch"},
        {"huge parameter count", patch_u64(good, 61, huge), "Checkpoint model parameter count mismatch"},
        {"rank", patch_u64(good, first_record, first_rank + 1), "Checkpoint tensor rank mismatch"},
        {"huge rank", patch_u64(good, first_record, huge), "Checkpoint tensor rank mismatch"},
        {"dimension", patch_u64(good, first_record + 8, 99), "Checkpoint tensor shape mismatch"},
        {"element count", patch_u64(good, first_count, 3), "Checkpoint tensor element count mismatch"},
        {"huge byte size", patch_u64(good, first_count + 8, huge), "Checkpoint tensor byte size mismatch"},
        {"huge name length", patch_u64(good, name_at, huge), "Checkpoint string read failed"},
        {"short name", patch_u64(good, name_at, 2), "Checkpoint optimizer type mismatch: SG vs SGD"},
        {"other name", [&] { std::string s = good; s[name_at + 10] = 'X'; return s; }(),
         "Checkpoint optimizer type mismatch: SGX vs SGD"},
        {"long name", patch_u64(good.substr(0, name_at + 8) + std::string(300, 'A') + good.substr(name_at + 11), name_at, 300),
         "Checkpoint optimizer type mismatch: " + std::string(256, 'A') + "... vs SGD"},
        {"optimizer count", patch_u64(good, state_at + 12, 5), "SGD checkpoint parameter count mismatch"},
        {"huge momentum buffer", patch_u64(good, first_buffer_count, huge), "SGD momentum buffer size mismatch"},
    };
    // Each case is loaded into a new model and a momentum SGD that matches the saved architecture
    // and optimizer.
    expect_malformed_files_fail<std::runtime_error>(path, cases, [](const std::string& file) {
        LanguageModel model = small_model();
        SGD opt(0.1f, 0.9f, 0.0f);
        opt.add_parameters(model.parameters());
        CheckpointEngine::load(file, model, opt);
    });
}

TEST(CheckpointFile, TruncationAtEveryOffsetFailsCleanly) {
    TempDir dir;
    Trained t;
    const Layout layout = expected_checkpoint(t.model, t.opt, t.md);
    const std::string path = dir.file("cut.ckpt");
    LanguageModel model = small_model();
    SGD opt(0.1f, 0.9f, 0.0f);
    opt.add_parameters(model.parameters());
    write_file(path, layout.bytes);
    // Cut the same file shorter and shorter, one byte at a time.
    for (std::size_t cut = layout.bytes.size(); cut-- > 0;) {
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        // Any cut inside the magic gives the magic message; every other cut gives the message of
        // the field that was cut.
        const std::string expected = cut < 8 ? "Invalid ZAZEDURU checkpoint magic" : layout.cut_message[cut];
        ASSERT_TRUE(testsupport::throws_exactly<std::runtime_error>(
            [&] { CheckpointEngine::load(path, model, opt); }, expected))
            << "cut at " << cut;
    }
    write_file(path, layout.bytes);
    // The full file still loads into the same model and optimizer, so every failure above came
    // from the cut.
    EXPECT_NO_THROW(CheckpointEngine::load(path, model, opt));
}

TEST(CheckpointResume, ContinuingFromACheckpointMatchesAnUninterruptedRun) {
    TempDir dir;
    const CausalLMDataset data = five_sequences();
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "SGD" : "Adam");
        // Fresh optimizers use other rates, momentum and decay, so the resumed run matches only if
        // the file restores them.
        auto make_opt = [&](bool fresh) -> std::unique_ptr<Optimizer> {
            if (kind == 0) return std::make_unique<SGD>(fresh ? 0.9f : 0.05f, fresh ? 0.0f : 0.9f, 0.01f);
            return std::make_unique<Adam>(fresh ? 0.5f : 0.01f, 0.9f, 0.999f, 1e-8f, fresh ? 0.0f : 0.01f);
        };
        TrainerConfig config;
        config.batch_size = 2;
        // Gradient accumulation, clipping and four epochs make the test cover these settings
        // across the resume.
        config.gradient_accumulation_steps = 2;
        config.max_grad_norm = 0.5f;
        config.epochs = 4;

        LanguageModel straight = small_model();
        auto straight_opt = make_opt(false);
        Trainer straight_trainer(straight, *straight_opt, config);
        straight_trainer.fit(data);

        TrainerConfig first_half = config;
        first_half.epochs = 2;
        LanguageModel interrupted = small_model();
        auto interrupted_opt = make_opt(false);
        Trainer interrupted_trainer(interrupted, *interrupted_opt, first_half);
        interrupted_trainer.fit(data);
        const std::string path = dir.file("resume.ckpt");
        interrupted_trainer.save_checkpoint(path);

        // Fresh objects with other hyperparameters: everything must come from the file.
        LanguageModel resumed = small_model();
        auto resumed_opt = make_opt(true);
        Trainer resumed_trainer(resumed, *resumed_opt, config);
        resumed_trainer.load_checkpoint(path);
        EXPECT_EQ(resumed_trainer.current_epoch(), 2u);
        // The step count carries over from the first two epochs.
        EXPECT_EQ(resumed_trainer.global_step(), interrupted_trainer.global_step());
        EXPECT_EQ(resumed_trainer.last_metrics().epoch, 2u);
        EXPECT_EQ(resumed_trainer.last_metrics().learning_rate, straight_opt->learning_rate());
        EXPECT_FALSE(resumed_trainer.has_best_model());
        resumed_trainer.fit(data);

        // The comparison is exact equality, so the resumed run must reproduce every step bit for
        // bit.
        EXPECT_EQ(flat_parameters(resumed), flat_parameters(straight));
        EXPECT_EQ(optimizer_state(*resumed_opt), optimizer_state(*straight_opt));
        EXPECT_EQ(resumed_trainer.global_step(), straight_trainer.global_step());
        EXPECT_EQ(resumed_trainer.current_epoch(), 4u);
    }
}
