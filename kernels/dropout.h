#pragma once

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

// Whether element `index` of call `call` is kept; p in [0, 1).
bool dropout_keeps(std::uint64_t seed, std::uint64_t call, std::uint64_t index, float p);

// out, input: [n]; out may be input.
void dropout_forward_kernel(float* out, const float* input, std::size_t n, std::uint64_t seed, std::uint64_t call,
                            float p);
// dinput, grad: [n]; dinput may be grad.
void dropout_backward_kernel(float* dinput, const float* grad, std::size_t n, std::uint64_t seed, std::uint64_t call,
                             float p);

}  // namespace kavri
