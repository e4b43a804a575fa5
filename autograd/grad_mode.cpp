/*
 * Holds one per-thread gradient flag; set_enabled swaps it and returns the old value, which
 * NoGradGuard saves when built and restores when destroyed, so nested guards unwind in order.
 */
#include "autograd/grad_mode.h"

namespace kavri {

namespace {
// Each new thread starts with recording on.
thread_local bool t_grad_enabled = true;
}  // namespace

bool grad_enabled() noexcept { return t_grad_enabled; }

namespace grad_mode {
bool set_enabled(bool enabled) noexcept {
    const bool previous = t_grad_enabled;
    t_grad_enabled = enabled;
    return previous;
}
}  // namespace grad_mode

NoGradGuard::NoGradGuard() noexcept : previous_(grad_mode::set_enabled(false)) {}

NoGradGuard::~NoGradGuard() { grad_mode::set_enabled(previous_); }

}  // namespace kavri
