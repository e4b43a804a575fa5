#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "text/bpe_tokenizer.h"
#include "text/sha256.h"

namespace kavri {

// Note [token cache file]
// An encoded corpus kept on disk so that training maps it instead of encoding the text
// again. Little-endian, no padding; a fixed header of 128 bytes, then the ids:
//   offset   0  magic "KVRTOKC1"
//            8  format version, u32 (1)
//           12  id width in bytes, u32: 2 when every id fits in 16 bits, else 4
//           16  id count, u64
//           24  vocabulary size, u64: every id is below it
//           32  tokenizer fingerprint, 32 bytes (tokenizer_fingerprint)
//           64  text fingerprint, 32 bytes (CorpusReader)
//           96  checksum of the id bytes, u64 (token_cache_checksum)
//          104  24 zero bytes
//          128  the ids
// A cache is trusted only when all of that holds and both fingerprints are those of the
// tokenizer and text at hand; anything else is rebuilt.
constexpr std::size_t kTokenCacheHeaderBytes = 128;

// A token cache file mapped read-only. Opening checks the header against the file's size
// before anything is mapped; with `verify` it also reads every id once to check the
// checksum and that every id is below the vocabulary size.
class TokenCache {
public:
    static std::shared_ptr<const TokenCache> open(const std::string& path, bool verify = true);
    ~TokenCache();
    TokenCache(const TokenCache&) = delete;
    TokenCache& operator=(const TokenCache&) = delete;

    std::size_t size() const { return count_; }
    unsigned id_width() const { return width_; }
    std::uint64_t vocab_size() const { return vocab_size_; }
    const Sha256::Digest& tokenizer_fingerprint() const { return tokenizer_fingerprint_; }
    const Sha256::Digest& text_fingerprint() const { return text_fingerprint_; }
    // The ids as stored: size() elements of id_width() bytes.
    const void* data() const { return ids_; }

    std::uint32_t at(std::size_t index) const;
    // ids [begin, begin + count) widened to 64 bits.
    void copy(std::size_t begin, std::size_t count, std::int64_t* out) const;

private:
    TokenCache() = default;

    void* map_ = nullptr;
    std::size_t map_bytes_ = 0;
    const unsigned char* ids_ = nullptr;
    std::size_t count_ = 0;
    unsigned width_ = 0;
    std::uint64_t vocab_size_ = 0;
    Sha256::Digest tokenizer_fingerprint_{};
    Sha256::Digest text_fingerprint_{};
};

// The checksum of a cache's id bytes: four interleaved multiply-rotate lanes over 64-bit
// little-endian words (word w feeds lane w mod 4; a short tail is padded with zeros),
// folded with the byte count. Fed incrementally, so a cache is written in one pass.
class TokenCacheChecksum {
public:
    TokenCacheChecksum();
    void update(const void* data, std::size_t size);
    std::uint64_t finish();

private:
    void mix(std::size_t lane, std::uint64_t word);

    std::uint64_t lanes_[4];
    unsigned char buffer_[32] = {};
    std::size_t buffered_ = 0;
    std::uint64_t bytes_ = 0;
};

std::uint64_t token_cache_checksum(const void* data, std::size_t bytes);

// SHA-256 over everything that decides the tokenizer's encodings: its vocabulary file's
// bytes, its configuration and its merge rules.
Sha256::Digest tokenizer_fingerprint(const BPETokenizer& tokenizer);

// Told after each block of text: whether the text is being encoded (else only read to
// check an existing cache) and the bytes of normalised text passed so far. Called on the
// calling thread; an exception it throws ends the call (a cache being written is removed).
using TokenCacheProgress = std::function<void(bool encoding, std::uint64_t text_bytes)>;

// Encodes the text of `paths` (documents as CorpusReader reads them) block by block over
// the engine's threads and writes the ids to a token cache at `path`, replacing it
// atomically. Memory holds one block of text and its ids, never the whole corpus.
std::shared_ptr<const TokenCache> build_token_cache(const BPETokenizer& tokenizer,
                                                    const std::vector<std::string>& paths, const std::string& path,
                                                    std::size_t block_bytes = std::size_t{8} << 20,
                                                    const TokenCacheProgress& progress = {});

// The cache at `path` when it is intact and was made by this tokenizer from this text;
// otherwise it is built again. `rebuilt` (when given) tells which happened. A caller that
// has just read the text's fingerprint (corpus_fingerprint, hex) passes it as
// `text_fingerprint`, which spares a pass over the text when the cache is current.
std::shared_ptr<const TokenCache> open_or_build_token_cache(const BPETokenizer& tokenizer,
                                                            const std::vector<std::string>& paths,
                                                            const std::string& path, bool* rebuilt = nullptr,
                                                            const TokenCacheProgress& progress = {},
                                                            const std::string& text_fingerprint = {});

}  // namespace kavri
