#include "core/file_io.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kavri {

int utf8_char_length(const unsigned char* p, std::size_t n) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    int length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (int k = 1; k < length; ++k) {
        if (static_cast<std::size_t>(k) >= n) return -1;
        const unsigned char c = p[k];
        if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
    }
    return length;
}

std::string escape_bytes(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (const std::size_t length = c >= 0x80 ? static_cast<std::size_t>(std::max(0, utf8_char_length(
                   reinterpret_cast<const unsigned char*>(bytes.data()) + i, bytes.size() - i))) : 0) {
            out.append(bytes, i, length);
            i += length;
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
            ++i;
        }
    }
    return out;
}

std::uint64_t stream_remaining(std::istream& in) {
    if (!in) return 0;
    const std::istream::pos_type here = in.tellg();
    if (here == std::istream::pos_type(-1)) return 0;
    in.seekg(0, std::ios::end);
    const std::istream::pos_type end = in.tellg();
    in.seekg(here);
    if (!in || end == std::istream::pos_type(-1) || end < here) {
        in.clear();
        in.seekg(here);
        return 0;
    }
    return static_cast<std::uint64_t>(end - here);
}

BoundedReader::BoundedReader(std::istream& in) : in_(in), remaining_(stream_remaining(in)) {}

bool BoundedReader::read(void* dst, std::size_t n) {
    if (n > remaining_) {
        // Consume nothing we do not have; mark the stream as failed like a short read would.
        in_.setstate(std::ios::failbit);
        return false;
    }
    if (n == 0) return static_cast<bool>(in_);
    in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
    if (!in_ || static_cast<std::size_t>(in_.gcount()) != n) return false;
    remaining_ -= n;
    return true;
}

namespace {

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// An output buffer over a descriptor that remembers why a write failed (errno), which a
// std::filebuf forgets. Owns the descriptor; closing never flushes what a failed or
// abandoned save still holds.
class FdOutputBuffer : public std::streambuf {
public:
    explicit FdOutputBuffer(int fd) : fd_(fd), buffer_(kBufferSize) { reset(); }
    ~FdOutputBuffer() override {
        if (fd_ >= 0) ::close(fd_);
    }

    int error() const { return error_; }
    // Flushes and closes; false (error() set) when either fails.
    bool close() {
        bool ok = flush_buffer();
        if (fd_ >= 0 && ::close(fd_) != 0 && ok) {
            error_ = errno;
            ok = false;
        }
        fd_ = -1;
        return ok;
    }

protected:
    int_type overflow(int_type ch) override {
        if (!flush_buffer()) return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* data, std::streamsize count) override {
        if (error_ != 0 || count <= 0) return 0;
        const std::size_t n = static_cast<std::size_t>(count);
        if (n <= static_cast<std::size_t>(epptr() - pptr())) {
            std::memcpy(pptr(), data, n);
            pbump(static_cast<int>(n));
            return count;
        }
        if (!flush_buffer()) return 0;
        if (n < buffer_.size()) {
            std::memcpy(pptr(), data, n);
            pbump(static_cast<int>(n));
            return count;
        }
        return write_all(data, n) ? count : 0;
    }

    int sync() override { return flush_buffer() ? 0 : -1; }

    // Writers that patch a header once the body is written seek back: the pending bytes go
    // out first, then the descriptor moves.
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::out) || !flush_buffer() || fd_ < 0) return pos_type(off_type(-1));
        const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
        const ::off_t at = ::lseek(fd_, static_cast<::off_t>(offset), whence);
        if (at < 0) {
            error_ = errno;
            return pos_type(off_type(-1));
        }
        return pos_type(static_cast<off_type>(at));
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

private:
    static constexpr std::size_t kBufferSize = 1 << 16;

    void reset() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

    bool write_all(const char* data, std::size_t n) {
        if (error_ != 0 || fd_ < 0) return false;
        while (n > 0) {
            const ::ssize_t written = ::write(fd_, data, n);
            if (written < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return false;
            }
            data += written;
            n -= static_cast<std::size_t>(written);
        }
        return true;
    }

    bool flush_buffer() {
        const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
        reset();
        if (n == 0) return error_ == 0;
        return write_all(buffer_.data(), n);
    }

    int fd_;
    std::vector<char> buffer_;
    int error_ = 0;
};

std::string reason_of(int error) {
    if (error == 0) return std::string();
    return std::string(": ") + std::strerror(error);
}

// Takes ownership of `fd` (closed with the buffer).
std::unique_ptr<std::streambuf> file_buffer(int fd, std::ios::openmode mode) {
    auto buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, mode | std::ios::binary);
    if (!buffer->is_open()) return nullptr;
    return buffer;
}

