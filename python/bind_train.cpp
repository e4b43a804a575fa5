#include "python/bindings.h"

namespace zazeduru_python {

void bind_train(py::module_& m) { (void)m; }

}  // namespace zazeduru_python
