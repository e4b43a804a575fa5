/*
 * Copies a float operand into a pooled buffer and later tests a new operand against that copy byte
 * for byte, splitting both jobs into element ranges of grain kCopyGrain run across threads.
 */
#include "nn/kept_operands.h"

#include <atomic>
#include <cstring>

#include "core/parallel.h"

namespace kavri::detail {

namespace {

// Elements of a plain copy or comparison worth a thread.
constexpr std::size_t kCopyGrain = 1 << 15;

}  // namespace

void keep_operand(KeptOperand& kept, const float* src, std::size_t n) {
    // A null source is stored as an empty copy, which same_as_kept reads back as an absent
    // operand.
    if (src == nullptr) n = 0;
    kept.resize(n);
    float* out = kept.data();
    parallel::for_ranges(n, kCopyGrain, 16, [&](std::size_t begin, std::size_t end) {
        std::memcpy(out + begin, src + begin, (end - begin) * sizeof(float));
    });
}

bool same_as_kept(const KeptOperand& kept, const float* now, std::size_t n) {
    if (now == nullptr) return kept.empty();
    if (kept.size() != n) return false;
    std::atomic<bool> differs{false};
    parallel::for_ranges(n, kCopyGrain, 16, [&](std::size_t begin, std::size_t end) {
        // Ranges only ever set the flag to true, so the order in which they finish cannot change
        // the verdict.
        if (std::memcmp(kept.data() + begin, now + begin, (end - begin) * sizeof(float)) != 0) differs = true;
    });
    return !differs.load();
}

}  // namespace kavri::detail
