/*
 * Stores a corpus's token ids in a file that is memory-mapped read-only and read in place. The
 * file is a fixed-size header (magic, version, id width of 2 or 4 bytes, id count, vocabulary
 * size, tokenizer and text fingerprints, and a checksum of the ids) followed by the ids.
 * build_token_cache encodes the corpus block by block, streams and checksums the ids, then seeks
 * back to fill in the header before reopening the file. TokenCache::open validates the header and
 * size, and with verify also recomputes the checksum and range-checks every id.
 * open_or_build_token_cache reuses a file only when its tokenizer fingerprint, vocabulary size and
 * text fingerprint all match, and rebuilds it otherwise.
 */
#include "train/token_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "core/file_io.h"
#include "text/batch_encoder.h"
#include "text/corpus_reader.h"

// Ids are written from memory as they are and read straight from the mapping, so the little-endian
// layout holds only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the token cache is read and written in place");

namespace kavri {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'R', 'T', 'O', 'K', 'C', '1'};
constexpr std::uint32_t kVersion = 1;

// memcpy lets a field be read at any offset of the mapping regardless of alignment; no bytes are
// swapped, which the static_assert makes correct.
template <typename T>
T read_le(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

template <typename T>
void put_le(unsigned char* p, T value) {
    std::memcpy(p, &value, sizeof(T));
}

// n must be from 1 to 63, since a shift by 64 is undefined; only 31 and 27 are used.
inline std::uint64_t rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("TokenCache::open: " + what); }

}  // namespace

// Four lanes, each seeded differently, take the four successive 8-byte words of every 32-byte
// stripe.
TokenCacheChecksum::TokenCacheChecksum() : lanes_{kPrime1, kPrime2, kPrime1 ^ kPrime2, ~kPrime1} {}

void TokenCacheChecksum::mix(std::size_t lane, std::uint64_t word) {
    lanes_[lane] = rotl(lanes_[lane] + word * kPrime2, 31) * kPrime1;
}

// Gives the same result however the data is split across calls: bytes that do not fill a stripe
// wait in buffer_ until a later call completes it. Updates of 20 then 50 bytes: the first buffers
// 20; the second adds 12 to the buffer and mixes it, mixes one whole 32-byte stripe, and buffers
// the last 6.
void TokenCacheChecksum::update(const void* data, std::size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    bytes_ += size;
    if (buffered_ > 0) {
        const std::size_t take = std::min(size, sizeof buffer_ - buffered_);
        std::memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        size -= take;
        // This return is needed: without it, the code below would set buffered_ to the 0 bytes
        // left and drop what was just buffered.
        if (buffered_ < sizeof buffer_) return;
        for (std::size_t k = 0; k < 4; ++k) mix(k, read_le<std::uint64_t>(buffer_ + 8 * k));
        buffered_ = 0;
    }
    for (; size >= 32; p += 32, size -= 32) {
        for (std::size_t k = 0; k < 4; ++k) mix(k, read_le<std::uint64_t>(p + 8 * k));
    }
    std::memcpy(buffer_, p, size);
    buffered_ = size;
}

// Mixes the up to 31 leftover bytes word by word into the lanes in order, zero-padding a final
// partial word. It then folds the total length and the four lanes into one value and scrambles its
// bits. The length term keeps 5 and 8 zero bytes apart, though both mix the same zero word into
// lane 0.
std::uint64_t TokenCacheChecksum::finish() {
    std::size_t k = 0;
    for (; 8 * (k + 1) <= buffered_; ++k) mix(k, read_le<std::uint64_t>(buffer_ + 8 * k));
    if (buffered_ % 8 != 0) {
        unsigned char tail[8] = {};
        std::memcpy(tail, buffer_ + 8 * k, buffered_ % 8);
        mix(k, read_le<std::uint64_t>(tail));
    }
    std::uint64_t h = bytes_ * kPrime1;
    for (const std::uint64_t lane : lanes_) h = rotl(h ^ lane, 27) * kPrime1 + kPrime2;
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    return h;
}

