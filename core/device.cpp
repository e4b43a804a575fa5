/*
 * Names devices; CPU is the only type, so this is always cpu.
 */
#include "core/device.h"

namespace kavri {

std::string Device::to_string() const { return "cpu"; }

}  // namespace kavri
