#pragma once

#include "core/shape.h"
#include "python/bindings.h"

namespace zazeduru_python {

// The shared shape conversion: a Shape, or a list/tuple of non-negative ints.
kavri::Shape to_shape(const py::handle& object);

}  // namespace zazeduru_python
