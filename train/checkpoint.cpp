#include "train/checkpoint.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/file_io.h"
#include "core/tensor.h"
#include "nn/language_model.h"
#include "nn/weights_file.h"
#include "optim/optimizer.h"

namespace kavri {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'R', 'C', 'P', '2', '3', '0'};
constexpr std::uint32_t kVersion = 1;
// A model of another structure than the defined one flags its version and writes the
// variant record after the bias byte (Note [variant record] in nn/weights_file.h).
constexpr std::uint32_t kVariantVersion = kVariantFormatFlag | kVersion;
// Note [run state]: the run-state extension follows the counters, behind its own magic
// and version; a reader that predates it ignores bytes after the counters, and a file
// without it loads with no run state.
constexpr char kRunMagic[8] = {'K', 'V', 'R', 'R', 'U', 'N', '0', '1'};
constexpr std::uint32_t kRunVersion = 1;
// Note [dropout counters]: a model with dropout appends its sites' call counters behind
// their own magic, after the run state when there is one, so that a resumed run draws
// the masks the uninterrupted run would have drawn. Readers that predate it stop before
// it; a model without dropout writes nothing, so its bytes are unchanged.
constexpr char kDropoutMagic[8] = {'K', 'V', 'R', 'D', 'R', 'O', 'P', '1'};
constexpr std::uint32_t kDropoutVersion = 1;
// Longest stored optimiser name quoted in a type-mismatch message; real names are a few bytes.
constexpr std::uint64_t kMaxQuotedNameBytes = 256;

// parameters() is not const, but saving only reads the tensors it lists.
std::vector<Tensor*> model_parameters(const LanguageModel& model) {
    return const_cast<LanguageModel&>(model).parameters();
}

// The defined message, followed by the operating system's reason when there is one
// ("Failed to write model tensor: No space left on device").
void check_write(const std::ostream& out, const char* message) {
    if (out.fail() || out.bad()) throw std::runtime_error(message + write_failure_reason(out));
}

template <typename T>
void write_pod(std::ostream& out, const T& value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
    check_write(out, "Checkpoint write failed");
}

template <typename T>
T read_pod(BoundedReader& in) {
    T value{};
    if (!in.read_pod(value)) throw std::runtime_error("Checkpoint read failed");
    return value;
}

// The run state's fields after its magic (Note [run state]).
void read_run_state(BoundedReader& tail, RunState* run);

}  // namespace

void CheckpointEngine::save(const std::string& path, const LanguageModel& model, const Optimizer& optimizer,
                            const CheckpointMetadata& metadata, const RunState* run) {
    // A failed save never destroys an existing good checkpoint (see AtomicFileWriter).
    AtomicFileWriter writer(path);
    if (!writer.is_open()) throw std::runtime_error("Cannot open checkpoint for writing: " + path);
    std::ostream& out = writer.stream();

    const ModelArchitecture arch = model.architecture();
    const bool defined = arch.has_defined_structure();
    out.write(kMagic, sizeof(kMagic));
    const std::uint32_t version = defined ? kVersion : kVariantVersion;
    out.write(reinterpret_cast<const char*>(&version), sizeof(version));
    check_write(out, "Checkpoint write failed");

    write_pod<std::uint64_t>(out, model.vocab_size());
    write_pod<std::uint64_t>(out, model.max_seq_len());
    write_pod<std::uint64_t>(out, model.embed_dim());
    write_pod<std::uint64_t>(out, model.num_heads());
    write_pod<std::uint64_t>(out, model.hidden_dim());
    write_pod<std::uint64_t>(out, model.num_layers());
    write_pod<std::uint8_t>(out, model.has_bias() ? 1 : 0);
    if (!defined) {
        for (std::uint8_t byte : variant_record(arch)) write_pod<std::uint8_t>(out, byte);
    }

    const std::vector<Tensor*> parameters = model_parameters(model);
    write_pod<std::uint64_t>(out, parameters.size());
    for (const Tensor* parameter : parameters) {
        if (parameter == nullptr) throw std::runtime_error("Null model parameter");
        write_pod<std::uint64_t>(out, parameter->ndim());
        for (std::size_t extent : parameter->shape().dimensions()) write_pod<std::uint64_t>(out, extent);
        write_pod<std::uint64_t>(out, parameter->numel());
        const std::uint64_t bytes = parameter->nbytes();
        write_pod<std::uint64_t>(out, bytes);
        if (bytes != 0) {
            out.write(static_cast<const char*>(parameter->data()), static_cast<std::streamsize>(bytes));
            check_write(out, "Failed to write model tensor");
        }
    }

    const char* name = optimizer.type_name();
    const std::uint64_t name_length = std::strlen(name);
    write_pod<std::uint64_t>(out, name_length);
    if (name_length != 0) {
        out.write(name, static_cast<std::streamsize>(name_length));
        check_write(out, "Checkpoint string write failed");
    }

    optimizer.save_state(out);

    write_pod<std::uint64_t>(out, metadata.epoch);
    write_pod<std::uint64_t>(out, metadata.global_step);
    write_pod<float>(out, metadata.best_eval_loss);
    write_pod<std::uint64_t>(out, metadata.bad_epochs);
    write_pod<std::uint8_t>(out, metadata.has_best_model ? 1 : 0);

    if (run != nullptr) {
        out.write(kRunMagic, sizeof(kRunMagic));
        write_pod<std::uint32_t>(out, kRunVersion);
        write_pod<std::uint64_t>(out, run->epoch_position);
        write_pod<double>(out, run->epoch_loss_sum);
        write_pod<std::uint64_t>(out, run->epoch_tokens);
        write_pod<std::uint64_t>(out, run->epoch_batches);
        write_pod<std::uint64_t>(out, run->epoch_optimizer_steps);
        write_pod<double>(out, run->epoch_seconds);
        write_pod<std::uint8_t>(out, run->epoch_gradient_clipped ? 1 : 0);
        write_pod<std::uint8_t>(out, run->shuffle ? 1 : 0);
        write_pod<std::uint64_t>(out, run->shuffle_seed);
        write_pod<std::uint8_t>(out, run->schedule);
        write_pod<double>(out, run->peak_learning_rate);
        write_pod<double>(out, run->min_learning_rate);
        write_pod<std::uint64_t>(out, run->warmup_steps);
        write_pod<std::uint64_t>(out, run->total_steps);
    }
    if (arch.dropout != 0.0f || arch.attention_dropout != 0.0f) {
        const std::vector<std::uint64_t> counts = model.dropout_call_counts();
        out.write(kDropoutMagic, sizeof(kDropoutMagic));
        write_pod<std::uint32_t>(out, kDropoutVersion);
        write_pod<std::uint64_t>(out, counts.size());
        for (std::uint64_t count : counts) write_pod<std::uint64_t>(out, count);
    }

    if (!writer.commit()) throw std::runtime_error("Checkpoint write failed" + writer.failure_reason());
}

