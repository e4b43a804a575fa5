#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kavri {

// SHA-256 (FIPS 180-4), fed incrementally. The corpus and tokenizer fingerprints use it so
// that a fingerprint computed here equals the one Python's hashlib gives for the same bytes.
class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    void update(const void* data, std::size_t size);
    void update(const std::string& bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything fed so far; the object must not be fed afterwards.
    Digest finish();

    static std::string hex(const Digest& digest);

private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;  // bytes fed
};

}  // namespace kavri
