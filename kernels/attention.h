#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/dropout.h"
#include "kernels/isa.h"

namespace kavri {
namespace attention_kernels {

// The score and value products of multi-head attention, forward and backward, and the
// small matrix products they are built from. The layer (nn/multi_head_attention.cpp)
// projects, checks and keeps the autograd node; everything per head lives here.
//
// Note [attention summation order]
// Every product sum of the attention layer runs over its inner index in increasing
// order, starting from +0. The kernels below are matrix products only in the loop nest:
// each output element still sees exactly the scalar sequence `sum = sum + a[i][p] * b[p][j]`
// for p = 0, 1, ..., so results do not depend on the vector width or the blocking. The
// double sums of widened floats (scores, dP) fuse each multiply and add, which rounds
// where the add alone does (Note [exact fused multiply-add], kernels/dense.h); no other
// exact sum is fused. Speed comes from vectorising across output columns and from blocks
// of kRowBlock query rows: the score and dP products hold 4 rows x up to 4 vectors of keys
// in registers and run whole vectors of keys (the columns past a row's visible keys are
// computed into the padding of the scratch and never read); the weighted values, the
// recomputed output and the gradients load each key's row once for the block; and the
// rows' running sums (Z, Sigma) advance side by side, each in its own increasing order.
// The softmax's exp is the C library's, one call per visible score: its bits are part of
// the result, and at the reference shapes it takes about a third of the exact forward.

constexpr std::size_t kRowBlock = 4;  // query rows per score block

struct Geometry {
    std::size_t E;   // model width
    std::size_t H;   // heads
    std::size_t hd;  // head width E / H
    bool causal;
    double scale;    // 1 / sqrt(double(hd))
    // The heads a call computes, [h_begin, h_end): all of them from make_geometry; a
    // narrower range lets threads share the heads of one item (each head writes only its
    // own columns of the outputs).
    std::size_t h_begin;
    std::size_t h_end;
};

Geometry make_geometry(std::size_t embed_dim, std::size_t num_heads, bool causal);

// dst: [n] = src: [n] widened to double.
void widen_rows(double* dst, const float* src, std::size_t n);

// Note [attention dropout]
// In training, attention-weight dropout removes whole keys from query rows after the
// softmax. The probabilities of one call form a [B, H, S, L] array; element (b, h, i, j)
// has index ((b * H + h) * S + i) * L + j in the mask of Note [dropout mask]
// (kernels/dropout.h), keyed by the layer's seed and the call number. With keep =
// 1 - double(p) and Z the row's softmax sum:
// - forward: a kept key's weight is e_j / (Z * keep) in double, used as w_j is without
//   dropout; a dropped key takes no part in the weighted sum of values;
// - backward: the undropped probabilities P = float(e_j / Z) as without dropout, and the
//   kept weights P' = float(e_j / (Z * keep)), 0 for a dropped key. The recomputed output
//   and dV use P'; the probability gradient is dP_j = dP'_j / keep for a kept key and 0
//   for a dropped one, and the softmax backward (Sigma, ds) runs on P and dP as without
//   dropout, so a dropped key still passes the gradient of the normalisation to its score.
// The mask is a function of the index alone, so any split of heads between threads, any
// instruction set and a backward that recomputes it see the same mask.
struct WeightDropout {
    DropoutMask mask;
    double keep;          // 1 - double(p)
    std::uint64_t first;  // mask index of element (h = 0, i = 0, j = 0) of the batch item
};

// Scratch shared by all heads and rows of one call; sized once. The rows of kt and scores
// are ld = L rounded up to 8 doubles long, so that the score and dP products run whole
// vectors of keys (the columns past a row's visible keys are computed and ignored).
struct HeadScratch {
    std::size_t ld;
    std::vector<double> qd;      // [sq, hd]   widened queries of one head
    std::vector<double> kt;      // [hd, ld]   widened keys of one head, transposed
    std::vector<double> vd;      // [L, hd]    widened values of one head
    std::vector<double> scores;  // [kRowBlock, ld]
    std::vector<std::size_t> keys;  // [L]  the keys one row's update takes
    std::vector<double> weights;    // [L]  and their weights
    // Under Precision::Fast only, sized by its first call: a head's keys (or values)
    // transposed [hd, L], a block of single-precision products [kRowBlock, L] and one
    // row's weights as floats [L].
    std::vector<float> fast;

