#include <string>

#include "kernels/parallel.h"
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
