#include "core/block_pool.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__)
#define KAVRI_POOL_ENABLED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRI_POOL_ENABLED 0
#endif
#endif
#ifndef KAVRI_POOL_ENABLED
#define KAVRI_POOL_ENABLED 1
#endif

namespace kavri {
namespace detail {

namespace {

constexpr std::size_t kPooledMinimum = std::size_t{64} << 10;  // smaller blocks: plain malloc
constexpr std::size_t kPoolCapacity = std::size_t{256} << 20;  // bytes held for reuse, at most
constexpr std::size_t kGranule = 4096;                         // pooled sizes round up to this

struct Block {
    std::size_t bytes;
    void* data;
};

struct Pool {
    std::mutex mutex;
    std::vector<Block> free;  // oldest first
    std::size_t held = 0;
};

// Never destroyed: blocks may be released while other statics are torn down at exit.
Pool& pool() {
    static Pool* p = [] {
        Pool* created = new Pool();
        created->free.reserve(64);
        // A child forked while another thread holds the lock gets it released.
        pthread_atfork([] { pool().mutex.lock(); }, [] { pool().mutex.unlock(); }, [] { pool().mutex.unlock(); });
        return created;
    }();
    return *p;
}

std::size_t rounded(std::size_t bytes) { return (bytes + kGranule - 1) / kGranule * kGranule; }

bool pooled(std::size_t bytes) { return KAVRI_POOL_ENABLED && bytes >= kPooledMinimum && bytes <= kPoolCapacity; }

}  // namespace

void* acquire_block(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    std::size_t size = bytes;
    if (pooled(bytes)) {
        size = rounded(bytes);
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        // The most recently freed block of the size: the likeliest to be in cache.
        for (std::size_t i = p.free.size(); i-- > 0;) {
            if (p.free[i].bytes == size) {
                void* data = p.free[i].data;
                p.free.erase(p.free.begin() + static_cast<std::ptrdiff_t>(i));
                p.held -= size;
                return data;
            }
        }
    }
    void* data = std::malloc(size);
    if (data == nullptr) {
        // Memory is short: give the pool's blocks back and try once more.
        pooled_bytes(true);
        data = std::malloc(size);
        if (data == nullptr) throw std::bad_alloc();
    }
    return data;
}

void release_block(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (!pooled(bytes)) {
        std::free(block);
        return;
    }
    const std::size_t size = rounded(bytes);
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    std::size_t evict = 0;
    while (evict < p.free.size() && p.held + size > kPoolCapacity) {
        std::free(p.free[evict].data);
        p.held -= p.free[evict].bytes;
        ++evict;
    }
    p.free.erase(p.free.begin(), p.free.begin() + static_cast<std::ptrdiff_t>(evict));
    try {
        p.free.push_back(Block{size, block});
    } catch (...) {
        std::free(block);  // no room to remember it: an ordinary free
        return;
    }
    p.held += size;
}

std::size_t pooled_bytes(bool release) {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    const std::size_t held = p.held;
    if (release) {
        for (const Block& b : p.free) std::free(b.data);
        p.free.clear();
        p.held = 0;
    }
    return held;
}

}  // namespace detail
}  // namespace kavri
