#include "simd/isa.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kavri::simd {

// See Note [instruction-set choice].

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::Generic:
            return "generic";
        case Isa::Sse2:
            return "sse2";
        case Isa::Avx2:
            return "avx2";
        case Isa::Avx512:
            return "avx512";
    }
    return "generic";
}

Isa parse_isa(const std::string& text) {
    std::string lower;
    lower.reserve(text.size());
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (Isa isa : {Isa::Generic, Isa::Sse2, Isa::Avx2, Isa::Avx512}) {
        if (lower == isa_name(isa)) return isa;
    }
    throw std::invalid_argument("KAVRI_ISA: unknown instruction set \"" + text +
                                "\" (expected generic, sse2, avx2 or avx512)");
}

Isa processor_isa() {
#if defined(__x86_64__) || defined(__i386__)
    // The probe also checks that the operating system saves the wider registers.
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("sse2")) return Isa::Generic;
    if (!__builtin_cpu_supports("avx2")) return Isa::Sse2;
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512dq")) return Isa::Avx2;
    return Isa::Avx512;
#else
    return Isa::Generic;
#endif
}

Isa choose_isa(Isa probed, const char* forced) {
    if (forced == nullptr || *forced == '\0') return probed;
    const Isa wanted = parse_isa(forced);
    return wanted < probed ? wanted : probed;
}

Isa active_isa() {
    // A function-local static: initialised once, thread-safe, never changed. When the
    // setting is unknown the initialisation throws and is tried again at the next call.
    static const Isa chosen = choose_isa(processor_isa(), std::getenv("KAVRI_ISA"));
    return chosen;
}

bool isa_enabled(Isa isa) { return isa <= active_isa(); }

}  // namespace kavri::simd
