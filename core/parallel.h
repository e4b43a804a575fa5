#pragma once

#include <cstddef>
#include <functional>

namespace kavri {

// Threads are opt-in. The engine computes on the caller's thread alone until
// set_num_threads(n) with n > 1 asks for more; then a small persistent pool of n - 1
// workers is started at the first parallel kernel and joined at exit.
//
// Note [deterministic threads]
// Work is split only across independent outputs (row blocks, batch items, heads,
// parameters, element ranges), each computed by exactly the code and in exactly the
// order the single-threaded path uses; a sum is never divided between threads. Every
// result is therefore bit-identical for every thread count.

// n: 1 (the default) to kMaxThreads; throws std::invalid_argument otherwise.
void set_num_threads(std::size_t n);
std::size_t num_threads();

constexpr std::size_t kMaxThreads = 256;

namespace parallel {

// Runs body(begin, end) over a static partition of [0, count) into at most
// num_threads() contiguous ranges, each at least `grain` long (the last may be shorter),
// boundaries on multiples of `align`; returns when all have finished. The caller runs the
// first range and any other that no worker has taken by then. The first
// exception thrown by a range is rethrown here. A call from inside a range, or while
// another thread uses the pool, runs serially on the calling thread.
void for_ranges(std::size_t count, std::size_t grain, std::size_t align,
                const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace parallel
}  // namespace kavri
