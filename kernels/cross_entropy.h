#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavri {

// Cross-entropy of logits rows against target ids, forward and backward.
//
// Note [cross-entropy summation order]
// Per counted row (target != ignore_index): m = the row maximum scanning left to right
// (only a greater value replaces it); forward z = the double sum over v in increasing
// order of exp(double(x_v - m)), the difference formed in float; the row's loss is
// (double(m) + log(z)) - double(x_t); the total adds the row losses in row order, in
// double. Backward, in float: e_v = exp(x_v - m), their float sum in increasing v,
// d_v = e_v * ((1 / sum) * scale), then scale subtracted at the target. Rows are
// independent outputs; only the final total runs over rows, on one thread, in order.

// Note [fast cross-entropy]
// Under Precision::Fast (kernels/precision.h) the exponentials are a float approximation,
// fast_exp(t) for t = x_v - m: t clamped below at -87 (a NaN passes through, below -87 the
// result is 0), k = round(t * log2 e) (by adding and subtracting 1.5 * 2^23),
// r = (t - k * 0.693359375) - k * -2.12194440e-4, p = the degree-7 Taylor polynomial of
// exp at r by Horner's rule, p * 2^k; within 2 units of 2^-24 relative. The forward's z
// is their float sum over 16 lanes and a fixed tree (element v to lane v mod 16, then lane
// l += lane l + w for w = 8, 4, 2, 1); the row's loss is (double(m) + log(double(z))) -
// double(x_t), the total as in the exact form. The backward's sum runs the same way; then
// d_v = e_v * ((1 / sum) * scale), scale subtracted at the target. No operation is fused,
// so the order fixes the bits: identical on every instruction set and thread count.

// logits: [rows, vocab]; targets: [rows]. Returns the summed loss of the counted rows.
double cross_entropy_forward_kernel(const float* logits, const std::vector<std::int64_t>& targets,
                                    std::int64_t ignore_index, std::size_t vocab);

// dlogits: [rows, vocab], every row written (an ignored row with zeros); logits: [rows, vocab];
// targets: [rows].
void cross_entropy_backward_kernel(float* dlogits, const float* logits, const std::vector<std::int64_t>& targets,
                                   std::int64_t ignore_index, std::size_t vocab, float scale);

namespace detail {

// The fast form's rows for one instruction set (Note [fast cross-entropy]), exposed for
// tests. forward_row: the float sum z of one row's exponentials, given its maximum m;
// backward_row: d[v] for one counted row with target t.
struct FastCrossEntropyPath {
    const char* name;
    float (*forward_row)(const float* x, std::size_t vocab, float m);
    void (*backward_row)(float* d, const float* x, std::size_t vocab, float m, std::int64_t t, float scale);
};
// Every path this processor can run, generic first.
std::vector<FastCrossEntropyPath> cross_entropy_fast_paths();

}  // namespace detail

}  // namespace kavri
