#pragma once

#include <cstddef>
#include <cstdint>

// The one vector kernel of the engine and the instruction set it runs with.
// The instruction set is the engine's one choice (Note [instruction-set choice] in
// isa.h), made once per process; every choice gives the same bits (see Note [row
// kernel arithmetic] in simd.cpp).
namespace kavri::simd {

enum class Backend : std::uint32_t {
    Scalar = 0,
    NEON = 1,
    SSE2 = 2,
    AVX2 = 3,
};

// The chosen backend: AVX2 when the processor has it, else SSE2, else Scalar (lowered
// with the rest of the engine when KAVRI_ISA asks for a lower set).
Backend backend();
// Display name of the chosen backend.
const char* backend_name();

// dst[i] = dst[i] + alpha * src[i] for i < n, product rounded before the addition.
// dst: [n], src: [n]; no overlap, no alignment beyond that of float.
void accumulate_row(float* dst, const float* src, float alpha, std::size_t n);

// Internal: the individual paths, so that callers with many short rows (the blocked
// matrix product) resolve the backend once per call, and so that tests can run every
// path this processor supports against the scalar loop.
using RowKernel = void (*)(float* dst, const float* src, float alpha, std::size_t n);
void accumulate_row_scalar(float* dst, const float* src, float alpha, std::size_t n);
void accumulate_row_sse2(float* dst, const float* src, float alpha, std::size_t n);
void accumulate_row_avx2(float* dst, const float* src, float alpha, std::size_t n);
// The path of the chosen backend.
RowKernel row_kernel();
// Whether this processor can run the given path (Scalar always, NEON never here), within
// the set KAVRI_ISA allows.
bool processor_supports(Backend candidate);

}  // namespace kavri::simd
