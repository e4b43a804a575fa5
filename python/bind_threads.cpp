#include <string>

#include "core/parallel.h"
#include "kernels/precision.h"
#include "python/bindings.h"
#include "simd/isa.h"

namespace zazeduru_python {

// The pool's workers never touch a Python object; the calling thread keeps the
// interpreter lock while it computes, as in every other call.
void bind_threads(py::module_& m) {
    m.def("set_num_threads", &kavri::set_num_threads, py::arg("n"),
          "Threads the engine's kernels may use (1, the default, starts none). Results are "
          "bit-identical for every count.");
    m.def("num_threads", &kavri::num_threads, "Threads the engine's kernels may use.");
    py::enum_<kavri::Precision>(m, "Precision",
                                "How the dense products compute: Exact (the default, every bit as "
                                "defined) or Fast (single-precision sums with fused multiply-adds; "
                                "deterministic, within float32 tolerance of Exact, not the same bits).")
        .value("Exact", kavri::Precision::Exact)
        .value("Fast", kavri::Precision::Fast);
    m.def("set_precision", &kavri::set_precision, py::arg("precision"),
          "Sets the process-wide precision of the engine's kernels (Precision.Exact by default). Weights "
          "do not record it: a model trained fast runs exact, and the reverse.");
    m.def("precision", &kavri::precision, "The process-wide precision of the engine's kernels.");
    // Resolved here, at import, so that an unknown KAVRI_ISA fails the import with its
    // message rather than the first computation.
    kavri::simd::active_isa();
    m.def(
        "instruction_set", [] { return std::string(kavri::simd::isa_name(kavri::simd::active_isa())); },
        "The instruction set the engine's kernels run with: 'generic', 'sse2', 'avx2' or 'avx512' (the "
        "processor's best, or lower when the environment variable KAVRI_ISA asks for it). Results are "
        "bit-identical for every set.");
}

}  // namespace zazeduru_python