bool same_file(int fd, const std::string& path) {
    struct stat opened;
    struct stat named;
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// Waits for the exclusive lock; false when the lock cannot be had (interrupted, or
// locks are not supported here).
bool lock_exclusive(int fd) { return ::flock(fd, LOCK_EX) == 0; }

// Creates the temporary file of a save, locked and in place (Note [temporary file of a
// save]). A file left by an interrupted save is removed first; one that another save is
// writing is waited for. -1 with errno set when it cannot be created.
int open_temporary(const std::string& temp) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Another save may have taken the new file for a leftover and removed it
            // before the lock was ours: then start again.
            if ((lock_exclusive(fd) || errno != EINTR) && same_file(fd, temp)) return fd;
            ::close(fd);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EEXIST) return -1;
        fd = ::open(temp.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT || errno == EINTR) continue;  // renamed or removed meanwhile
            return -1;
        }
        struct stat info;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            // Not something a save left behind: leave it alone and fail like a plain open.
            ::close(fd);
            errno = EEXIST;
            return -1;
        }
        // Whoever wrote it holds the lock until its rename; once the lock is ours and the
        // file still has the temporary name, it is a leftover.
        if ((lock_exclusive(fd) || errno != EINTR) && same_file(fd, temp)) ::unlink(temp.c_str());
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

void sync_directory_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // durability of the rename only; the replacement itself already happened
    ::close(fd);
}

}  // namespace

InputFile::InputFile(const std::string& path) {
    if (has_nul(path)) return;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    buffer_ = file_buffer(fd, std::ios::in);
    if (buffer_ == nullptr) {
        ::close(fd);
        return;
    }
    stream_.rdbuf(buffer_.get());
}

InputFile::~InputFile() { stream_.rdbuf(nullptr); }

std::string AtomicFileWriter::temporary_path(const std::string& target) { return target + ".tmp-save"; }

AtomicFileWriter::AtomicFileWriter(const std::string& path) : target_(path) {
    if (has_nul(path)) return;
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target_ = resolved;
            std::free(resolved);
        }
    }
    int fd = -1;
    if (::stat(target_.c_str(), &info) == 0) {
        // A plain write would have opened the existing file: refuse what it could not open.
        fd = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return;
        ::close(fd);
        if (!S_ISREG(info.st_mode)) {
            fd = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) return;
            fd_ = fd;
            buffer_ = std::make_unique<FdOutputBuffer>(fd);
            stream_.rdbuf(buffer_.get());
            return;
        }
        keep_mode_ = true;
        mode_ = static_cast<unsigned>(info.st_mode & 07777);
    }
    const std::string temp = temporary_path(target_);
    fd = open_temporary(temp);
    if (fd < 0) return;
    buffer_ = std::make_unique<FdOutputBuffer>(fd);
    fd_ = fd;
    temp_path_ = temp;
    stream_.rdbuf(buffer_.get());
}

AtomicFileWriter::~AtomicFileWriter() {
    if (!committed_) {
        discard();
        return;
    }
    stream_.rdbuf(nullptr);
    buffer_.reset();  // releases the lock: a waiting save of this target goes ahead
}

void AtomicFileWriter::discard() {
    // The lock is still held, so the temporary name still refers to this writer's file.
    if (!temp_path_.empty() && buffer_ != nullptr) ::unlink(temp_path_.c_str());
    if (const auto* file = dynamic_cast<const FdOutputBuffer*>(buffer_.get()); file != nullptr && error_ == 0) {
        error_ = file->error();  // kept for failure_reason()
    }
    stream_.rdbuf(nullptr);
    buffer_.reset();  // closes the descriptor and with it the lock
    fd_ = -1;
}

bool AtomicFileWriter::prepare() {
    if (committed_ || prepared_ || buffer_ == nullptr) return false;
    stream_.flush();
    bool ok = static_cast<bool>(stream_);
    if (temp_path_.empty()) {
        // Written directly into a non-regular target: nothing to sync or rename.
        prepared_ = ok;
        if (!ok) discard();
        return ok;
    }
    if (ok && keep_mode_) ok = ::fchmod(fd_, static_cast<mode_t>(mode_)) == 0;
    if (ok) ok = ::fsync(fd_) == 0;
    if (!ok && error_ == 0) error_ = errno;
    if (!ok) {
        discard();
        return false;
    }
    prepared_ = true;
    return true;
}

bool AtomicFileWriter::publish() {
    if (committed_ || !prepared_) return false;
    if (temp_path_.empty()) {
        auto* file = static_cast<FdOutputBuffer*>(buffer_.get());
        const bool closed = file->close();
        if (!closed) error_ = file->error();
        discard();
        committed_ = closed;
        return closed;
    }
    if (std::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        error_ = errno;
        discard();
        return false;
    }
    // Nothing slow here: the tokenizer's two renames must follow each other at once. The
    // descriptor (and with it the lock) is released by the destructor.
    committed_ = true;
    return true;
}

void AtomicFileWriter::sync_directory() const {
    if (committed_ && !temp_path_.empty()) sync_directory_of(target_);
}

std::string AtomicFileWriter::failure_reason() const {
    if (error_ != 0) return reason_of(error_);
    const auto* file = dynamic_cast<const FdOutputBuffer*>(buffer_.get());
    return file != nullptr ? reason_of(file->error()) : std::string();
}

std::string write_failure_reason(const std::ostream& out) {
    const auto* file = dynamic_cast<const FdOutputBuffer*>(out.rdbuf());
    return file != nullptr ? reason_of(file->error()) : std::string();
}

bool AtomicFileWriter::commit() {
    if (!prepare() || !publish()) return false;
    sync_directory();
    return true;
}

}  // namespace kavri
