#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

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

// for_ranges over spans laid end to end: spans[i] (fields `offset`, its first element's place
// in the whole, increasing, and `n`, its length) covers [offset, offset + n) of [0, total).
// Runs body(span, lo, hi) for the elements [lo, hi) of each span that a range reaches, so
// that many small spans share one parallel pass with the large ones.
template <class Span, class Body>
void for_spans(const std::vector<Span>& spans, std::size_t total, std::size_t grain, std::size_t align,
               const Body& body) {
    for_ranges(total, grain, align, [&](std::size_t begin, std::size_t end) {
        // The last span starting at or before `begin` (empty spans before it share its offset).
        auto span = std::upper_bound(spans.begin(), spans.end(), begin,
                                     [](std::size_t at, const Span& s) { return at < s.offset; }) -
                    1;
        for (; span != spans.end() && span->offset < end; ++span) {
            const std::size_t lo = std::max(begin, span->offset) - span->offset;
            const std::size_t hi = std::min(end, span->offset + span->n) - span->offset;
            if (hi > lo) body(*span, lo, hi);
        }
    });
}

}  // namespace parallel
}  // namespace kavri