// One-shot form over a whole buffer, equal to streaming the same bytes through update in any
// split. open uses it to check the value that build_token_cache computed while streaming.
std::uint64_t token_cache_checksum(const void* data, std::size_t bytes) {
    TokenCacheChecksum checksum;
    checksum.update(data, bytes);
    return checksum.finish();
}

// Once cache owns the mapping, a failed check anywhere below unmaps it through the destructor when
// the exception discards cache.
std::shared_ptr<const TokenCache> TokenCache::open(const std::string& path, bool verify) {
    if (path.find('\0') != std::string::npos) fail("cannot open file");
    // O_NONBLOCK keeps a FIFO or device from blocking the open before the regular-file check below
    // refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) fail("cannot open file");
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        fail("cannot open file");
    }
    const std::uint64_t file_bytes = static_cast<std::uint64_t>(info.st_size);
    // A file shorter than the header is refused before mapping, which also rules out mapping zero
    // bytes.
    if (file_bytes < kTokenCacheHeaderBytes) {
        ::close(fd);
        fail("file too short for its header");
    }
    void* map = ::mmap(nullptr, static_cast<std::size_t>(file_bytes), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);  // the mapping stays valid
    if (map == MAP_FAILED) fail("cannot map file");
    std::shared_ptr<TokenCache> cache(new TokenCache());
    cache->map_ = map;
    cache->map_bytes_ = static_cast<std::size_t>(file_bytes);
    const unsigned char* header = static_cast<const unsigned char*>(map);

    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) fail("not a token cache file");
    if (read_le<std::uint32_t>(header + 8) != kVersion) fail("unsupported version");
    const std::uint32_t width = read_le<std::uint32_t>(header + 12);
    if (width != 2 && width != 4) fail("invalid id width");
    const std::uint64_t count = read_le<std::uint64_t>(header + 16);
    const std::uint64_t vocab_size = read_le<std::uint64_t>(header + 24);
    // The vocabulary must fit the id width: at most 65536 for width 2 and 2^32 for width 4.
    const std::uint64_t largest = width == 2 ? std::uint64_t{1} << 16 : std::uint64_t{1} << 32;
    if (vocab_size == 0 || vocab_size > largest) fail("invalid vocabulary size");
    // The header's fields end at byte 104, after the 8-byte checksum at 96; every byte from there
    // to the header's end must be zero.
    for (std::size_t i = 104; i < kTokenCacheHeaderBytes; ++i) {
        if (header[i] != 0) fail("invalid header");
    }
    const std::uint64_t payload = file_bytes - kTokenCacheHeaderBytes;
    // The first test keeps count * width from overflowing; together the tests demand a payload of
    // exactly count ids. With 10 ids of width 2, 20 payload bytes pass and 21 are refused.
    if (count > payload / width || count * width != payload) fail("size does not match the id count");

    cache->ids_ = header + kTokenCacheHeaderBytes;
    cache->count_ = static_cast<std::size_t>(count);
    cache->width_ = width;
    cache->vocab_size_ = vocab_size;
    std::memcpy(cache->tokenizer_fingerprint_.data(), header + 32, 32);
    std::memcpy(cache->text_fingerprint_.data(), header + 64, 32);
    // Verification reads every id, a full pass over the file. build_token_cache skips it for the
    // file it has just written.
    if (verify) {
        if (token_cache_checksum(cache->ids_, static_cast<std::size_t>(payload)) != read_le<std::uint64_t>(header + 96))
            fail("checksum mismatch");
        for (std::size_t i = 0; i < cache->count_; ++i) {
            if (cache->at(i) >= vocab_size) fail("id out of range");
        }
        // The check touched every page; handing them back keeps a verified cache from
        // counting as resident memory of the process until batches read it again (the
        // pages stay in the page cache; the mapping is shared and read-only, so they are
        // read back unchanged).
        ::madvise(cache->map_, cache->map_bytes_, MADV_DONTNEED);
    }
    return cache;
}

