#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <string>

namespace kavri {

// Note [hostile files]
// Weights, checkpoint, vocabulary and tokenizer files may be truncated, corrupted or
// crafted. Every length or count read from one is checked against the bytes the
// stream still holds before anything is allocated or read, so a bad file ends in the
// loader's own error message, never in a huge allocation or a read past the end.

// Bytes between the stream's read position and its end; 0 for a failed stream.
// The position is left where it was.
std::uint64_t stream_remaining(std::istream& in);

// A reader over a seekable binary stream that knows how many bytes are left.
class BoundedReader {
public:
    explicit BoundedReader(std::istream& in);

    std::uint64_t remaining() const { return remaining_; }
    // Reads exactly n bytes; false (and nothing consumed past the end) when fewer remain
    // or the stream fails.
    bool read(void* dst, std::size_t n);
    template <typename T>
    bool read_pod(T& value) {
        return read(&value, sizeof(T));
    }
    std::istream& stream() { return in_; }

private:
    std::istream& in_;
    std::uint64_t remaining_;
};

// Replaces a file so that a failure part-way never destroys its previous contents: the
// bytes go to a temporary file in the same directory, which is flushed, synced and
// renamed over the target by commit(). Until then the old file is untouched; a writer
// destroyed without commit() removes its temporary file. What a plain truncating write
// did is kept where callers and users rely on it:
// - the open failures: a path holding a NUL byte (the operating system would cut it
//   short), a missing directory, an existing target that cannot be opened for writing
//   (a directory, a read-only file);
// - a symbolic link is written through to its target, not replaced by a regular file;
// - a replaced file keeps its permission bits;
// - an existing target that is not a regular file (a device such as /dev/null) is
//   written directly instead of being replaced.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(const std::string& path);
    ~AtomicFileWriter();

    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // False when the file cannot be written (see the open failures above).
    bool is_open() const { return out_.is_open(); }
    std::ofstream& stream() { return out_; }
    // Flushes, syncs and renames; false when any write, the sync or the rename failed
    // (the temporary file is then removed and the target left as it was).
    bool commit();

private:
    std::string target_;      // the file finally written: the path, or a link's target
    std::string temp_path_;   // empty when writing directly
    std::ofstream out_;
    bool keep_mode_ = false;
    unsigned mode_ = 0;
    bool committed_ = false;
};

}  // namespace kavri
