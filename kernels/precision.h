#pragma once

namespace kavri {

// How the kernels that have a fast form compute.
//
// Note [fast precision]
// Exact (the default) keeps every result bit for bit as defined: each sum in its stated
// precision and order. Fast is opt-in and not bit-compatible with it: the dense products
// (the projections and both gradient products of the linear, feed-forward and attention
// layers) sum in single precision, one fused multiply-add per product, instead of in
// double or with a rounded product, and so do the attention's score, weighted-value and
// gradient products (Note [fast attention], kernels/attention.h); GELU and its slope,
// layer norm and cross-entropy take float approximations and float sums in a fixed order
// instead (Note [fast GELU], kernels/gelu.h; Note [fast layer norm],
// kernels/layer_norm.h; Note [fast cross-entropy], kernels/cross_entropy.h). It is still
// deterministic: every output is one chain over k in increasing order, started from zero,
// so the bits are the same for every thread count and on the AVX-512, AVX2 and generic
// paths (a fused multiply-add rounds once on each; the generic path calls std::fma).
// Neither weights nor checkpoints record it: a model trained fast loads and runs exact,
// and the reverse.
enum class Precision { Exact, Fast };

// One process-wide setting, read by the kernels when a call starts (the pool's workers
// run what their caller chose). Changing it while another thread computes changes that
// computation's remaining calls, so set it between passes.
void set_precision(Precision precision);
Precision precision();

// Sets a precision for a scope and restores the one before on leaving it.
class PrecisionGuard {
public:
    explicit PrecisionGuard(Precision precision);
    ~PrecisionGuard();
    PrecisionGuard(const PrecisionGuard&) = delete;
    PrecisionGuard& operator=(const PrecisionGuard&) = delete;

private:
    Precision previous_;
};

}  // namespace kavri
