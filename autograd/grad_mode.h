#pragma once

namespace kavri {

// Whether differentiable operations attach backward nodes on this thread (true unless a
// NoGradGuard is alive). The flag is per thread: evaluation or generation in one thread
// never changes what a training loop in another records.
bool grad_enabled() noexcept;

// Inference scope: while it lives, results of operations on this thread get no backward
// node and do not require gradients, so the inputs and parameters are not kept alive by a
// graph nobody will walk. The values computed are the same bits as with gradients on.
// Scopes nest; each restores the mode it found.
class NoGradGuard {
public:
    NoGradGuard() noexcept;
    ~NoGradGuard();
    NoGradGuard(const NoGradGuard&) = delete;
    NoGradGuard& operator=(const NoGradGuard&) = delete;

private:
    bool previous_;
};

namespace grad_mode {
// Sets the flag for this thread and returns the previous value (for bindings that
// cannot hold a guard object across calls).
bool set_enabled(bool enabled) noexcept;
}  // namespace grad_mode

}  // namespace kavri
