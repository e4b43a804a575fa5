/*
 * Streams a list of text files as normalised UTF-8, in blocks that end on document boundaries, and
 * builds fingerprints and samples on that stream. Each file is first measured (its bytes less a
 * leading byte-order mark and CR LF pairs), then read in 1 MiB chunks. While reading, CR LF and
 * lone CR become LF, the mark is dropped, UTF-8 is checked with split characters carried to the
 * next chunk, and the output is hashed. finish_file compares the emitted length with the measure,
 * so a file changed between the two passes is refused. next cuts pending text at the last line end
 * or file end.
 */
#include "text/corpus_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/file_io.h"

namespace kavri {

namespace {

constexpr std::size_t kChunk = 1 << 20;

std::string quoted(const std::string& path) { return escape_bytes(path); }

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw std::runtime_error("CorpusReader: " + quoted(path) + " " + what);
}

// Refuses an embedded NUL first, since c_str() would silently cut the path there. It then opens
// without blocking or taking a controlling terminal, and accepts only a regular file.
int open_regular(const std::string& path) {
    if (path.find('\0') != std::string::npos) fail(path, "cannot be opened");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) fail(path, "does not exist");
        fail(path, "cannot be opened");
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        fail(path, S_ISDIR(info.st_mode) ? "is a directory, not a text file" : "is not a regular file");
    }
    return fd;
}

// Reads up to n bytes; 0 at the end of the file.
std::size_t read_some(int fd, char* data, std::size_t n, const std::string& path) {
    // Retries reads interrupted by a signal; any other error throws.
    for (;;) {
        const ssize_t got = ::read(fd, data, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) fail(path, "cannot be read");
    }
}

