#pragma once

#include <cstddef>

namespace kavri {

// An owned byte buffer, zero-filled unless asked not to be. Never copied: tensors share
// it through a reference-counted handle.
class Storage {
public:
    Storage() = default;
    explicit Storage(std::size_t bytes);
    // zero_fill = false leaves the bytes as the pool hands them out (stale data), for a
    // buffer its owner writes in full before anyone reads it.
    Storage(std::size_t bytes, bool zero_fill);
    ~Storage();

    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    void* data() { return data_; }
    const void* data() const { return data_; }
    std::size_t bytes() const { return bytes_; }
    bool empty() const { return bytes_ == 0; }

private:
    unsigned char* data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace kavri
