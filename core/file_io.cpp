#include "core/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

AtomicFileWriter::AtomicFileWriter(const std::string& path) : path_(path), temp_path_(make_temp_path(path)) {
    out_.open(temp_path_, std::ios::binary | std::ios::out | std::ios::trunc);
}

AtomicFileWriter::~AtomicFileWriter() {
    if (committed_) return;
    if (out_.is_open()) out_.close();
    std::remove(temp_path_.c_str());
}

bool AtomicFileWriter::commit() {
    if (committed_ || !out_.is_open()) return false;
    out_.flush();
    const bool written = static_cast<bool>(out_);
    out_.close();
    if (!written || out_.fail() || !sync_file(temp_path_) || std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
        std::remove(temp_path_.c_str());
        return false;
    }
    committed_ = true;
    return true;
}

}  // namespace kavri
