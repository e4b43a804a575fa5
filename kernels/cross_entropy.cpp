/*
 * Computes the summed cross-entropy loss of logits rows and its gradient, one row at a time on
 * parallel ranges of rows, with each row's result depending only on that row. The forward stores
 * each row's loss in a pooled buffer, then adds the losses in row order on the calling thread, so
 * the total does not depend on the thread count. Under Precision::Fast both directions call one of
 * three copies of the same inline row body, picked by the preferred instruction set; otherwise
 * they use the library exp, in double for the forward and in float for the backward.
 */
#include "kernels/cross_entropy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/block_pool.h"
#include "kernels/isa.h"
#include "core/parallel.h"
#include "kernels/precision.h"

namespace kavri {

// See Note [cross-entropy summation order].

namespace {

// Row maximum, scanning left to right; a value replaces it only when greater (so a NaN never does).
inline float row_max(const float* x, std::size_t vocab) {
    float m = x[0];
    for (std::size_t v = 1; v < vocab; ++v) {
        // Strict comparison: for {1, NaN, 3} the maximum goes 1, stays 1 at the NaN, then becomes
        // 3.
        if (x[v] > m) m = x[v];
    }
    return m;
}

// Rows per thread: a row of `vocab` exponentials; worth a thread from about 2^14 of them.
std::size_t row_grain(std::size_t vocab) {
    // A grain of about 2^14 exponentials: vocab 1000 gives 16 rows per range, and vocab 32000
    // gives 0, raised to 1.
    return std::max<std::size_t>(1, (std::size_t{1} << 14) / std::max<std::size_t>(1, vocab));
}

// Note [fast cross-entropy]: one loop body, compiled once per instruction set below.
#define KAVRI_CE_INLINE inline __attribute__((always_inline))
constexpr std::size_t kFastLanes = 16;

KAVRI_CE_INLINE float fast_exp(float t) {
    // Since m is the row maximum, t is at most 0 for finite rows; the clamp keeps k at or above
    // -126, so the exponent field built below stays normal.
    const float c = t > -87.0f ? t : -87.0f;
    const float magic = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    // Adding and subtracting 1.5 * 2^23 rounds c * log2(e) to the nearest integer in float,
    // without a conversion instruction.
    const float k = (c * 1.44269504f + magic) - magic;
    // 0.693359375 has few significant bits, so k times it is exact for these k; the second
    // constant carries the small remainder of ln 2.
    const float r = (c - k * 0.693359375f) - k * -2.12194440e-4f;
    float p = 1.0f / 5040.0f;
    p = p * r + 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    // Builds 2^k directly as a float: k + 127 is shifted into the exponent field with a zero
    // mantissa.
    const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(k) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    const float e = t < -87.0f ? 0.0f : p * scale;
    // Results below the clamp are exactly 0, and a NaN argument is returned unchanged (t != t only
    // for NaN).
    return t != t ? t : e;
}

KAVRI_CE_INLINE float fast_tree(float* acc) {
    // Folds 16 lanes as w = 8, 4, 2, 1; after w = 1 the halving gives 0 and the loop ends, leaving
    // the sum in lane 0.
    for (std::size_t w = kFastLanes / 2; w >= 1; w /= 2) {
        for (std::size_t l = 0; l < w; ++l) acc[l] += acc[l + w];
    }
    return acc[0];
}

KAVRI_CE_INLINE float fast_forward_row_body(const float* __restrict x, std::size_t vocab, float m) {
    float acc[kFastLanes] = {};
    std::size_t v = 0;
    for (; v + kFastLanes <= vocab; v += kFastLanes) {
        for (std::size_t l = 0; l < kFastLanes; ++l) acc[l] += fast_exp(x[v + l] - m);
    }
    // v is a multiple of 16 here, so the tail continues the mapping of element v to lane v mod 16.
    for (std::size_t l = 0; v + l < vocab; ++l) acc[l] += fast_exp(x[v + l] - m);
    return fast_tree(acc);
}

KAVRI_CE_INLINE void fast_backward_row_body(float* __restrict d, const float* __restrict x, std::size_t vocab,
                                            float m, std::int64_t t, float scale) {
    // d first holds the exponentials, which are summed with the same lanes and tree as the forward
    // and then scaled in place.
    for (std::size_t v = 0; v < vocab; ++v) d[v] = fast_exp(x[v] - m);
    float acc[kFastLanes] = {};
    std::size_t v = 0;
    for (; v + kFastLanes <= vocab; v += kFastLanes) {
        for (std::size_t l = 0; l < kFastLanes; ++l) acc[l] += d[v + l];
    }
    for (std::size_t l = 0; v + l < vocab; ++l) acc[l] += d[v + l];
    const float factor = (1.0f / fast_tree(acc)) * scale;
    for (std::size_t u = 0; u < vocab; ++u) d[u] *= factor;
    // Subtracting scale at the target gives scale * (softmax - one-hot); t must index within the
    // row.
    d[t] -= scale;
}

float fast_forward_row_generic(const float* x, std::size_t vocab, float m) {
    return fast_forward_row_body(x, vocab, m);
}
// The same body compiled for AVX2; it contains only unfused adds and multiplies, so every copy
// gives the same bits.
__attribute__((target("avx2"))) float fast_forward_row_avx2(const float* x, std::size_t vocab, float m) {
    return fast_forward_row_body(x, vocab, m);
}
__attribute__((target("avx512f,avx512dq,avx2"))) float fast_forward_row_avx512(const float* x, std::size_t vocab,
                                                                               float m) {
    return fast_forward_row_body(x, vocab, m);
}
void fast_backward_row_generic(float* d, const float* x, std::size_t vocab, float m, std::int64_t t, float scale) {
    fast_backward_row_body(d, x, vocab, m, t, scale);
}
__attribute__((target("avx2"))) void fast_backward_row_avx2(float* d, const float* x, std::size_t vocab, float m,
                                                            std::int64_t t, float scale) {
    fast_backward_row_body(d, x, vocab, m, t, scale);
}
__attribute__((target("avx512f,avx512dq,avx2"))) void fast_backward_row_avx512(float* d, const float* x,
                                                                               std::size_t vocab, float m,
                                                                               std::int64_t t, float scale) {
    fast_backward_row_body(d, x, vocab, m, t, scale);
}

// Any set other than AVX-512 or AVX2 gets the generic copies.
detail::FastCrossEntropyPath fast_path() {
    switch (kernels::preferred_isa()) {
        case kernels::Isa::Avx512:
            return {"cross_entropy_fast_avx512", fast_forward_row_avx512, fast_backward_row_avx512};
        case kernels::Isa::Avx2:
            return {"cross_entropy_fast_avx2", fast_forward_row_avx2, fast_backward_row_avx2};
        default:
            return {"cross_entropy_fast_generic", fast_forward_row_generic, fast_backward_row_generic};
    }
}

}  // namespace

namespace detail {

// Lists only what processor_has allows, so a test can compare each copy against the generic one.
std::vector<FastCrossEntropyPath> cross_entropy_fast_paths() {
    std::vector<FastCrossEntropyPath> paths = {
        {"cross_entropy_fast_generic", fast_forward_row_generic, fast_backward_row_generic}};
    if (kernels::processor_has(kernels::Isa::Avx2)) {
        paths.push_back({"cross_entropy_fast_avx2", fast_forward_row_avx2, fast_backward_row_avx2});
    }
    if (kernels::processor_has(kernels::Isa::Avx512)) {
        paths.push_back({"cross_entropy_fast_avx512", fast_forward_row_avx512, fast_backward_row_avx512});
    }
    return paths;
}

}  // namespace detail

double cross_entropy_forward_kernel(const float* logits, const std::vector<std::int64_t>& targets,
                                    std::int64_t ignore_index, std::size_t vocab) {
    const std::size_t rows = targets.size();
    detail::PooledVector<double> loss(rows, 0.0);
    const bool fast = precision() == Precision::Fast;
    const detail::FastCrossEntropyPath path = fast_path();
    parallel::for_ranges(rows, row_grain(vocab), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t t = targets[i];
            // Ignored rows keep loss 0 and are skipped again when summing.
            if (t == ignore_index) continue;
            const float* x = logits + i * vocab;
            const float m = row_max(x, vocab);
            double z = 0.0;
            if (fast) {
                // The fast z is a float sum, widened only for the log.
                z = static_cast<double>(path.forward_row(x, vocab, m));
            } else {
                for (std::size_t v = 0; v < vocab; ++v) z += std::exp(static_cast<double>(x[v] - m));
            }
            // This is log-sum-exp minus the target logit: m is added back in double after log(z).
            loss[i] = (static_cast<double>(m) + std::log(z)) - static_cast<double>(x[t]);
        }
    });
    double total = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        // Runs serially in row order, with a plain add, so the total's bits are fixed.
        if (targets[i] != ignore_index) total = total + loss[i];
    }
    return total;
}

