#include "kernels/cross_entropy.h"

#include <algorithm>
#include <cmath>

#include "core/block_pool.h"
#include "kernels/parallel.h"

namespace kavri {

// See Note [cross-entropy summation order].

namespace {

// Row maximum, scanning left to right; a value replaces it only when greater (so a NaN never does).
inline float row_max(const float* x, std::size_t vocab) {
    float m = x[0];
    for (std::size_t v = 1; v < vocab; ++v) {
        if (x[v] > m) m = x[v];
    }
    return m;
}

// Rows per thread: a row of `vocab` exponentials; worth a thread from about 2^14 of them.
std::size_t row_grain(std::size_t vocab) {
    return std::max<std::size_t>(1, (std::size_t{1} << 14) / std::max<std::size_t>(1, vocab));
}

}  // namespace

double cross_entropy_forward_kernel(const float* logits, const std::vector<std::int64_t>& targets,
                                    std::int64_t ignore_index, std::size_t vocab) {
    const std::size_t rows = targets.size();
    detail::PooledVector<double> loss(rows, 0.0);
    parallel::for_ranges(rows, row_grain(vocab), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t t = targets[i];
            if (t == ignore_index) continue;
            const float* x = logits + i * vocab;
            const float m = row_max(x, vocab);
            double z = 0.0;
            for (std::size_t v = 0; v < vocab; ++v) z += std::exp(static_cast<double>(x[v] - m));
            loss[i] = (static_cast<double>(m) + std::log(z)) - static_cast<double>(x[t]);
        }
    });
    double total = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        if (targets[i] != ignore_index) total = total + loss[i];
    }
    return total;
}

void cross_entropy_backward_kernel(float* dlogits, const float* logits, const std::vector<std::int64_t>& targets,
                                   std::int64_t ignore_index, std::size_t vocab, float scale) {
    parallel::for_ranges(targets.size(), row_grain(vocab), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t t = targets[i];
            float* d = dlogits + i * vocab;
            if (t == ignore_index) {
                std::fill(d, d + vocab, 0.0f);
                continue;
            }
            const float* x = logits + i * vocab;
            const float m = row_max(x, vocab);
            float e_sum = 0.0f;
            for (std::size_t v = 0; v < vocab; ++v) {
                const float e = std::exp(x[v] - m);
                d[v] = e;
                e_sum += e;
            }
            const float factor = (1.0f / e_sum) * scale;
            for (std::size_t v = 0; v < vocab; ++v) d[v] *= factor;
            d[t] -= scale;
        }
    });
}

}  // namespace kavri