    HeadScratch(std::size_t sq, std::size_t L, std::size_t hd)
        : ld((L + 7) / 8 * 8),
          qd(sq * hd),
          kt(hd * ld),
          vd(L * hd),
          scores(kRowBlock * ld),
          keys(L),
          weights(L) {}
};

// Per head, for every query row: double-precision scores of the visible keys scaled by
// `scale`, -infinity-free softmax by maximum subtraction and finite-only exponentials,
// weights s / Z, and the single-precision accumulation a += float(double(V) * w).
// Query row i stands at absolute position offset + i; a causal layer shows it the keys
// j <= offset + i.

// `drop`, when given, applies attention-weight dropout (Note [attention dropout]).

// Forward. a: [sq, E] (zero on entry), q: [sq, E], k, v: [L, E].
void attend(float* a, const float* q, const float* k, const float* v, std::size_t sq, std::size_t L,
            std::size_t offset, const Geometry& g, HeadScratch& ws, const WeightDropout* drop = nullptr);

// Backward, step 1: the probabilities as floats and the single-precision attention
// output recomputed from q, k, v. p: [H, S, S] (zero on entry), a: [S, E] (zero on entry);
// with `drop`, pd: [H, S, S] (zero on entry) receives the kept weights P', which the
// recomputed output uses (both or neither of drop and pd).
void probabilities(float* p, float* a, const float* q, const float* k, const float* v, std::size_t S,
                   const Geometry& g, HeadScratch& ws, const WeightDropout* drop = nullptr, float* pd = nullptr);

// The forward of a training step, keeping what step 1 would recompute: a as attend()
// computes it over S queries and keys (offset 0), and p, pa (and pd) as probabilities()
// computes p, a (and pd), from one evaluation of the scores and the softmax. a, pa: [S, E]
// (zero on entry, distinct); p, pd: [H, S, S] (zero on entry); both or neither of drop, pd.
void attend_keeping_probabilities(float* a, float* p, float* pa, const float* q, const float* k, const float* v,
                                  std::size_t S, const Geometry& g, HeadScratch& ws,
                                  const WeightDropout* drop = nullptr, float* pd = nullptr);

// Backward, step 2: gradients of q, k, v from the attention output's gradient da.
// p: [H, S, S], q, k, v, da: [S, E]; dq, dk, dv: [S, E] (zero on entry); ws sized for S
// queries over S keys. With dropout, pd: [H, S, S] the kept weights from probabilities()
// and keep = 1 - double(p).
void attention_grad(float* dq, float* dk, float* dv, const float* p, const float* q, const float* k,
                    const float* v, const float* da, std::size_t S, const Geometry& g, HeadScratch& ws,
                    const float* pd = nullptr, double keep = 1.0);

// Note [fast attention]
// Under Precision::Fast (kernels/precision.h) the four products of the layer sum in single
// precision, one fused multiply-add per product, each chain over its inner index in
// increasing order from +0 (or from the element's running value for the accumulated
// gradients):
// - scores: float chain over d of q[i][d] * k[j][d]; widened to double, the softmax runs
//   as in the exact form (scale, maximum, Z in increasing key order) except for its exp, a
//   polynomial in double after reduction by ln 2, a few units in the last place of double
//   from the library's and the same operations on every path (fast_exp, attention.cpp);
// - weighted values: the weight w = float(e_j / Z) (under dropout float(e_j / (Z * keep)),
//   the kept weights P'), then a[i][d] = fma(w, v[j][d], a[i][d]) over the keys j with
//   w != 0 in increasing order; the forward and the backward's recomputation are the same
//   chain, so they give the same bits;
// - dP: float chain over d of dA[i][d] * v[j][d], widened to double for Sigma and ds;
// - dV[j][d] = fma(P'_j, dA[i][d], dV[j][d]), dQ[i][d] = fma(float(ds), k[j][d], dQ[i][d])
//   and dK[j][d] = fma(float(ds), q[i][d], dK[j][d]), for i and j in increasing order.
// Every element's chain is fixed, so the AVX-512, AVX2 (with FMA) and generic (std::fma)
// paths and every split of heads between threads give the same bits. The loops run
// blocks of kRowBlock query rows sharing each loaded key (the chains above, each element's
// in its own order), and the forward and the recomputation are one loop.

// The overloads taking an instruction set run that set's path (for tests and benchmarks);
// the others run kernels::preferred_isa(). Every path runs its score products, row
// updates and gradients on its own vectors (AVX-512, AVX2 or plain loops), and a set
// the process may not use falls back to the next one down (AVX-512 to AVX2 to generic).
void attend(kernels::Isa isa, float* a, const float* q, const float* k, const float* v, std::size_t sq, std::size_t L,
            std::size_t offset, const Geometry& g, HeadScratch& ws, const WeightDropout* drop = nullptr);
void probabilities(kernels::Isa isa, float* p, float* a, const float* q, const float* k, const float* v, std::size_t S,
                   const Geometry& g, HeadScratch& ws, const WeightDropout* drop = nullptr, float* pd = nullptr);
void attend_keeping_probabilities(kernels::Isa isa, float* a, float* p, float* pa, const float* q, const float* k,
                                  const float* v, std::size_t S, const Geometry& g, HeadScratch& ws,
                                  const WeightDropout* drop = nullptr, float* pd = nullptr);
void attention_grad(kernels::Isa isa, float* dq, float* dk, float* dv, const float* p, const float* q, const float* k,
                    const float* v, const float* da, std::size_t S, const Geometry& g, HeadScratch& ws,
                    const float* pd = nullptr, double keep = 1.0);

// c: [m, n] (row stride ldc) = a: [m, p] (lda) . b: [p, n] (ldb), in double precision.
// Every element of a and b must be a float widened to double: the vector paths fuse the
// multiply and add, which keeps the bits only because such products are exact.
void matmul_f64(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b, std::size_t ldb,
                std::size_t m, std::size_t n, std::size_t p);
void matmul_f64(kernels::Isa isa, double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b,
                std::size_t ldb, std::size_t m, std::size_t n, std::size_t p);

// The AVX2 form of matmul_f64 with a separate multiply and add, which it takes on a
// processor without FMA; exposed for tests. Needs AVX2.
void matmul_f64_avx2_unfused(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b,
                             std::size_t ldb, std::size_t m, std::size_t n, std::size_t p);

// c: [m, n] (ldc) += a: [m, p] (lda) . b: [p, n] (ldb), in single precision: each
// product is rounded to float, then added to the running element of c.
void matmul_acc_f32(float* c, std::size_t ldc, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                    std::size_t m, std::size_t n, std::size_t p);
void matmul_acc_f32(kernels::Isa isa, float* c, std::size_t ldc, const float* a, std::size_t lda, const float* b,
                    std::size_t ldb, std::size_t m, std::size_t n, std::size_t p);

}  // namespace attention_kernels
}  // namespace kavri
