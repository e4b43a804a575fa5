#pragma once

#include "simd/isa.h"

// The kernels' names for the engine's one instruction-set choice (simd/isa.h): the same
// enumeration and the same process-wide value, so every kernel and simd::backend() run
// on one set.
namespace kavri::kernels {

using simd::Isa;
using simd::isa_name;

// Whether a kernel may run the path of `isa` (the processor has it and KAVRI_ISA allows it).
inline bool processor_has(Isa isa) { return simd::isa_enabled(isa); }

// The set the dispatching kernels run with, fixed per process. A kernel without a path
// of its own for a set runs the next one down (the SSE2 set runs the generic code).
inline Isa preferred_isa() { return simd::active_isa(); }

// The one of a kernel's three paths that preferred_isa() names.
template <class Fn>
Fn path_for_isa(Fn generic, Fn avx2, Fn avx512) {
    switch (preferred_isa()) {
        case Isa::Avx512:
            return avx512;
        case Isa::Avx2:
            return avx2;
        default:
            return generic;
    }
}

}  // namespace kavri::kernels
