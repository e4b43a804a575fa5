#pragma once

#include <cstdint>
#include <string>

// The one instruction-set choice of the engine. Every vector kernel (the row kernel of
// simd.h, the dense, GELU, attention and Adam kernels) runs the path of active_isa(), and
// simd::backend() is derived from it; every path gives the same bits.
//
// Note [instruction-set choice]
// The processor's best set is probed once (the compiler runtime's CPU probe). The
// environment variable KAVRI_ISA, read once at the first query, may lower it for the whole
// process: "generic", "sse2", "avx2" or "avx512" (any letter case; unset or empty keeps
// the probe's choice). A set above what the processor has is lowered to the best it has,
// so a setting never makes the process run an instruction its processor lacks; an
// unknown name makes the first query throw std::invalid_argument (a mistyped setting
// must not pass silently for a test run on some other path). The lowered set behaves as
// the processor's own: isa_enabled() reports nothing above it, so tests that walk "every
// path this processor runs" walk the paths of such a processor, and a path asked for
// explicitly above it falls back to the next one down.
namespace kavri::simd {

// In increasing order of capability; each set includes the ones below it.
enum class Isa : std::uint32_t {
    Generic = 0,  // plain C++ (the portable build)
    Sse2 = 1,     // 128-bit vectors (the row kernel's SSE2 path; other kernels run generic code)
    Avx2 = 2,     // 256-bit vectors
    Avx512 = 3,   // 512-bit vectors: AVX-512 foundation and doubleword/quadword instructions, with AVX2
};

// "generic", "sse2", "avx2", "avx512".
const char* isa_name(Isa isa);

// The set a KAVRI_ISA value names (any letter case). Throws std::invalid_argument
// "KAVRI_ISA: unknown instruction set \"<text>\" (expected generic, sse2, avx2 or avx512)".
Isa parse_isa(const std::string& text);

// The best set the processor has, by the CPU probe alone.
Isa processor_isa();

// The set the processor's best set `probed` runs with under the KAVRI_ISA value `forced`
// (null or empty: unset): the lower of the two.
Isa choose_isa(Isa probed, const char* forced);

// The engine's set: choose_isa(processor_isa(), getenv("KAVRI_ISA")), fixed at the first
// call (thread-safe).
Isa active_isa();

// Whether a kernel may run the path of `isa`: isa <= active_isa().
bool isa_enabled(Isa isa);

}  // namespace kavri::simd