// The whitespace of str.strip(): the characters a text made only of is refused as empty.
bool is_space_code_point(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Expects a sequence already checked by utf8_char_length. The lead byte keeps its low bits under
// 0x7F >> length (0x0F for length 3), and each continuation byte adds six bits.
std::uint32_t code_point(const unsigned char* p, int length) {
    if (length == 1) return p[0];
    std::uint32_t c = p[0] & (0x7F >> length);
    for (int k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3F);
    return c;
}

// Normalised length of a file: its bytes, less a leading byte-order mark and one byte per
// CR LF pair.
std::uint64_t measure(const std::string& path) {
    const int fd = open_regular(path);
    std::string buffer(kChunk, '\0');
    std::uint64_t total = 0;
    std::uint64_t pairs = 0;
    bool after_cr = false;
    bool first = true;
    std::uint64_t bom = 0;
    try {
        for (;;) {
            const std::size_t got = read_some(fd, &buffer[0], kChunk, path);
            if (got == 0) break;
            const char* data = buffer.data();
            // The mark is recognised only at the start of the first chunk, as in read_chunk.
            if (first && got >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) bom = 3;
            first = false;
            // A CR at the end of the previous chunk pairs with an LF at the start of this one, so
            // pairs split across chunks still count once.
            if (after_cr && data[0] == '\n') ++pairs;
            for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\r', data + got - p)));) {
                ++p;
                if (p < data + got && *p == '\n') ++pairs;
            }
            after_cr = data[got - 1] == '\r';
            total += got;
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // For example, 10 bytes with a mark and two CR LF pairs measure 5.
    return total - bom - pairs;
}

}  // namespace

CorpusReader::CorpusReader(std::vector<std::string> paths) : paths_(std::move(paths)) {
    if (paths_.empty()) throw std::invalid_argument("CorpusReader: no files given");
}

CorpusReader::~CorpusReader() {
    if (fd_ >= 0) ::close(fd_);  // a read that failed part-way
}

// Measures the file before opening it for reading, and resets all per-file state. The 8-byte
// little-endian length is hashed before the text, so files ab + c and a + bc fingerprint
// differently.
void CorpusReader::open_next_file() {
    path_ = paths_[next_path_++];
    expected_ = measure(path_);
    fd_ = open_regular(path_);
    emitted_ = 0;
    raw_offset_ = 0;
    raw_line_ = 1;
    at_start_ = true;
    after_cr_ = false;
    has_text_ = false;
    carry_.clear();
    std::uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(expected_ >> (8 * i));
    hash_.update(length, 8);
}

// Called when read returns 0. Any carried bytes, whether an incomplete character or a short prefix
// of the mark, fail the file as not UTF-8 at the offset where they start.
void CorpusReader::finish_file() {
    ::close(fd_);
    fd_ = -1;
    if (!carry_.empty()) {
        const unsigned char byte = static_cast<unsigned char>(carry_[0]);
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        fail(path_, "is not UTF-8 text (byte 0x" + std::string(hex) + " on line " + std::to_string(raw_line_) +
                        ", offset " + std::to_string(raw_offset_) + ")");
    }
    if (emitted_ != expected_) fail(path_, "changed while it was read");
    // A file made only of whitespace, as is_space_code_point defines it, counts as empty.
    if (!has_text_) fail(path_, "is empty");
    // The last line without LF ends its document here.
    if (!pending_.empty() && pending_.back() != '\n') pending_breaks_.push_back(pending_.size());
}

// Opens the next file when none is open, and returns false only once every file is done. Each call
// appends one chunk's normalised text to pending_, or finishes the file at its end.
bool CorpusReader::read_chunk() {
    if (fd_ < 0) {
        if (next_path_ == paths_.size()) return false;
        open_next_file();
    }
    // Carried bytes go in front of the new data so a split character is decoded whole.
    raw_.assign(carry_);
    const std::size_t carried = carry_.size();
    raw_.resize(carried + kChunk);
    std::size_t got;
    try {
        got = read_some(fd_, &raw_[carried], kChunk, path_);
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    raw_.resize(carried + got);
    carry_.clear();
    if (got == 0) {
        carry_.assign(raw_);
        finish_file();
        return true;
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(raw_.data());
    const std::size_t size = raw_.size();
    std::size_t i = 0;
    if (at_start_) {
        // A file whose first bytes could still be the start of the mark is held back until three
        // bytes arrive or the file ends.
        if (size < 3 && std::memcmp(data, "\xEF\xBB\xBF", size) == 0) {
            carry_.assign(raw_);  // too short to tell yet
            return true;
        }
        at_start_ = false;
        if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) i = 3;
    }
    const std::uint64_t start_offset = raw_offset_;  // raw offset of data[0]: the carried bytes come first
    const std::size_t before = pending_.size();
    pending_.resize(before + size);
    char* out = &pending_[before];
    std::size_t written = 0;
    while (i < size) {
        // Runs of ASCII other than CR copy straight through.
        const unsigned char c = data[i];
        if (c < 0x80) {
            // A CR becomes LF, and after_cr_ drops the LF that follows, even when that LF arrives
            // in the next chunk.
            if (c == '\r') {
                out[written++] = '\n';
                after_cr_ = true;
                ++i;
                continue;
            }
            if (c == '\n') {
                ++raw_line_;
                if (after_cr_) {
                    after_cr_ = false;
                    ++i;
                    continue;
                }
            }
            after_cr_ = false;
            if (!has_text_ && !is_space_code_point(c)) has_text_ = true;
            out[written++] = static_cast<char>(c);
            ++i;
            continue;
        }
        after_cr_ = false;
        const int length = utf8_char_length(data + i, size - i);
        // Negative means the character runs past the chunk, so its bytes are carried; zero means
        // the bytes are not valid UTF-8.
        if (length < 0) {
            carry_.assign(raw_, i, size - i);
            raw_offset_ = start_offset + i;
            break;
        }
        if (length == 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02x", c);
            fail(path_, "is not UTF-8 text (byte 0x" + std::string(hex) + " on line " + std::to_string(raw_line_) +
                            ", offset " + std::to_string(start_offset + i) + ")");
        }
        if (!has_text_ && !is_space_code_point(code_point(data + i, length))) has_text_ = true;
        std::memcpy(out + written, data + i, static_cast<std::size_t>(length));
        written += static_cast<std::size_t>(length);
        i += static_cast<std::size_t>(length);
    }
    // Nothing carried means the whole chunk was consumed.
    if (carry_.empty()) raw_offset_ = start_offset + size;
    pending_.resize(before + written);
    // Only normalised output is hashed, so a file with CR LF line ends and the same text with LF
    // fingerprint the same.
    hash_.update(out, written);
    emitted_ += written;
    text_bytes_ += written;
    return true;
}

// Reads until at least target_bytes are pending or the input ends; a single document longer than
// the target is read through to its end. breaks receives the ends of file-final documents that
// lack an LF.
bool CorpusReader::next(std::size_t target_bytes, std::string& text, std::vector<std::size_t>& breaks) {
    text.clear();
    breaks.clear();
    bool more = true;
    std::size_t cut = 0;
    for (;;) {
        while (more && pending_.size() < target_bytes) more = read_chunk();
        // The last document end in what is pending: after an LF, or a file's last line.
        std::size_t end = 0;
        const void* lf = pending_.empty() ? nullptr : ::memrchr(pending_.data(), '\n', pending_.size());
        if (lf != nullptr) end = static_cast<const char*>(lf) - pending_.data() + 1;
        if (!pending_breaks_.empty()) end = std::max(end, pending_breaks_.back());
        if (!more) end = pending_.size();  // every file finished: all of it is whole documents
        if (end > 0 || !more) {
            cut = end;
            break;
        }
        more = read_chunk();  // one document longer than the target: read on
    }
    // Zero only when the input is exhausted and nothing is pending. The digest is finished once,
    // and false is returned from then on.
    if (cut == 0) {
        if (!hashed_) {
            digest_ = hash_.finish();
            hashed_ = true;
        }
        pending_.clear();
        pending_breaks_.clear();
        return false;
    }
    text.assign(pending_, 0, cut);
    pending_.erase(0, cut);
    std::size_t kept = 0;
    // Breaks inside the cut go to the caller, and later ones shift by cut: a break at 900 after a
    // cut of 600 becomes 300.
    for (const std::size_t b : pending_breaks_) {
        if (b <= cut) {
            breaks.push_back(b);
        } else {
            pending_breaks_[kept++] = b - cut;
        }
    }
    pending_breaks_.resize(kept);
    return true;
}

Sha256::Digest CorpusReader::fingerprint() {
    if (!hashed_) throw std::logic_error("CorpusReader::fingerprint: the corpus has not been read to its end");
    return digest_;
}

// Sums stat sizes and skips paths that are missing or not regular, so the total is of raw bytes
// before normalisation.
std::uint64_t corpus_file_bytes(const std::vector<std::string>& paths) {
    std::uint64_t total = 0;
    for (const std::string& path : paths) {
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) total += static_cast<std::uint64_t>(info.st_size);
    }
    return total;
}

// Reads every file only to finish the hash; the text itself is discarded.
std::string corpus_fingerprint(const std::vector<std::string>& paths) {
    CorpusReader reader(paths);
    std::string text;
    std::vector<std::size_t> breaks;
    while (reader.next(std::size_t{16} << 20, text, breaks)) {
    }
    return Sha256::hex(reader.fingerprint());
}

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

// Each document is kept independently when its hash falls below the threshold, so the sample's
// size tracks target_bytes and depends only on the seed, the files and document order.
std::vector<std::string> sample_corpus_documents(const std::vector<std::string>& paths, std::uint64_t target_bytes,
                                                 std::uint64_t seed) {
    const std::uint64_t total = corpus_file_bytes(paths);
    const bool keep_all = target_bytes >= total;
    // Kept when the hash is below threshold = target / total scaled to 2^64.
    const long double share = total == 0 ? 1.0L : static_cast<long double>(target_bytes) / total;
    // A target of 25 MB out of 100 MB gives a share of 0.25 and a threshold near 2^62, keeping
    // about a quarter of the documents.
    const std::uint64_t threshold = static_cast<std::uint64_t>(share * 18446744073709551615.0L);
    const std::uint64_t key = splitmix64(seed);
    CorpusReader reader(paths);
    std::vector<std::string> sample;
    std::string text;
    std::vector<std::size_t> breaks;
    std::uint64_t index = 0;
    while (reader.next(std::size_t{4} << 20, text, breaks)) {
        BlockDocuments documents(text, breaks);
        std::size_t begin, end;
        while (documents.next(begin, end)) {
            // index counts every document across all files, so the same seed over the same files
            // picks the same documents.
            if (keep_all || splitmix64(key ^ index) < threshold) sample.emplace_back(text, begin, end - begin);
            ++index;
        }
    }
    return sample;
}

}  // namespace kavri