void cross_entropy_backward_kernel(float* dlogits, const float* logits, const std::vector<std::int64_t>& targets,
                                   std::int64_t ignore_index, std::size_t vocab, float scale) {
    const bool fast = precision() == Precision::Fast;
    const detail::FastCrossEntropyPath path = fast_path();
    parallel::for_ranges(targets.size(), row_grain(vocab), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t t = targets[i];
            float* d = dlogits + i * vocab;
            if (t == ignore_index) {
                // Every row of dlogits is written, so the caller need not clear it.
                std::fill(d, d + vocab, 0.0f);
                continue;
            }
            const float* x = logits + i * vocab;
            const float m = row_max(x, vocab);
            if (fast) {
                path.backward_row(d, x, vocab, m, t, scale);
                continue;
            }
            float e_sum = 0.0f;
            for (std::size_t v = 0; v < vocab; ++v) {
                const float e = std::exp(x[v] - m);
                d[v] = e;
                e_sum += e;
            }
            // One reciprocal per row, then a multiply per element, so each d[v] is e_v * factor
            // and not e_v / e_sum.
            const float factor = (1.0f / e_sum) * scale;
            for (std::size_t v = 0; v < vocab; ++v) d[v] *= factor;
            d[t] -= scale;
        }
    });
}

}  // namespace kavri
