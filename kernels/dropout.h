#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kavri {

// Inverted dropout with a mask that is a pure function of (seed, call, element index).
//
// Note [dropout mask]
// Each element's decision comes from a counter-based hash, never from a generator that
// runs along the elements, so any split of the elements between threads (and a backward
// that recomputes the mask instead of storing it) sees the same mask:
//   key = mix(seed ^ mix(call)), h = mix(key + index),
// mix the SplitMix64 finaliser. Element i is kept when double(h >> 40) >= p * 2^24 (the
// top 24 bits of h as a uniform draw in [0, 1) compared with p), and a kept value is
// scaled: y = float(double(x) * (1 / (1 - double(p)))), rounded once; a dropped one is 0.
// The backward applies the same mask and scale to the gradient.

// The SplitMix64 finaliser, on one 64-bit word or lane by lane on a GCC vector of them.
// Always inlined: a vector kernel compiled for its own instruction set keeps the vector in
// registers, so GCC's note on passing vectors between functions does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class U>
inline __attribute__((always_inline)) U dropout_mix(U z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
#pragma GCC diagnostic pop

// The mask of one call, with its key and threshold computed once; keeps(i) is the
// decision for element i. p in [0, 1). The draw h >> 40 is an integer, so comparing it
// with ceil(p * 2^24) decides as comparing double(h >> 40) with p * 2^24 does.
class DropoutMask {
public:
    DropoutMask(std::uint64_t seed, std::uint64_t call, float p)
        : key_(dropout_mix<std::uint64_t>(seed ^ dropout_mix<std::uint64_t>(call))),
          threshold_(static_cast<std::uint64_t>(std::ceil(static_cast<double>(p) * 16777216.0))) {}

    bool keeps(std::uint64_t index) const { return (dropout_mix<std::uint64_t>(key_ + index) >> 40) >= threshold_; }

    std::uint64_t key() const { return key_; }
    // Element i is kept when (dropout_mix(key() + i) >> 40) >= threshold().
    std::uint64_t threshold() const { return threshold_; }

private:
    std::uint64_t key_;
    std::uint64_t threshold_;
};

// Whether element `index` of call `call` is kept; p in [0, 1).
bool dropout_keeps(std::uint64_t seed, std::uint64_t call, std::uint64_t index, float p);

// out, input: [n]; out may be input.
void dropout_forward_kernel(float* out, const float* input, std::size_t n, std::uint64_t seed, std::uint64_t call,
                            float p);
// dinput, grad: [n]; dinput may be grad.
void dropout_backward_kernel(float* dinput, const float* grad, std::size_t n, std::uint64_t seed, std::uint64_t call,
                             float p);

}  // namespace kavri
