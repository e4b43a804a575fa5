/*
 * Holds the process-wide precision in one atomic. set_precision checks the value and stores it,
 * and PrecisionGuard keeps the value it found on construction and stores it back on destruction.
 */
#include "kernels/precision.h"

#include <atomic>
#include <stdexcept>

namespace kavri {

namespace {
std::atomic<Precision> g_precision{Precision::Exact};
}  // namespace

void set_precision(Precision precision) {
    // Rejects any value cast into the enum that is neither of its two named members.
    if (precision != Precision::Exact && precision != Precision::Fast) {
        throw std::invalid_argument("set_precision: unknown precision");
    }
    g_precision.store(precision, std::memory_order_relaxed);
}

Precision precision() { return g_precision.load(std::memory_order_relaxed); }

PrecisionGuard::PrecisionGuard(Precision precision) : previous_(kavri::precision()) { set_precision(precision); }

// Stores directly without re-checking, since previous_ was read from the atomic itself.
PrecisionGuard::~PrecisionGuard() { g_precision.store(previous_, std::memory_order_relaxed); }

}  // namespace kavri
