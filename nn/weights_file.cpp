#include "nn/weights_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/file_io.h"

// Raw little-endian integers and IEEE floats are written straight from memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the weights file is little-endian");

namespace kavri {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'R', 'W', '0', '0', '0', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kVariantVersion = kVariantFormatFlag | kVersion;  // Note [variant record]

const char* const kOpenFailed = "ZAZEDURU: tidak dapat membuka file weights: ";
const char* const kWriteFailed = "ZAZEDURU: gagal menulis file weights.";
const char* const kTruncated = "ZAZEDURU: file weights rusak atau tidak lengkap.";

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

template <typename T>
void write_pod(std::ostream& out, const T& value, const char* message) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
    if (!out) fail(message);
}

template <typename T>
T read_pod(BoundedReader& in, const char* message) {
    T value{};
    if (!in.read_pod(value)) fail(message);
    return value;
}

// The header's size, then per record its type code, rank, dimensions and byte count.
constexpr std::uint64_t kHeaderBytes = sizeof(kMagic) + sizeof(std::uint32_t) + 6 * sizeof(std::uint64_t) +
                                       sizeof(std::uint8_t) + sizeof(std::uint64_t);

std::uint64_t record_bytes(const Tensor& t) {
    return sizeof(std::int32_t) + sizeof(std::uint64_t) * (t.ndim() + 2) + t.nbytes();
}

// The six sizes of the header, in file order.
std::array<std::uint64_t, 6> architecture_numbers(const ModelArchitecture& a) {
    return {a.vocab_size, a.max_seq_len, a.embed_dim, a.num_heads, a.hidden_dim, a.num_layers};
}

// Saving only reads the tensors that parameters() lists; the list itself is not const.
std::vector<Tensor*> parameters_of(const LanguageModel& model) {
    return const_cast<LanguageModel&>(model).parameters();
}

// Steps of a load up to the architecture check: magic, version, the whole header (and
// the variant record of version 2) read before anything is compared, then the sizes and
// bias byte against `arch`, then the structure. Returns the record count.
std::uint64_t read_header(BoundedReader& in, const ModelArchitecture& arch) {
    char magic[sizeof(kMagic)];
    if (!in.read(magic, sizeof(magic)) || std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
        fail("ZAZEDURU: magic weights tidak valid.");
    }
    const std::uint32_t version = read_pod<std::uint32_t>(in, kTruncated);
    if (version != kVersion && version != kVariantVersion) fail("ZAZEDURU: versi format weights tidak didukung.");

    // Every header field is read before anything is compared.
    std::uint64_t stored[6];
    for (std::uint64_t& number : stored) number = read_pod<std::uint64_t>(in, kTruncated);
    const std::uint8_t bias_byte = read_pod<std::uint8_t>(in, kTruncated);
    const std::uint64_t count = read_pod<std::uint64_t>(in, kTruncated);
    ModelArchitecture file_arch = arch;
    if (version == kVariantVersion) {
        std::array<std::uint8_t, kVariantRecordBytes> record{};
        if (!in.read(record.data(), record.size()) || !read_variant_record(record, file_arch)) fail(kTruncated);
    } else {
        read_variant_record({0, 0, 0, 0, 0}, file_arch);
    }

    const std::array<std::uint64_t, 6> own = architecture_numbers(arch);
    if (!std::equal(own.begin(), own.end(), stored) || bias_byte != (arch.has_bias ? 1 : 0)) {
        fail("ZAZEDURU: arsitektur model berbeda dengan file weights.");
    }
    if (variant_record(file_arch) != variant_record(arch)) {
        throw std::runtime_error("ZAZEDURU: varian model berbeda dengan file weights: file " +
                                 file_arch.structure_description() + ", model " + arch.structure_description() +
                                 ".");
    }
    return count;
}

}  // namespace

std::array<std::uint8_t, kVariantRecordBytes> variant_record(const ModelArchitecture& a) {
    return {static_cast<std::uint8_t>(a.norm_placement), static_cast<std::uint8_t>(a.norm),
            static_cast<std::uint8_t>(a.positions), static_cast<std::uint8_t>(a.feed_forward),
            static_cast<std::uint8_t>(a.tie_embeddings ? 1 : 0)};
}

bool read_variant_record(const std::array<std::uint8_t, kVariantRecordBytes>& record, ModelArchitecture& a) {
    if (record[0] > 1 || record[1] > 1 || record[2] > 2 || record[3] > 1 || record[4] > 1) return false;
    a.norm_placement = static_cast<NormPlacement>(record[0]);
    a.norm = static_cast<NormKind>(record[1]);
    a.positions = static_cast<PositionKind>(record[2]);
    a.feed_forward = static_cast<FeedForwardKind>(record[3]);
    a.tie_embeddings = record[4] != 0;
    return true;
}

