/*
 * Saves and loads a model's parameter tensors as one binary file: an 8-byte tag, a format version,
 * the architecture header, a parameter count, then one record per tensor of dtype code, dimension
 * count, extents, byte count and raw bytes. save_weights_file writes through AtomicFileWriter and
 * commits only after every record is written. load_weights_file reads through a BoundedReader and
 * checks the whole header against the caller's WeightsArchitecture before any tensor is touched.
 * Both take the same ordered list of tensor pointers, so records are matched to tensors purely by
 * position. Every failure surfaces as std::runtime_error.
 */
#include "python/weights_file.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/file_io.h"

// Raw little-endian integers and IEEE floats are written straight from memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the weights file is little-endian");

namespace zazeduru_python {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'R', 'W', '0', '0', '0', '1'};
// Written as a uint32 right after the tag; load refuses any other value before reading the
// architecture.
constexpr std::uint32_t kVersion = 1;

const char* const kOpenFailed = "ZAZEDURU: tidak dapat membuka file weights: ";
const char* const kWriteFailed = "ZAZEDURU: gagal menulis file weights.";
const char* const kTruncated = "ZAZEDURU: file weights rusak atau tidak lengkap.";

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

template <typename T>
void write_pod(std::ostream& out, const T& value, const char* message) {
    // Copies the object's bytes in host order, which the static_assert above ties to
    // little-endian, so T must be a plain fixed-width type.
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
    if (!out) fail(message);
}

template <typename T>
T read_pod(kavri::BoundedReader& in, const char* message) {
    T value{};
    // A short read throws with the caller's message instead of returning a partial value.
    if (!in.read_pod(value)) fail(message);
    return value;
}

}  // namespace

void save_weights_file(const std::string& path, const WeightsArchitecture& arch,
                       const std::vector<kavri::Tensor*>& parameters) {
    // A failed save never destroys an existing weights file (see AtomicFileWriter).
    kavri::AtomicFileWriter writer(path);
    if (!writer.is_open()) throw std::runtime_error(kOpenFailed + path);
    std::ostream& out = writer.stream();

    out.write(kMagic, sizeof(kMagic));
    if (!out) fail(kWriteFailed);
    write_pod(out, kVersion, kWriteFailed);
    write_pod(out, arch.vocab_size, kWriteFailed);
    write_pod(out, arch.max_seq_len, kWriteFailed);
    write_pod(out, arch.embed_dim, kWriteFailed);
    write_pod(out, arch.num_heads, kWriteFailed);
    write_pod(out, arch.hidden_dim, kWriteFailed);
    write_pod(out, arch.num_layers, kWriteFailed);
    // Stored as exactly 0 or 1; load compares the byte against those two values, so any other byte
    // counts as a different architecture.
    write_pod(out, static_cast<std::uint8_t>(arch.has_bias ? 1 : 0), kWriteFailed);
    write_pod(out, static_cast<std::uint64_t>(parameters.size()), kWriteFailed);

    for (const kavri::Tensor* t : parameters) {
        if (t == nullptr) fail("ZAZEDURU: parameter null.");
        // The payload is written as one block from data(), which holds the elements in order only
        // for a contiguous tensor.
        if (!t->is_contiguous()) fail("ZAZEDURU: parameter harus contiguous.");
        // The dtype enum's numeric value is what is stored, so renumbering the enum makes older
        // files fail load's dtype check.
        write_pod(out, static_cast<std::int32_t>(t->dtype()), kWriteFailed);
        write_pod(out, static_cast<std::uint64_t>(t->ndim()), kWriteFailed);
        // Extents are widened to uint64 so the layout does not depend on size_t; a shape [11, 6]
        // writes ndim 2, then 11 and 6, and with 4-byte elements nbytes 264.
        for (std::size_t d : t->shape().dimensions()) write_pod(out, static_cast<std::uint64_t>(d), kWriteFailed);
        const std::uint64_t nbytes = t->nbytes();
        write_pod(out, nbytes, kWriteFailed);
        // An empty tensor writes no payload; its record ends with the zero byte count.
        if (nbytes > 0) {
            out.write(static_cast<const char*>(t->data()), static_cast<std::streamsize>(nbytes));
            if (!out) fail("ZAZEDURU: gagal menulis parameter.");
        }
    }
    // Flush, sync and rename over the target; until here an earlier file is untouched.
    if (!writer.commit()) fail(kWriteFailed);
}

void load_weights_file(const std::string& path, const WeightsArchitecture& arch,
                       const std::vector<kavri::Tensor*>& parameters) {
    // Only a regular file is read (see InputFile): a FIFO or device would block or never end.
    kavri::InputFile file(path);
    if (!file.is_open()) throw std::runtime_error(kOpenFailed + path);
    kavri::BoundedReader in(file.stream());

    char magic[sizeof(kMagic)];
    if (!in.read(magic, sizeof(magic)) || std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
        fail("ZAZEDURU: magic weights tidak valid.");
    }
    if (read_pod<std::uint32_t>(in, kTruncated) != kVersion) fail("ZAZEDURU: versi format weights tidak didukung.");

    // Every header field is read before anything is compared.
    WeightsArchitecture stored;
    stored.vocab_size = read_pod<std::uint64_t>(in, kTruncated);
    stored.max_seq_len = read_pod<std::uint64_t>(in, kTruncated);
    stored.embed_dim = read_pod<std::uint64_t>(in, kTruncated);
    stored.num_heads = read_pod<std::uint64_t>(in, kTruncated);
    stored.hidden_dim = read_pod<std::uint64_t>(in, kTruncated);
    stored.num_layers = read_pod<std::uint64_t>(in, kTruncated);
    const std::uint8_t bias_byte = read_pod<std::uint8_t>(in, kTruncated);
    const std::uint64_t count = read_pod<std::uint64_t>(in, kTruncated);

    // Any mismatch throws here, before any tensor is read, so the parameters are left unchanged.
    if (stored.vocab_size != arch.vocab_size || stored.max_seq_len != arch.max_seq_len ||
        stored.embed_dim != arch.embed_dim || stored.num_heads != arch.num_heads ||
        stored.hidden_dim != arch.hidden_dim || stored.num_layers != arch.num_layers ||
        bias_byte != (arch.has_bias ? 1 : 0)) {
        fail("ZAZEDURU: arsitektur model berbeda dengan file weights.");
    }
    if (count != parameters.size()) fail("ZAZEDURU: jumlah parameter berbeda.");

    // A failure in a later record leaves the tensors before it already overwritten and the rest
    // unchanged.
    for (kavri::Tensor* t : parameters) {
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

        // The checks run only after the whole record header is consumed: dtype, then shape, then
        // byte count, then contiguity, each with its own message.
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

}  // namespace zazeduru_python
