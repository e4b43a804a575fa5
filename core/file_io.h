#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace kavri {

// Note [hostile files]
// Weights, checkpoint, vocabulary and tokenizer files may be truncated, corrupted or
// crafted. Every length or count read from one is checked against the bytes the
// stream still holds before anything is allocated or read, so a bad file ends in the
// loader's own error message, never in a huge allocation or a read past the end.

// Byte length of the well-formed UTF-8 character at p (n bytes available), 0 when it is
// malformed, or -1 when the bytes present are a valid beginning of a longer character.
// Strict: the forms a strict decoder refuses (overlong, surrogate, above U+10FFFF) fail.
int utf8_char_length(const unsigned char* p, std::size_t n);

// Bytes from a file quoted in a message: printable ASCII and well-formed UTF-8 stay as
// they are; control bytes, DEL, a backslash and every byte that is not part of a
// well-formed UTF-8 sequence become \xHH (a backslash becomes \\). The message is then
// valid UTF-8 whatever the file held, and shows the bytes unambiguously.
std::string escape_bytes(const std::string& bytes);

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

// Opens a file for binary reading only when it is a regular file. A FIFO, device,
// directory or socket could block the open or a read forever (a FIFO without writer),
// never end (a device) or fail half-way (a directory), so it is refused at once: the
// caller reports its usual "cannot open" error. The type is checked before opening, so a
// device is never even opened, and again on the open descriptor (opened without
// blocking), so a path swapped for a FIFO in between is still refused without a hang.
// A path holding a NUL byte is refused too (the operating system would cut it short).
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();

    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool is_open() const { return buffer_ != nullptr; }
    // A bad stream when the file is not open.
    std::istream& stream() { return stream_; }

private:
    std::unique_ptr<std::streambuf> buffer_;
    std::istream stream_{nullptr};
};

// Why a write to `out` failed, in the operating system's words, as ": " followed by the
// reason ("No space left on device"); empty when `out` does not write to a file opened
// here or no write has failed. Appended to a write-failure message, it tells a full disk
// from any other fault.
std::string write_failure_reason(const std::ostream& out);

// Replaces a file so that a failure part-way never destroys its previous contents: the
// bytes go to a temporary file in the same directory, which is flushed, synced and
// renamed over the target by commit(). Until then the old file is untouched; a writer
// destroyed without commit() removes its temporary file.
//
// Note [temporary file of a save]
// The temporary file has one fixed name per target, the target's path followed by
// ".tmp-save", so a save killed part-way leaves at most that one file behind, and the
// next save of the target reuses and finally renames it. The writer holds an exclusive
// lock (flock) on its temporary file from creation to rename: a second save of the same
// target, in this or another process, waits for the first to finish, and a file found
// unlocked is a leftover of an interrupted save and is replaced. Saves of different
// targets use different names and never touch each other's files.
//
// What a plain truncating write did is kept where callers and users rely on it:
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
    bool is_open() const { return buffer_ != nullptr; }
    std::ostream& stream() { return stream_; }
    // The temporary name used for `target` (after a symbolic link is resolved).
    static std::string temporary_path(const std::string& target);

    // prepare(), publish() and sync_directory(); false when any write, the sync or the rename failed (the
    // temporary file is then removed and the target left as it was).
    bool commit();
    // Flushes and syncs the temporary file; the target is not touched yet. False (and the
    // temporary file removed) when a write or the sync failed.
    bool prepare();
    // Renames the prepared temporary file over the target (and nothing else, so that two
    // publishes can follow each other at once). False (temporary file removed) on failure.
    bool publish();
    // Syncs the directory of a published file, so the rename itself is durable.
    void sync_directory() const;
    // Why the last write, sync or rename failed (see write_failure_reason); empty if
    // none did.
    std::string failure_reason() const;

private:
    void discard();

    std::string target_;      // the file finally written: the path, or a link's target
    std::string temp_path_;   // empty when writing directly
    int fd_ = -1;
    std::unique_ptr<std::streambuf> buffer_;
    std::ostream stream_{nullptr};
    int error_ = 0;           // errno of a failed sync, mode change or rename
    bool keep_mode_ = false;
    unsigned mode_ = 0;
    bool prepared_ = false;
    bool committed_ = false;
};

}  // namespace kavri
