#include "python/bindings.h"

namespace zazeduru_python {

void bind_tensor(py::module_& m) { (void)m; }

}  // namespace zazeduru_python
