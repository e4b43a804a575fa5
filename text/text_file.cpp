#include "text/text_file.h"

#include <cstring>

namespace kavri {

TextFileReader::TextFileReader(const std::string& path) : file_(path), in_(file_.stream()) {
    if (file_.is_open()) size_ = stream_remaining(in_);
}

// The two readers below walk the stream buffer directly, so they turn its exceptions
// (a failing read may throw) into a bad stream, as the stream's own functions do.
bool TextFileReader::read_header_line(const std::string& expected) {
    try {
        return read_header_line_unguarded(expected);
    } catch (...) {
        in_.setstate(std::ios::badbit);
        return false;
    }
}

bool TextFileReader::extract_tag(const char* tag) {
    try {
        return extract_tag_unguarded(tag);
    } catch (...) {
        in_.setstate(std::ios::badbit);
        return false;
    }
}

bool TextFileReader::read_header_line_unguarded(const std::string& expected) {
    std::streambuf* buffer = in_.rdbuf();
    std::string line;
    while (line.size() <= expected.size()) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in_.setstate(std::ios::eofbit);
            break;
        }
        if (c == '\n') return line == expected;
        line.push_back(static_cast<char>(c));
    }
    // Either the input ended before an LF, or the line is already longer than expected.
    // A last line without LF still counts as a line, as getline would read it.
    return in_.eof() && line == expected;
}

bool TextFileReader::extract_tag_unguarded(const char* tag) {
    if (!in_.good()) {
        in_.setstate(std::ios::failbit);
        return false;
    }
    std::streambuf* buffer = in_.rdbuf();
    const std::size_t tag_length = std::strlen(tag);
    int c = buffer->sgetc();
    while (c != std::char_traits<char>::eof() && is_ascii_space(static_cast<unsigned char>(c))) c = buffer->snextc();
    std::string word;
    while (c != std::char_traits<char>::eof() && !is_ascii_space(static_cast<unsigned char>(c))) {
        if (word.size() > tag_length) return false;  // longer than the tag: a mismatch already
        word.push_back(static_cast<char>(c));
        c = buffer->snextc();
    }
    if (c == std::char_traits<char>::eof()) in_.setstate(std::ios::eofbit);
    if (word.empty()) {
        in_.setstate(std::ios::failbit);
        return false;
    }
    return word == tag;
}

std::uint64_t TextFileReader::remaining() {
    if (!in_.good()) return 0;
    const std::istream::pos_type here = in_.tellg();
    if (here == std::istream::pos_type(-1)) return 0;
    const std::uint64_t position = static_cast<std::uint64_t>(static_cast<std::streamoff>(here));
    return position <= size_ ? size_ - position : 0;
}

bool TextFileReader::read_bytes(std::uint64_t n, std::string& out) {
    if (!in_.good() || n > remaining()) {
        in_.setstate(std::ios::failbit);
        return false;
    }
    out.assign(static_cast<std::size_t>(n), '\0');
    if (n == 0) return true;
    in_.read(&out[0], static_cast<std::streamsize>(n));
    return static_cast<std::uint64_t>(in_.gcount()) == n && !in_.fail();
}

}  // namespace kavri