TokenCache::~TokenCache() {
    if (map_ != nullptr) ::munmap(map_, map_bytes_);
}

// Bounds-checked read of one id, widened to 32 bits whatever the stored width.
std::uint32_t TokenCache::at(std::size_t index) const {
    if (index >= count_) throw std::out_of_range("TokenCache::at: index out of range");
    return width_ == 2 ? read_le<std::uint16_t>(ids_ + 2 * index) : read_le<std::uint32_t>(ids_ + 4 * index);
}

void TokenCache::copy(std::size_t begin, std::size_t count, std::int64_t* out) const {
    // The test is written as count > count_ - begin so that begin + count is never computed and
    // cannot overflow; out must hold count values.
    if (begin > count_ || count > count_ - begin) throw std::out_of_range("TokenCache::copy: range out of range");
    if (width_ == 2) {
        const std::uint16_t* ids = reinterpret_cast<const std::uint16_t*>(ids_) + begin;
        for (std::size_t i = 0; i < count; ++i) out[i] = ids[i];
    } else {
        const std::uint32_t* ids = reinterpret_cast<const std::uint32_t*>(ids_) + begin;
        for (std::size_t i = 0; i < count; ++i) out[i] = ids[i];
    }
}

// Hashes a text rendering of what decides the ids: the vocabulary as write renders it, the config
// settings and every merge rule in order. Each part of a rule is preceded by its length, so the
// left and right strings cannot run into each other. The BYTE_FALLBACK line is written only when
// that setting is on.
Sha256::Digest tokenizer_fingerprint(const BPETokenizer& tokenizer) {
    std::ostringstream out;
    tokenizer.vocabulary().write(out);
    const BPETokenizer::Config& config = tokenizer.config();
    out << "VOCAB_SIZE " << config.vocab_size << "\nMIN_FREQUENCY " << config.min_frequency << "\nADD_BOS "
        << (config.add_bos ? 1 : 0) << "\nADD_EOS " << (config.add_eos ? 1 : 0)
        << (config.byte_fallback ? "\nBYTE_FALLBACK 1" : "") << "\nMERGES "
        << tokenizer.merges().size() << '\n';
    for (const BPETokenizer::MergeRule& rule : tokenizer.merges())
        out << rule.left.size() << ' ' << rule.left << ' ' << rule.right.size() << ' ' << rule.right << ' '
            << rule.token_id << '\n';
    Sha256 hash;
    hash.update(out.str());
    return hash.finish();
}

