/*
 * Allocates a buffer from the block pool, zero-filled by default, and returns it with its recorded
 * size on destruction; a zero-byte request allocates nothing.
 */
#include "core/storage.h"

#include <cstring>

#include "core/block_pool.h"

namespace kavri {

Storage::Storage(std::size_t bytes) : Storage(bytes, true) {}

Storage::Storage(std::size_t bytes, bool zero_fill) {
    if (bytes > 0) {
        data_ = static_cast<unsigned char*>(detail::acquire_block(bytes));
        if (zero_fill) std::memset(data_, 0, bytes);
        bytes_ = bytes;
    }
}

Storage::~Storage() { detail::release_block(data_, bytes_); }

}  // namespace kavri
