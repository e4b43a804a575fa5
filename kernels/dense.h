#pragma once

#include <cstddef>
#include <vector>

namespace kavri {

// Row-block kernels shared by the dense layers (Linear, FeedForward) and usable by the
// attention projections.
//
// Note [dense summation order]
// Every output element is one sum over k in increasing order, started from zero, each
// product rounded before it is added. Speed comes from computing many independent
// outputs at once (a block of rows times a tile of columns held in vector registers,
// weight panels sized for the cache), never from splitting or reordering a sum, so every
// instruction-set path gives the same bits as the plain loop.
//
// Note [exact fused multiply-add]
// A fused multiply-add rounds once where a multiply then an add round twice, so it is
// used only where the multiply does not round: both factors are floats widened to
// double (24 + 24 significand bits fit in double's 53, and no product of two floats
// overflows or underflows in double), summed in double. Then fma(double(a), double(b), s)
// and s + double(a) * double(b) are the same single rounding of the same exact value.
// The double-summed projections (project_f64) and the attention's double products of
// widened floats (scores, dP) use it; the single-precision sums (dense_f32) never do:
// there the float product rounds, and fusing would change the bits. Nor does a sum whose
// factor is a computed double (the attention's sum of P times dP): that product rounds.
// The opt-in fast precision (dense_fast_f32) fuses by design and is not bit-compatible
// with these sums (Note [fast precision], kernels/precision.h).
// scripts/check_no_fma.sh keeps the list of the functions allowed to hold fused
// instructions and fails on any other.
//
// Operand A is addressed through two strides so that a transposed view (x^T for weight
// gradients) needs no copy by the caller: element (i, k) is a[i * a_row_stride + k * a_col_stride].

// out: [m, n]; a: (i, k) as above, i < m, k < k_dim; b: [k_dim, n]; bias: [n] or null.
// out[i][j] = (sum over k of a(i, k) * b[k][j], in float) + bias[j], the bias added to
// the finished sum and only when given. Overwrites out.
void dense_f32(float* out, const float* a, std::size_t a_row_stride, std::size_t a_col_stride, const float* b,
               const float* bias, std::size_t m, std::size_t k_dim, std::size_t n);

// out: [m, n]; a: (i, k) as above; b: [k_dim, n]; bias: [n] or null.
// out[i][j] = float(double(bias[j]) + sum over k of double(a(i, k)) * double(b[k][j])):
// the products are exact in double, the sum runs in double, one rounding at the end.
// Overwrites out.
void project_f64(float* out, const float* a, std::size_t a_row_stride, std::size_t a_col_stride, const float* b,
                 const float* bias, std::size_t m, std::size_t k_dim, std::size_t n);

// Under Precision::Fast (kernels/precision.h) dense_f32 and project_f64 both run
// dense_fast_f32 instead; under Precision::Exact, the default, they are as stated.

// out: [m, n]; a: (i, k) as above; b: [k_dim, n]; bias: [n] or null.
// out[i][j] = s + bias[j] in float, where s starts at +0 and takes s = fma(a(i, k), b[k][j], s)
// for k in increasing order (one rounding per step). Overwrites out. Note [fast precision].
void dense_fast_f32(float* out, const float* a, std::size_t a_row_stride, std::size_t a_col_stride, const float* b,
                    const float* bias, std::size_t m, std::size_t k_dim, std::size_t n);

// out: [n]; a: [m, n]. out[j] = out[j] + a[0][j] + a[1][j] + ... in float, rows in increasing order.
void add_column_sums_f32(float* out, const float* a, std::size_t m, std::size_t n);

// dst: [cols, rows]; src: [rows, cols].
void transpose_f32(float* dst, const float* src, std::size_t rows, std::size_t cols);

namespace detail {
// The instruction-set paths behind dense_f32 and project_f64, exposed for tests that
// compare each one with the plain loop. The public functions take the AVX-512 path when
// the kernels' instruction set (kernels::preferred_isa()) is AVX-512, the AVX2 one when
// it is AVX2, the generic one otherwise; each may only run where
// kernels::processor_has() says so. From 8 rows on (6 for the fast precision) the
// AVX-512 products pack the weight (widened to double for the projection) and run 6-row
// tiles of 32 double or 64 float columns over blocks of at most 128 (double) or 256
// (float) k, each tile's sums carried from block to block; rows, contiguous or a
// transposed view, are read in place where they are floats. Rows that fit one chunk (a
// block of k of them in 512 KiB) use each weight panel once, packed just before its use;
// more rows share the weight packed once per call. With threads these paths split the
// work themselves: the tiles of one chunk, or the packing and then the rows. Fewer rows
// read the weight in place, row by row.
//
// Every path has the public functions' parameters.
using DenseKernel = void(float* out, const float* a, std::size_t a_row_stride, std::size_t a_col_stride,
                         const float* b, const float* bias, std::size_t m, std::size_t k_dim, std::size_t n);
using DenseFn = DenseKernel*;

DenseKernel dense_f32_generic, dense_f32_avx2, dense_f32_avx512;
DenseKernel project_f64_generic, project_f64_avx2, project_f64_avx512;
// The AVX2 projection with a separate multiply and add, which project_f64_avx2 takes on a
// processor without FMA.
DenseKernel project_f64_avx2_unfused;

struct DensePath {
    const char* f32_name;
    DenseFn f32;
    const char* f64_name;
    DenseFn f64;
};
// Every path this processor can run, generic first.
std::vector<DensePath> dense_paths();

// The fast-precision paths (generic, AVX2 with FMA, AVX-512), each only where the
// processor runs it; they all give the same bits.
DenseKernel dense_fast_f32_generic, dense_fast_f32_avx2, dense_fast_f32_avx512;
struct FastPath {
    const char* name;
    DenseFn fn;
};
// Every fast path this processor can run, generic first.
std::vector<FastPath> fast_paths();

// Whether the processor has fused multiply-add (all with AVX-512 do, a few with AVX2 not).
bool processor_has_fma();
}  // namespace detail

}  // namespace kavri