std::shared_ptr<const TokenCache> build_token_cache(const BPETokenizer& tokenizer,
                                                    const std::vector<std::string>& paths, const std::string& path,
                                                    std::size_t block_bytes, const TokenCacheProgress& progress) {
    // The header is first written as zeros to reserve its place, and the ids follow block by
    // block. Once the count, checksum and text fingerprint are known, the real header is written
    // over the zeros.
    const BatchEncoder encoder(tokenizer);
    const std::uint64_t vocab_size = tokenizer.vocabulary().size();
    if (vocab_size > (std::uint64_t{1} << 32)) throw std::runtime_error("build_token_cache: vocabulary too large");
    // A vocabulary of 50000 ids takes width 2, one of 70000 takes width 4.
    const std::uint32_t width = vocab_size <= (std::uint64_t{1} << 16) ? 2 : 4;
    CorpusReader reader(paths);

    AtomicFileWriter file(path);
    if (!file.is_open()) throw std::runtime_error("build_token_cache: cannot open file");
    std::ostream& out = file.stream();
    unsigned char header[kTokenCacheHeaderBytes] = {};
    out.write(reinterpret_cast<const char*>(header), sizeof header);

    std::string text;
    std::vector<std::size_t> breaks;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint16_t> narrow;
    std::uint64_t count = 0;
    std::uint64_t text_bytes = 0;
    TokenCacheChecksum checksum;
    while (reader.next(block_bytes, text, breaks)) {
        ids.clear();
        encoder.encode_text(text, breaks, ids);
        const char* bytes;
        std::size_t size;
        if (width == 2) {
            // Width 2 is chosen only for vocabularies of at most 65536 ids, so each id is copied
            // to 16 bits.
            narrow.assign(ids.begin(), ids.end());
            bytes = reinterpret_cast<const char*>(narrow.data());
            size = narrow.size() * 2;
        } else {
            bytes = reinterpret_cast<const char*>(ids.data());
            size = ids.size() * 4;
        }
        out.write(bytes, static_cast<std::streamsize>(size));
        // The checksum sees exactly the bytes written, in the same order, so open's recomputation
        // over the payload reproduces it.
        checksum.update(bytes, size);
        count += ids.size();
        if (!out) throw std::runtime_error("build_token_cache: write failure");
        text_bytes += text.size();
        // true marks progress while building; open_or_build_token_cache passes false when it only
        // rereads the text to fingerprint it.
        if (progress) progress(true, text_bytes);
    }
    std::memcpy(header, kMagic, sizeof kMagic);
    put_le<std::uint32_t>(header + 8, kVersion);
    put_le<std::uint32_t>(header + 12, width);
    put_le<std::uint64_t>(header + 16, count);
    put_le<std::uint64_t>(header + 24, vocab_size);
    const Sha256::Digest tokenizer_digest = tokenizer_fingerprint(tokenizer);
    const Sha256::Digest text_digest = reader.fingerprint();
    std::memcpy(header + 32, tokenizer_digest.data(), 32);
    std::memcpy(header + 64, text_digest.data(), 32);
    put_le<std::uint64_t>(header + 96, checksum.finish());
    out.seekp(0);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    if (!out || !file.commit()) throw std::runtime_error("build_token_cache: write failure");
    // Reopened without verify, since its checksum and ids were produced just above.
    return TokenCache::open(path, false);
}

std::shared_ptr<const TokenCache> open_or_build_token_cache(const BPETokenizer& tokenizer,
                                                            const std::vector<std::string>& paths,
                                                            const std::string& path, bool* rebuilt,
                                                            const TokenCacheProgress& progress,
                                                            const std::string& text_fingerprint) {
    // Any std::runtime_error, whether from open, the "stale" signal or elsewhere in this block,
    // leads to a rebuild. A non-empty text_fingerprint is compared as hex without reading the
    // corpus; otherwise the whole corpus is read once just to fingerprint it.
    try {
        std::shared_ptr<const TokenCache> cache = TokenCache::open(path, true);
        if (cache->tokenizer_fingerprint() == tokenizer_fingerprint(tokenizer) &&
            cache->vocab_size() == tokenizer.vocabulary().size()) {
            if (!text_fingerprint.empty()) {
                if (Sha256::hex(cache->text_fingerprint()) == text_fingerprint) {
                    if (rebuilt != nullptr) *rebuilt = false;
                    return cache;
                }
                // Thrown only to leave the try block; the catch below turns it into a rebuild.
                throw std::runtime_error("stale");  // another text: built again below
            }
            CorpusReader reader(paths);
            std::string text;
            std::vector<std::size_t> breaks;
            std::uint64_t text_bytes = 0;
            // Reads the corpus in 8 MiB blocks and discards the text; only the reader's
            // fingerprint is used.
            while (reader.next(std::size_t{8} << 20, text, breaks)) {
                text_bytes += text.size();
                if (progress) progress(false, text_bytes);
            }
            if (cache->text_fingerprint() == reader.fingerprint()) {
                if (rebuilt != nullptr) *rebuilt = false;
                return cache;
            }
        }
    } catch (const std::runtime_error&) {
        // Missing, damaged or foreign: built again below. A text that cannot be read fails
        // there with its own message.
    }
    // Reached on any mismatch as well as on any failure to open, and rebuilt is set before
    // building, so it is true even if the build throws.
    if (rebuilt != nullptr) *rebuilt = true;
    return build_token_cache(tokenizer, paths, path, std::size_t{8} << 20, progress);
}

}  // namespace kavri