CheckpointMetadata CheckpointEngine::load(const std::string& path, LanguageModel& model, Optimizer& optimizer,
                                          RunState* run) {
    // Only a regular file is read (see InputFile): a FIFO or device would block or never end.
    InputFile input(path);
    if (!input.is_open()) throw std::runtime_error("Cannot open checkpoint for reading: " + path);
    std::istream& file = input.stream();
    // Every length and count below is checked against what the model expects and against
    // the bytes left before anything is read into the model (Note [hostile files]).
    BoundedReader in(file);

    char magic[sizeof(kMagic)] = {};
    in.read(magic, sizeof(magic));  // a short file leaves zeros and fails the comparison
    if (std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
        throw std::runtime_error("Invalid ZAZEDURU checkpoint magic");
    }
    const std::uint32_t version = read_pod<std::uint32_t>(in);
    if (version != kVersion && version != kVariantVersion) {
        throw std::runtime_error("Unsupported ZAZEDURU checkpoint version");
    }

    const std::uint64_t vocab_size = read_pod<std::uint64_t>(in);
    const std::uint64_t max_seq_len = read_pod<std::uint64_t>(in);
    const std::uint64_t embed_dim = read_pod<std::uint64_t>(in);
    const std::uint64_t num_heads = read_pod<std::uint64_t>(in);
    const std::uint64_t hidden_dim = read_pod<std::uint64_t>(in);
    const std::uint64_t num_layers = read_pod<std::uint64_t>(in);
    const std::uint8_t has_bias = read_pod<std::uint8_t>(in);
    if (vocab_size != model.vocab_size() || max_seq_len != model.max_seq_len() || embed_dim != model.embed_dim() ||
        num_heads != model.num_heads() || hidden_dim != model.hidden_dim() || num_layers != model.num_layers() ||
        has_bias != (model.has_bias() ? 1 : 0)) {
        throw std::runtime_error("Checkpoint model architecture mismatch");
    }
    const ModelArchitecture arch = model.architecture();
    ModelArchitecture file_arch = arch;
    std::array<std::uint8_t, kVariantRecordBytes> record{};
    if (version == kVariantVersion) {
        if (!in.read(record.data(), record.size())) throw std::runtime_error("Checkpoint read failed");
        if (!read_variant_record(record, file_arch)) throw std::runtime_error("Checkpoint model variant record damaged");
    } else {
        read_variant_record(record, file_arch);
    }
    if (variant_record(file_arch) != variant_record(arch)) {
        throw std::runtime_error("Checkpoint model variant mismatch: file " + file_arch.structure_description() +
                                 ", model " + arch.structure_description());
    }

    const std::vector<Tensor*> parameters = model.parameters();
    if (read_pod<std::uint64_t>(in) != parameters.size()) {
        throw std::runtime_error("Checkpoint model parameter count mismatch");
    }
    for (Tensor* parameter : parameters) {
        if (parameter == nullptr) throw std::runtime_error("Null model parameter");
        if (read_pod<std::uint64_t>(in) != parameter->ndim()) {
            throw std::runtime_error("Checkpoint tensor rank mismatch");
        }
        for (std::size_t extent : parameter->shape().dimensions()) {
            if (read_pod<std::uint64_t>(in) != extent) throw std::runtime_error("Checkpoint tensor shape mismatch");
        }
        const std::uint64_t count = read_pod<std::uint64_t>(in);
        const std::uint64_t bytes = read_pod<std::uint64_t>(in);
        if (count != parameter->numel()) throw std::runtime_error("Checkpoint tensor element count mismatch");
        if (bytes != parameter->nbytes()) throw std::runtime_error("Checkpoint tensor byte size mismatch");
        // The reader refuses a short tensor before touching the parameter's data.
        if (bytes != 0 && !in.read(parameter->data(), static_cast<std::size_t>(bytes))) {
            throw std::runtime_error("Failed to read model tensor");
        }
    }

    const std::uint64_t name_length = read_pod<std::uint64_t>(in);
    if (name_length > in.remaining()) throw std::runtime_error("Checkpoint string read failed");
    const std::string expected = optimizer.type_name();
    // A length other than the optimiser's own cannot name it; quote at most a bounded
    // prefix of such a name instead of allocating whatever the file claims.
    const std::uint64_t quoted =
        name_length == expected.size() ? name_length : std::min(name_length, kMaxQuotedNameBytes);
    std::string stored(static_cast<std::size_t>(quoted), '\0');
    if (quoted != 0 && !in.read(&stored[0], stored.size())) throw std::runtime_error("Checkpoint string read failed");
    if (stored != expected || name_length != expected.size()) {
        // The stored name is quoted escaped: it may hold any bytes, not only text.
        std::string shown = escape_bytes(stored);
        if (quoted < name_length) shown += "...";
        throw std::runtime_error("Checkpoint optimizer type mismatch: " + shown + " vs " + expected);
    }

    optimizer.load_state(file);

    BoundedReader tail(file);
    CheckpointMetadata metadata;
    metadata.epoch = read_pod<std::uint64_t>(tail);
    metadata.global_step = read_pod<std::uint64_t>(tail);
    metadata.best_eval_loss = read_pod<float>(tail);
    metadata.bad_epochs = read_pod<std::uint64_t>(tail);
    metadata.has_best_model = read_pod<std::uint8_t>(tail) != 0;
    if (run != nullptr) *run = RunState();

    // The extensions, each behind its magic: the run state, then the dropout counters.
    // Any other trailing bytes are not ours and stay ignored, as they always were.
    char ext_magic[8] = {};
    const auto next_extension = [&]() {
        return tail.remaining() >= sizeof(ext_magic) && tail.read(ext_magic, sizeof(ext_magic));
    };
    bool have_magic = next_extension();
    if (have_magic && std::memcmp(ext_magic, kRunMagic, sizeof(kRunMagic)) == 0) {
        RunState stored_run;
        read_run_state(tail, &stored_run);
        if (run != nullptr) *run = stored_run;
        have_magic = next_extension();
    }
    if (have_magic && std::memcmp(ext_magic, kDropoutMagic, sizeof(kDropoutMagic)) == 0) {
        if (read_pod<std::uint32_t>(tail) != kDropoutVersion) {
            throw std::runtime_error("Unsupported ZAZEDURU checkpoint dropout counter version");
        }
        const std::uint64_t count = read_pod<std::uint64_t>(tail);
        const std::uint64_t expected = model.dropout_call_counts().size();
        if (count != expected) throw std::runtime_error("Checkpoint dropout counter count mismatch");
        std::vector<std::uint64_t> counts(static_cast<std::size_t>(count));
        for (std::uint64_t& value : counts) value = read_pod<std::uint64_t>(tail);
        model.set_dropout_call_counts(counts);
    }
    return metadata;
}

namespace {

void read_run_state(BoundedReader& tail, RunState* run) {
    if (read_pod<std::uint32_t>(tail) != kRunVersion) {
        throw std::runtime_error("Unsupported ZAZEDURU checkpoint run state version");
    }
    run->present = true;
    run->epoch_position = read_pod<std::uint64_t>(tail);
    run->epoch_loss_sum = read_pod<double>(tail);
    run->epoch_tokens = read_pod<std::uint64_t>(tail);
    run->epoch_batches = read_pod<std::uint64_t>(tail);
    run->epoch_optimizer_steps = read_pod<std::uint64_t>(tail);
    run->epoch_seconds = read_pod<double>(tail);
    run->epoch_gradient_clipped = read_pod<std::uint8_t>(tail) != 0;
    run->shuffle = read_pod<std::uint8_t>(tail) != 0;
    run->shuffle_seed = read_pod<std::uint64_t>(tail);
    run->schedule = read_pod<std::uint8_t>(tail);
    run->peak_learning_rate = read_pod<double>(tail);
    run->min_learning_rate = read_pod<double>(tail);
    run->warmup_steps = read_pod<std::uint64_t>(tail);
    run->total_steps = read_pod<std::uint64_t>(tail);
}

}  // namespace

}  // namespace kavri
