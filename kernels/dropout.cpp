#include "kernels/dropout.h"

#include "kernels/parallel.h"

namespace kavri {

// See Note [dropout mask].

namespace {

constexpr std::size_t kElementGrain = 16384;  // elements worth a thread

inline std::uint64_t mix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline std::uint64_t call_key(std::uint64_t seed, std::uint64_t call) { return mix(seed ^ mix(call)); }

inline bool keeps(std::uint64_t key, std::uint64_t index, double threshold) {
    return static_cast<double>(mix(key + index) >> 40) >= threshold;
}

// out, input: [n]; the mask and scale applied to any run of values.
void apply_mask(float* out, const float* input, std::size_t n, std::uint64_t seed, std::uint64_t call, float p) {
    const std::uint64_t key = call_key(seed, call);
    const double threshold = static_cast<double>(p) * 16777216.0;
    const double scale = 1.0 / (1.0 - static_cast<double>(p));
    // Elements are independent outputs (Note [deterministic threads]).
    parallel::for_ranges(n, kElementGrain, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            out[i] = keeps(key, i, threshold) ? static_cast<float>(static_cast<double>(input[i]) * scale) : 0.0f;
        }
    });
}

}  // namespace

bool dropout_keeps(std::uint64_t seed, std::uint64_t call, std::uint64_t index, float p) {
    return keeps(call_key(seed, call), index, static_cast<double>(p) * 16777216.0);
}

void dropout_forward_kernel(float* out, const float* input, std::size_t n, std::uint64_t seed, std::uint64_t call,
                            float p) {
    apply_mask(out, input, n, seed, call, p);
}

void dropout_backward_kernel(float* dinput, const float* grad, std::size_t n, std::uint64_t seed, std::uint64_t call,
                             float p) {
    apply_mask(dinput, grad, n, seed, call, p);
}

}  // namespace kavri
