/*
 * Reports which instruction sets this process may use and fixes the one it prefers: detect derives
 * the choice from simd::backend() and processor_has, and preferred_isa caches it once for the
 * process.
 */
#include "kernels/isa.h"

#include "simd/simd.h"

namespace kavri::kernels {

bool processor_has(Isa isa) {
    switch (isa) {
        case Isa::Generic:
            return true;
        case Isa::Avx2:
            return simd::processor_supports(simd::Backend::AVX2);
        case Isa::Avx512:
#if defined(__x86_64__) || defined(__i386__)
            // __builtin_cpu_supports reads processor data that __builtin_cpu_init fills in.
            __builtin_cpu_init();
            return simd::processor_supports(simd::Backend::AVX2) && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512dq");
#else
            return false;
#endif
    }
    return false;
}

namespace {

Isa detect() {
    if (simd::backend() != simd::Backend::AVX2) return Isa::Generic;
    return processor_has(Isa::Avx512) ? Isa::Avx512 : Isa::Avx2;
}

}  // namespace

Isa preferred_isa() {
    static const Isa chosen = detect();
    return chosen;
}

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::Generic:
            return "generic";
        case Isa::Avx2:
            return "avx2";
        case Isa::Avx512:
            return "avx512";
    }
    return "unknown";
}

}  // namespace kavri::kernels
