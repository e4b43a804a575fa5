#pragma once

#include <cstddef>
#include <new>
#include <utility>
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

// The pool's allocator for scratch that is written in full before it is read: a sized
// construction or resize leaves elements of a trivial type uninitialised instead of
// zero-filling them (an explicit value, as in v(n, 0.0f) or assign(n, 0.0f), is still
// written).
template <class T>
struct UninitializedPoolAllocator : PoolAllocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitializedPoolAllocator<U>;
    };
    UninitializedPoolAllocator() = default;
    template <class U>
    UninitializedPoolAllocator(const UninitializedPoolAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit
    template <class U>
    void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
        ::new (static_cast<void*>(p)) U;  // default-initialised: no value for a trivial type
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A pooled vector whose elements start uninitialised. Use it only where every element is
// written before any is read (say why at the use), and never for memory a tensor hands
// to its users.
template <class T>
using UninitializedPooledVector = std::vector<T, UninitializedPoolAllocator<T>>;

}  // namespace detail
}  // namespace kavri
