#pragma once

#include <cstddef>

namespace kavri {

// An owned, zero-filled byte buffer. Never copied: tensors share it through a
// reference-counted handle.
class Storage {
public:
    Storage() = default;
    explicit Storage(std::size_t bytes);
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
