#pragma once

#include <cstddef>
#include <vector>

namespace kavri {
namespace detail {

// Large buffers (tensor storage and the kernels' scratch) come from a small process-wide
// pool: a freed block of 64 KiB or more is kept, up to a bounded total, and handed out
// again for a request of the same rounded size. A forward pass or a training step
// allocates the same sizes over and over; taking them from the pool spares the system
// allocator's unmapping and the page faults of touching fresh memory each time.
// Oldest blocks go first when the pool is full. Builds with AddressSanitizer skip the
// pool, so that every use after free stays visible.

// An uninitialised block of at least `bytes` bytes (null for 0 bytes); throws
// std::bad_alloc when memory is exhausted.
void* acquire_block(std::size_t bytes);
// Returns a block from acquire_block; `bytes` is the size it was acquired with.
void release_block(void* block, std::size_t bytes) noexcept;
// Bytes the pool holds for reuse; frees them all when `release` is true.
std::size_t pooled_bytes(bool release = false);

template <class T>
struct PoolAllocator {
    using value_type = T;
    PoolAllocator() = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit
    T* allocate(std::size_t n) { return static_cast<T*>(acquire_block(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { release_block(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const PoolAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const PoolAllocator<U>&) const noexcept {
        return false;
    }
};

// A std::vector whose buffer comes from the pool.
template <class T>
using PooledVector = std::vector<T, PoolAllocator<T>>;

}  // namespace detail
}  // namespace kavri
