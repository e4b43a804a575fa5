#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "text/sha256.h"

namespace kavri {

// Streams the text of files the way the command line takes a corpus, without holding more
// than one block of it: each file must be UTF-8 (checked strictly: no overlong forms, no
// surrogates, nothing above U+10FFFF) and hold something besides whitespace; a leading
// byte-order mark is dropped; CR LF and a lone CR become LF.
//
// Documents are the lines with their LF; the last line of a file without LF is a document
// of its own when it is not empty. A document never spans two files.
//
// The fingerprint is SHA-256 over, for each file in order, the byte length of its
// normalised text as 8 little-endian bytes followed by that text: the fingerprint a run
// records of its training text. The length comes first, so every file is read twice: once
// to measure it, once to stream it; a file that changes in between is refused.
class CorpusReader {
public:
    explicit CorpusReader(std::vector<std::string> paths);
    ~CorpusReader();
    CorpusReader(const CorpusReader&) = delete;
    CorpusReader& operator=(const CorpusReader&) = delete;

    // Replaces `text` by the next whole documents, at least `target_bytes` of them unless
    // the corpus ends first (a single longer document is kept whole). `breaks` receives the
    // offsets in `text` where a document ends without an LF (a file's last line). False,
    // with both emptied, once everything has been read.
    bool next(std::size_t target_bytes, std::string& text, std::vector<std::size_t>& breaks);

    // After next() returned false.
    Sha256::Digest fingerprint();
    std::uint64_t text_bytes() const { return text_bytes_; }

private:
    void open_next_file();
    // Reads one chunk of the current file into pending_; false at the end of the corpus.
    bool read_chunk();
    void finish_file();

    std::vector<std::string> paths_;
    std::size_t next_path_ = 0;
    int fd_ = -1;
    std::string path_;              // the file being read
    std::uint64_t expected_ = 0;    // its normalised length, from the measuring pass
    std::uint64_t emitted_ = 0;     // normalised bytes of it so far
    std::uint64_t raw_offset_ = 0;  // raw bytes of it consumed (for messages)
    std::uint64_t raw_line_ = 1;
    bool at_start_ = true;          // nothing of the file read yet (byte-order mark)
    bool after_cr_ = false;         // the last raw byte was a CR (a following LF is dropped)
    bool has_text_ = false;         // a character other than whitespace was seen
    std::string carry_;             // an incomplete character at a chunk's end
    std::string raw_;
    std::string pending_;           // normalised text not handed out yet
    std::vector<std::size_t> pending_breaks_;
    Sha256 hash_;
    bool hashed_ = false;
    Sha256::Digest digest_{};
    std::uint64_t text_bytes_ = 0;
};

// The documents of one block from CorpusReader::next, in order: each runs up to and
// including an LF, or up to a break (a file's last line without LF), whichever comes first.
class BlockDocuments {
public:
    BlockDocuments(const std::string& text, const std::vector<std::size_t>& breaks) : text_(text), breaks_(breaks) {}

    // The next document as [begin, end) in the text; false after the last.
    bool next(std::size_t& begin, std::size_t& end) {
        if (begin_ >= text_.size()) return false;
        const char* data = text_.data();
        const void* lf = std::memchr(data + begin_, '\n', text_.size() - begin_);
        std::size_t stop = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1 : text_.size();
        while (next_break_ < breaks_.size() && breaks_[next_break_] <= begin_) ++next_break_;
        if (next_break_ < breaks_.size() && breaks_[next_break_] < stop) stop = breaks_[next_break_];
        begin = begin_;
        end = stop;
        begin_ = stop;
        return true;
    }

private:
    const std::string& text_;
    const std::vector<std::size_t>& breaks_;
    std::size_t begin_ = 0;
    std::size_t next_break_ = 0;
};

// The files' sizes on disk summed (what is not a readable regular file counts 0): the scale
// for progress and sampling, known before the text is read.
std::uint64_t corpus_file_bytes(const std::vector<std::string>& paths);

// The fingerprint of the files' normalised text, as lowercase hexadecimal.
std::string corpus_fingerprint(const std::vector<std::string>& paths);

// About `target_bytes` of the corpus's documents drawn from all of it, fixed by `seed`:
// document number i (counted from 0 over all files) is kept when a hash of (seed, i) falls
// below target / total, total being the files' sizes on disk; the kept documents come in
// corpus order. Everything is kept when the target reaches the total. Streams the text, so
// memory holds the sample and one block.
std::vector<std::string> sample_corpus_documents(const std::vector<std::string>& paths, std::uint64_t target_bytes,
                                                 std::uint64_t seed);

}  // namespace kavri
