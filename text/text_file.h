#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/file_io.h"

namespace kavri {

// Shared plumbing of the vocabulary and tokenizer files: both are byte-exact text with
// length-prefixed free text, read with the usual formatted extraction of words and
// numbers. See Note [hostile files]: every length read from a file is checked against
// the bytes the file still holds before anything is allocated, so a crafted length ends
// in the same error as a file that runs out of input.

// True for the six bytes that formatted extraction treats as whitespace in the
// classic locale (space, tab, line feed, vertical tab, form feed, carriage return).
inline bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

class TextFileReader {
public:
    // Opens for binary reading; anything but a regular file, and a path holding a NUL
    // byte, is refused (see InputFile).
    explicit TextFileReader(const std::string& path);

    bool is_open() const { return file_.is_open(); }
    std::istream& stream() { return in_; }

    // Reads the first line up to LF and tells whether it is exactly `expected`. Reads at
    // most one byte more than `expected` holds, so a file without LF is not slurped.
    bool read_header_line(const std::string& expected);

    // Formatted extraction of a whitespace-delimited word, compared with `tag`. A word
    // longer than the tag is not read to its end (the comparison already failed). Sets
    // the fail bit when no word is left.
    bool extract_tag(const char* tag);

    // Reads exactly n bytes. When fewer remain (or the stream already failed) the stream
    // is marked failed and nothing is allocated.
    bool read_bytes(std::uint64_t n, std::string& out);

    // Bytes between the read position and the end of the file; 0 for a failed stream.
    std::uint64_t remaining();

private:
    bool read_header_line_unguarded(const std::string& expected);
    bool extract_tag_unguarded(const char* tag);

    InputFile file_;
    std::istream& in_;
    std::uint64_t size_ = 0;
};

}  // namespace kavri
