#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace kavri {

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
std::string make_temp_path(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    std::random_device device;
    const unsigned salt = device() ^ (counter.fetch_add(1) * 2654435761u);
    char suffix[64];
    std::snprintf(suffix, sizeof(suffix), ".tmp-%ld-%08x", static_cast<long>(::getpid()), salt);
    return path + suffix;
}

bool sync_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return (::close(fd) == 0) && ok;
}
}  // namespace

AtomicFileWriter::AtomicFileWriter(const std::string& path) : target_(path) {
    if (path.find('\0') != std::string::npos) return;
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target_ = resolved;
            std::free(resolved);
        }
    }
    if (::stat(target_.c_str(), &info) == 0) {
        // A plain write would have opened the existing file: refuse what it could not open.
        const int fd = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return;
        ::close(fd);
        if (!S_ISREG(info.st_mode)) {
            out_.open(target_, std::ios::binary | std::ios::out | std::ios::trunc);
            return;
        }
        keep_mode_ = true;
        mode_ = static_cast<unsigned>(info.st_mode & 07777);
    }
    temp_path_ = make_temp_path(target_);
    out_.open(temp_path_, std::ios::binary | std::ios::out | std::ios::trunc);
}

AtomicFileWriter::~AtomicFileWriter() {
    if (committed_) return;
    if (out_.is_open()) out_.close();
    if (!temp_path_.empty()) std::remove(temp_path_.c_str());
}

bool AtomicFileWriter::commit() {
    if (committed_ || !out_.is_open()) return false;
    out_.flush();
    const bool written = static_cast<bool>(out_);
    out_.close();
    if (temp_path_.empty()) {  // written directly into a non-regular target
        committed_ = written && !out_.fail();
        return committed_;
    }
    const bool mode_kept = !keep_mode_ || ::chmod(temp_path_.c_str(), static_cast<mode_t>(mode_)) == 0;
    if (!written || out_.fail() || !mode_kept || !sync_file(temp_path_) ||
        std::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        std::remove(temp_path_.c_str());
        return false;
    }
    committed_ = true;
    return true;
}

}  // namespace kavri
