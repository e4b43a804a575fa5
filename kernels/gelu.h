#pragma once

#include <cstddef>
#include <vector>

#include "kernels/isa.h"

namespace kavri {

// GELU and its slope over arrays, the loops behind the feed-forward kernels. Every
// element gives exactly gelu(v) resp. gelu_derivative(v) (kernels/feed_forward.h),
// whose erf and exp are the system math library's.
//
// Note [exact vector GELU]
// The vector paths never compute a result of their own. For each lane they evaluate
// cheap approximations e ~ erf(x) (x = v / 1.4142135623730951, the same division) and
// p ~ exp((-0.5 * v) * v), in double, with error bounds d and dp that hold against the
// library's own erf and exp (|e - erf(x)| <= d, |p - exp| <= dp). The defining double
// expression is then evaluated twice, with the operation sequence of the scalar code,
// once at each end of those intervals (for the slope, e - d is paired with whichever end
// of p makes (p / c) * v smallest, and the other way round). Every operation is monotone
// in its inputs and rounding to nearest is monotone, so the library's result lies between
// the two evaluations; when both round to the same float, that float is the library's
// result. Otherwise (the pair straddles a float rounding boundary, or 1 + erf cancels,
// which happens for v below about -5.5) and for NaN and infinite inputs the lane is
// recomputed by the scalar definition. The outputs are therefore bit-identical to the
// scalar loop for every input; only the share of lanes that take the scalar path varies.
//
// The bounds: erf is a piecewise polynomial (scripts/fit_gelu.py) whose error against
// erf, measured over every float input, is below 3 units of 2^-53 |erf|; d = 2^-48 |e|
// is more than ten times that. For |x| >= 6, erf rounds to +-1 exactly (the true value
// is within 0.2 units in the last place of +-1; glibc returns +-1 there by construction),
// so e = +-1 and d = 0. exp is a degree-13 Taylor polynomial after reduction by ln 2
// (error about 2 units of 2^-53 p); dp = 2^-48 p + 2^-1074, the second term covering
// results in the subnormal range, where both sides round to the same grid. The AVX2 path
// performs the same operations four lanes at a time, so its e, d, p and dp equal the
// AVX-512 ones for every finite input.

// Note [fast GELU]
// Under Precision::Fast (kernels/precision.h) the feed-forward layers take GELU and its
// slope from a float approximation instead: with a = |x| and h = x^2 / 2,
//   Phi(-a) = exp(-h) * R(a),  Phi(x) = x < 0 ? Phi(-a) : 1 - Phi(-a),
//   gelu(x) = x * Phi(x),      gelu'(x) = Phi(x) + x * (exp(-h) / sqrt(2 pi)),
// where R (the normal tail over the density, smooth and between 1/(2.6 + a) and 1/2) is
// a degree-7 polynomial on each of 16 pieces of width 1 (scripts/fit_fast_gelu.py, worst
// relative error 2 units of 2^-24), and exp(-h) reduces by ln 2 and takes a degree-7
// Taylor polynomial, with h split exactly into the rounded square and its error (a fused
// multiply-add) so that the tail keeps its relative accuracy. From |x| = 13 on the limits
// are returned (x and 1 above, -0 and 0 below; Phi(-13) is below the smallest normal
// float). Against float64, gelu is within a few units in the last place; the slope is
// too, except near its zero at x = -0.75, where the sum cancels and the error is a few
// units of 2^-24 absolute. Every step is one rounded float operation (fused where the
// formula says so) in the same order on the AVX-512, AVX2 and generic paths (the generic
// one calls std::fma), so the three give the same bits for every finite input (a NaN
// gives a NaN). Not bit-compatible with the exact GELU, by design.

// out[i] = gelu(in[i]); out may equal in (not otherwise overlap). in, out: [n].
void gelu_array(float* out, const float* in, std::size_t n);

// act[i] = gelu(pre[i]), slope[i] = gelu_derivative(pre[i]). act, slope, pre: [n], disjoint.
void gelu_with_slope_array(float* act, float* slope, const float* pre, std::size_t n);

// The fast approximations of Note [fast GELU], with the same contracts.
void gelu_fast_array(float* out, const float* in, std::size_t n);
void gelu_with_slope_fast_array(float* act, float* slope, const float* pre, std::size_t n);

namespace detail {

// The fast approximation's paths, exposed for tests; the AVX2 path needs the processor's
// fused multiply-add as well.
void gelu_fast_generic(float* out, const float* in, std::size_t n);
void gelu_with_slope_fast_generic(float* act, float* slope, const float* pre, std::size_t n);
void gelu_fast_avx2(float* out, const float* in, std::size_t n);
void gelu_with_slope_fast_avx2(float* act, float* slope, const float* pre, std::size_t n);
void gelu_fast_avx512(float* out, const float* in, std::size_t n);
void gelu_with_slope_fast_avx512(float* act, float* slope, const float* pre, std::size_t n);
struct FastGeluPath {
    const char* name;
    void (*gelu)(float*, const float*, std::size_t);
    void (*gelu_with_slope)(float*, float*, const float*, std::size_t);
};
// The fast GELU's polynomial table: row j holds the coefficient of u^j of the 16 pieces.
const float (*gelu_fast_table())[16];
// Every fast path this processor can run, generic first.
std::vector<FastGeluPath> gelu_fast_paths();

// The instruction-set paths behind gelu_array and gelu_with_slope_array, exposed for
// tests. Each returns the number of elements it recomputed by the scalar definition.
// The dispatched functions take the path of kernels::preferred_isa() (AVX-512, AVX2 or
// the generic loop); a path may only run where kernels::processor_has() says so.
std::size_t gelu_generic(float* out, const float* in, std::size_t n);
std::size_t gelu_with_slope_generic(float* act, float* slope, const float* pre, std::size_t n);
std::size_t gelu_avx2(float* out, const float* in, std::size_t n);
std::size_t gelu_with_slope_avx2(float* act, float* slope, const float* pre, std::size_t n);
std::size_t gelu_avx512(float* out, const float* in, std::size_t n);
std::size_t gelu_with_slope_avx512(float* act, float* slope, const float* pre, std::size_t n);

// A vector path's approximations and their bounds for n values (x for erf, t for exp),
// to check the bounds against the library. x, e, d, t, p, dp: [n].
using BoundsFn = void (*)(double* e, double* d, const double* x, double* p, double* dp, const double* t,
                          std::size_t n);
void erf_exp_bounds_avx2(double* e, double* d, const double* x, double* p, double* dp, const double* t,
                         std::size_t n);
void erf_exp_bounds_avx512(double* e, double* d, const double* x, double* p, double* dp, const double* t,
                           std::size_t n);

using GeluFn = std::size_t (*)(float*, const float*, std::size_t);
using GeluSlopeFn = std::size_t (*)(float*, float*, const float*, std::size_t);
struct GeluPath {
    const char* name;
    GeluFn gelu;
    GeluSlopeFn gelu_with_slope;
    BoundsFn bounds;  // null for the generic loop
};
// Every path this processor can run, generic first.
std::vector<GeluPath> gelu_paths();

}  // namespace detail
}  // namespace kavri
