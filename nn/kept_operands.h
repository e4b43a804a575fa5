#pragma once

#include <cstddef>

#include "core/block_pool.h"

namespace kavri::detail {

// A copy of an operand a training forward computed from, kept beside the values it hands
// to the first backward run of its node (Note [kept pre-activation], nn/feed_forward.cpp;
// Note [kept attention projections], nn/multi_head_attention.cpp). The backward uses those
// values only while every operand still equals its copy, byte for byte.
//
// Copies and comparisons run in element ranges across threads: each copied element, and
// each range's verdict, is an independent output (Note [deterministic threads]); the
// operands are equal when no range differs.
using KeptOperand = UninitializedPooledVector<float>;

// kept = src[0, n); an absent operand (src null) keeps nothing.
void keep_operand(KeptOperand& kept, const float* src, std::size_t n);

// Whether `now` (n floats, or null for an absent operand) equals the kept copy byte for byte.
bool same_as_kept(const KeptOperand& kept, const float* now, std::size_t n);

}  // namespace kavri::detail
