#include "kernels/parallel.h"
#include "python/bindings.h"

namespace zazeduru_python {

// The pool's workers never touch a Python object; the calling thread keeps the
// interpreter lock while it computes, as in every other call.
void bind_threads(py::module_& m) {
    m.def("set_num_threads", &kavri::set_num_threads, py::arg("n"),
          "Threads the engine's kernels may use (1, the default, starts none). Results are "
          "bit-identical for every count.");
    m.def("num_threads", &kavri::num_threads, "Threads the engine's kernels may use.");
}

}  // namespace zazeduru_python
