#include "core/storage.h"

namespace kavri {

Storage::Storage(std::size_t bytes) {
    if (bytes > 0) {
        data_ = new unsigned char[bytes]();  // value-initialised: zero bytes
        bytes_ = bytes;
    }
}

Storage::~Storage() { delete[] data_; }

}  // namespace kavri
