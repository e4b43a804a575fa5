#include "kernels/dropout.h"

#include "core/parallel.h"

namespace kavri {

// See Note [dropout mask].

namespace {

constexpr std::size_t kElementGrain = 16384;  // elements worth a thread

// out, input: [n]; the mask and scale applied to any run of values.
void apply_mask(float* out, const float* input, std::size_t n, std::uint64_t seed, std::uint64_t call, float p) {
    const DropoutMask mask(seed, call, p);
    const double scale = 1.0 / (1.0 - static_cast<double>(p));
    // Elements are independent outputs (Note [deterministic threads]).
    parallel::for_ranges(n, kElementGrain, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            out[i] = mask.keeps(i) ? static_cast<float>(static_cast<double>(input[i]) * scale) : 0.0f;
        }
    });
}

}  // namespace

bool dropout_keeps(std::uint64_t seed, std::uint64_t call, std::uint64_t index, float p) {
    return DropoutMask(seed, call, p).keeps(index);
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
