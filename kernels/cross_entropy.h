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

// logits: [rows, vocab]; targets: [rows]. Returns the summed loss of the counted rows.
double cross_entropy_forward_kernel(const float* logits, const std::vector<std::int64_t>& targets,
                                    std::int64_t ignore_index, std::size_t vocab);

// dlogits: [rows, vocab], every row written (an ignored row with zeros); logits: [rows, vocab];
// targets: [rows].
void cross_entropy_backward_kernel(float* dlogits, const float* logits, const std::vector<std::int64_t>& targets,
                                   std::int64_t ignore_index, std::size_t vocab, float scale);

}  // namespace kavri
