#pragma once

// The instruction set the engine's own kernels run with. simd::backend() keeps its
// three-way choice (AVX2, SSE2, scalar); the kernels here may go one step further and
// use AVX-512 where the processor has it. Every choice gives the same bits: the vector
// code only computes more independent outputs at once.
namespace kavri::kernels {

enum class Isa { Generic, Avx2, Avx512 };

// Whether this processor can run the given path (Generic always).
bool processor_has(Isa isa);

// AVX-512 (foundation and doubleword/quadword instructions) when present and the vector
// backend is AVX2, else AVX2 when it is the backend, else the generic code. Fixed per process.
Isa preferred_isa();

const char* isa_name(Isa isa);

}  // namespace kavri::kernels