std::uint64_t weights_file_size(const LanguageModel& model) {
    std::uint64_t size = kHeaderBytes;
    if (!model.architecture().has_defined_structure()) size += kVariantRecordBytes;
    for (const Tensor* t : parameters_of(model)) size += record_bytes(*t);
    return size;
}

void save_weights(const std::string& path, const LanguageModel& model) {
    const ModelArchitecture arch = model.architecture();
    const std::vector<Tensor*> parameters = parameters_of(model);
    // A failed save never destroys an existing weights file (see AtomicFileWriter).
    AtomicFileWriter writer(path);
    if (!writer.is_open()) throw std::runtime_error(kOpenFailed + path);
    std::ostream& out = writer.stream();

    out.write(kMagic, sizeof(kMagic));
    if (!out) fail(kWriteFailed);
    const bool defined = arch.has_defined_structure();
    write_pod(out, defined ? kVersion : kVariantVersion, kWriteFailed);
    for (std::uint64_t number : architecture_numbers(arch)) write_pod(out, number, kWriteFailed);
    write_pod(out, static_cast<std::uint8_t>(arch.has_bias ? 1 : 0), kWriteFailed);
    write_pod(out, static_cast<std::uint64_t>(parameters.size()), kWriteFailed);
    if (!defined) {
        for (std::uint8_t byte : variant_record(arch)) write_pod(out, byte, kWriteFailed);
    }

    for (const Tensor* t : parameters) {
        if (t == nullptr) fail("ZAZEDURU: parameter null.");
        if (!t->is_contiguous()) fail("ZAZEDURU: parameter harus contiguous.");
        write_pod(out, static_cast<std::int32_t>(t->dtype()), kWriteFailed);
        write_pod(out, static_cast<std::uint64_t>(t->ndim()), kWriteFailed);
        for (std::size_t d : t->shape().dimensions()) write_pod(out, static_cast<std::uint64_t>(d), kWriteFailed);
        const std::uint64_t nbytes = t->nbytes();
        write_pod(out, nbytes, kWriteFailed);
        if (nbytes > 0) {
            out.write(static_cast<const char*>(t->data()), static_cast<std::streamsize>(nbytes));
            if (!out) fail("ZAZEDURU: gagal menulis parameter.");
        }
    }
    // Flush, sync and rename over the target; until here an earlier file is untouched.
    if (!writer.commit()) fail(kWriteFailed);
}

bool weights_header_matches(const std::string& path, const LanguageModel& model) {
    InputFile file(path);
    if (!file.is_open()) return false;
    BoundedReader in(file.stream());
    try {
        read_header(in, model.architecture());
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

void load_weights(const std::string& path, LanguageModel& model) {
    const ModelArchitecture arch = model.architecture();
    const std::vector<Tensor*> parameters = model.parameters();
    // Only a regular file is read (see InputFile): a FIFO or device would block or never end.
    InputFile file(path);
    if (!file.is_open()) throw std::runtime_error(kOpenFailed + path);
    BoundedReader in(file.stream());

    const std::uint64_t count = read_header(in, arch);
    if (count != parameters.size()) fail("ZAZEDURU: jumlah parameter berbeda.");

    for (Tensor* t : parameters) {
        if (t == nullptr) fail("ZAZEDURU: parameter null.");
        const std::int32_t type_code = read_pod<std::int32_t>(in, kTruncated);
        const std::uint64_t ndim = read_pod<std::uint64_t>(in, kTruncated);
        // The dimension count is bounded by the bytes left before any dimension is read;
        // the dimensions are compared as they arrive and never stored.
        if (ndim > in.remaining() / sizeof(std::uint64_t)) fail(kTruncated);
        const auto& expected = t->shape().dimensions();
        bool same_shape = ndim == expected.size();
        for (std::uint64_t d = 0; d < ndim; ++d) {
            const std::uint64_t extent = read_pod<std::uint64_t>(in, kTruncated);
            if (same_shape && extent != expected[d]) same_shape = false;
        }
        const std::uint64_t nbytes = read_pod<std::uint64_t>(in, kTruncated);

        if (type_code != static_cast<std::int32_t>(t->dtype())) fail("ZAZEDURU: dtype parameter berbeda.");
        if (!same_shape) fail("ZAZEDURU: shape parameter berbeda.");
        if (nbytes != t->nbytes()) fail("ZAZEDURU: ukuran parameter berbeda.");
        if (!t->is_contiguous()) fail("ZAZEDURU: parameter harus contiguous.");
        // A short file is detected before the read, so the tensor is left as it was.
        if (nbytes > 0 && !in.read(t->data(), static_cast<std::size_t>(nbytes))) {
            fail("ZAZEDURU: gagal membaca parameter.");
        }
    }
}

}  // namespace kavri
