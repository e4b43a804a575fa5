/*
 * Checks a multi-head attention layer and its kernels against literal loop renderings, bit for
 * bit, and against double-precision central differences. The first anonymous namespace builds the
 * reference. params_of snapshots a layer's weights, options and dropout call number. ref_forward
 * projects each batch item, optionally rotates q and k, attends through ref_row's probabilities
 * and projects the result. ref_backward replays those steps and walks them back into nine
 * gradients. Kernel tests run the attention_kernels entry points on the generic path and on each
 * vector instruction set the processor reports, under both precisions, usually with buffers one
 * element off alignment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/autograd.h"
#include "autograd/grad_mode.h"
#include "kernels/attention.h"
#include "kernels/dropout.h"
#include "kernels/isa.h"
#include "core/parallel.h"
#include "kernels/precision.h"
#include "nn/multi_head_attention.h"
#include "test_support.h"

using kavri::DType;
using kavri::MultiHeadAttention;
using kavri::Shape;
using kavri::Tensor;

namespace {

using testsupport::expect_throw;
using testsupport::fill;
using testsupport::make_tensor;
using testsupport::random_values;
using testsupport::values_of;

using Vec = std::vector<float>;
using kavri::kernels::Isa;

// The vector paths this process runs, each compared against the generic one.
std::vector<Isa> vector_isas() {
    std::vector<Isa> isas;
    // Only AVX2 and AVX-512 are probed. An empty result makes every kernel test that needs a
    // vector path skip itself.
    for (Isa isa : {Isa::Avx2, Isa::Avx512}) {
        if (kavri::kernels::processor_has(isa)) isas.push_back(isa);
    }
    return isas;
}

// Attention results are compared to the last bit, NaN payloads included.
// (Under the fast precision the generic path's fused multiply-add is a library call,
// which need not pick a NaN operand's payload as the instruction does: there a NaN
// matches any NaN.)
void expect_bits_equal(const Vec& got, const Vec& want, const std::string& what,
                       testsupport::NaNs nans = testsupport::NaNs::CompareBits) {
    EXPECT_TRUE(testsupport::same_bits(got, want, nans)) << what;
}

// The precisions the kernel tests run, with the NaN comparison each allows.
struct PrecisionCase {
    kavri::Precision precision;
    testsupport::NaNs nans;
    const char* name;
};
// Tests that loop over this array install each precision with a PrecisionGuard. The generic result
// they compare against is therefore computed under the same setting as the path being checked.
const PrecisionCase kPrecisions[] = {{kavri::Precision::Exact, testsupport::NaNs::CompareBits, "exact"},
                                     {kavri::Precision::Fast, testsupport::NaNs::Match, "fast"}};

// ---------------------------------------------------------------------------------
// A literal, unoptimised rendering of the attention arithmetic (the oracle for the
// bit-for-bit tests): plain loops, a fresh score buffer per row, nothing reused.

struct Params {
    // Head width is E / H everywhere below, so every user relies on E being divisible by H, as the
    // constructor enforces.
    std::size_t E = 0, H = 0;
    bool bias = false, causal = false;
    // Weights are E*E with the input index as row, so y[c] = sum over k of x[k] * w[k*E + c].
    // Biases hold E entries and stay empty when bias is false.
    Vec wq, wk, wv, wo, bq, bk, bv, bo;
    // Variants: rotary positions, and attention-weight dropout with the mask of call `call`.
    bool rotary = false;
    float base = 10000.0f;
    float drop = 0.0f;
    // seed, call and an element index feed dropout_keeps, so the same three numbers always give
    // the same keep decision.
    std::uint64_t seed = 0, call = 0;
};

Params params_of(const MultiHeadAttention& m) {
    Params p;
    p.E = m.embed_dim();
    p.H = m.num_heads();
    p.bias = m.has_bias();
    p.causal = m.is_causal();
    p.rotary = m.options().rotary;
    p.base = m.options().rotary_base;
    // An evaluation-mode layer gets drop 0, so the reference never masks there; the dropout tests
    // show the layer also drops only while training.
    p.drop = m.is_training() ? m.options().dropout : 0.0f;
    p.seed = m.options().dropout_seed;
    // The count is read as it stands. Taken before a forward, it is the call number that forward
    // will use, since a dropping forward advances it.
    p.call = m.dropout_call_count();
    p.wq = values_of(m.q_weight());
    p.wk = values_of(m.k_weight());
    p.wv = values_of(m.v_weight());
    p.wo = values_of(m.out_weight());
    if (p.bias) {
        p.bq = values_of(m.q_bias());
        p.bk = values_of(m.k_bias());
        p.bv = values_of(m.v_bias());
        p.bo = values_of(m.out_bias());
    }
    return p;
}

// Computes y = x w + b for S rows of width E. Each output is summed in double and rounded to float
// once; the bit-for-bit tests hold the layer to exactly this rounding.
Vec ref_project(const Vec& x, std::size_t S, std::size_t E, const Vec& w, const Vec* b) {
    Vec y(S * E);
    for (std::size_t i = 0; i < S; ++i) {
        for (std::size_t c = 0; c < E; ++c) {
            double s = 0.0;
            // For E = 2 and c = 1 the sum is x[i,0] * w[1] + x[i,1] * w[3], plus b[1] when a bias
            // is given.
            for (std::size_t k = 0; k < E; ++k) s += static_cast<double>(x[i * E + k]) * static_cast<double>(w[k * E + c]);
            if (b) s += static_cast<double>((*b)[c]);
            y[i * E + c] = static_cast<float>(s);
        }
    }
    return y;
}

// True for every finite value. False for plus or minus infinity and for NaN, since any comparison
// with NaN is false.
bool finite(double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); }

// Rotary positions written out per element: pair i of each head of row s (position
// offset + s) turns by (offset + s) * base^(-2i / hd); `transposed` turns back.
void ref_rotate(Vec& x, std::size_t S, std::size_t offset, const Params& p, bool transposed) {
    // Requires an even head width, because elements are taken in pairs.
    const std::size_t hd = p.E / p.H;
    for (std::size_t s = 0; s < S; ++s)
        for (std::size_t h = 0; h < p.H; ++h)
            for (std::size_t i = 0; i < hd / 2; ++i) {
                // inv = base^(-2i/hd). For hd = 4 and base 10000, pair 0 turns by 1 radian per
                // position and pair 1 by 0.01.
                const double inv = std::pow(static_cast<double>(p.base), -static_cast<double>(2 * i) / hd);
                const double angle = static_cast<double>(offset + s) * inv;
                const double c = std::cos(angle), sn = std::sin(angle);
                // A pair is two adjacent elements (2i, 2i+1) inside one head, not the two halves
                // of the head.
                float* pair = &x[s * p.E + h * hd + 2 * i];
                const double x0 = pair[0], x1 = pair[1];
                // Both outputs use the original x0 and x1 held in doubles, so the second line
                // never sees a half-updated pair. transposed applies the inverse rotation, which
                // carries dQ and dK back through the turn.
                pair[0] = static_cast<float>(transposed ? x0 * c + x1 * sn : x0 * c - x1 * sn);
                pair[1] = static_cast<float>(transposed ? x1 * c - x0 * sn : x0 * sn + x1 * c);
            }
}

// Probabilities of one query row as doubles (e_j / Z) or nothing when Z = 0; entries
// that take no part are flagged.
// With dropout, `kept` and `wk` (e_j / (Z * keep)) are the keys and weights the values
// see; without, they equal `used` and `w`. mask_at: the mask index of key 0 of the row.
struct Row {
    // w is the probability per key and wk the weight the values see. used marks keys with a finite
    // score, and kept marks used keys that survive dropout. any is false when the normaliser is
    // zero.
    std::vector<double> w, wk;
    std::vector<bool> used, kept;
    bool any = false;
};

// Softmax of query row i for head h. past counts the cached keys before the new rows, so under the
// causal mask key j is visible only while j <= past + i.
Row ref_row(const Vec& q, const Vec& k, std::size_t i, std::size_t L, std::size_t past, std::size_t h,
            const Params& p, std::uint64_t mask_at = 0) {
    const std::size_t hd = p.E / p.H;
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    // Masked keys keep -infinity, so the finite() test below leaves them out of z and out of every
    // flag.
    std::vector<double> s(L, -std::numeric_limits<double>::infinity());
    // m is the largest visible score, subtracted before exp so that no term overflows. NaN scores
    // never raise it, because the comparison is false.
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < L; ++j) {
        if (p.causal && j > past + i) continue;
        double dot = 0.0;
        for (std::size_t d = 0; d < hd; ++d) {
            dot += static_cast<double>(q[i * p.E + h * hd + d]) * static_cast<double>(k[j * p.E + h * hd + d]);
        }
        s[j] = dot * scale;
        if (s[j] > m) m = s[j];
    }
    Row row;
    row.w.assign(L, 0.0);
    row.wk.assign(L, 0.0);
    row.used.assign(L, false);
    row.kept.assign(L, false);
    double z = 0.0;
    for (std::size_t j = 0; j < L; ++j) {
        // Non-finite scores take no part. If any score is +infinity, m is +infinity, every finite
        // term becomes exp(-infinity) = 0, z stays 0 and the row yields no weights.
        if (finite(s[j])) {
            s[j] = std::exp(s[j] - m);
            z += s[j];
        }
    }
    // A row with nothing to normalise leaves its output at zero in ref_attend and its
    // probabilities at zero in ref_backward.
    if (z == 0.0) return row;
    row.any = true;
    const double keep = 1.0 - static_cast<double>(p.drop);
    for (std::size_t j = 0; j < L; ++j) {
        if (finite(s[j])) {
            row.w[j] = s[j] / z;
            row.used[j] = true;
            // The mask index is mask_at + j, the flat position of key j in a (batch, head, query,
            // key) layout. With drop zero every used key is kept and dropout_keeps is not called.
            row.kept[j] = p.drop == 0.0f || kavri::dropout_keeps(p.seed, p.call, mask_at + j, p.drop);
            // Kept weights are e_j / (z * keep), not w_j / keep, which rounds differently. For
            // example, drop 0.3 gives keep 0.7, and a kept probability of 0.35 becomes 0.5.
            if (row.kept[j]) row.wk[j] = p.drop == 0.0f ? row.w[j] : s[j] / (z * keep);
        }
    }
    return row;
}

// Forward of one [S, E] item (batch item b) over L cached keys/values (the new rows
// being the last S).
Vec ref_attend(const Vec& q, const Vec& k, const Vec& v, std::size_t S, std::size_t L, std::size_t past,
               const Params& p, std::size_t b = 0) {
    const std::size_t hd = p.E / p.H;
    Vec a(S * p.E, 0.0f);
    for (std::size_t h = 0; h < p.H; ++h) {
        for (std::size_t i = 0; i < S; ++i) {
            // Mask offset ((b*H + h)*S + i)*L. For b = 1, H = 2, h = 0, S = 3, i = 2 and L = 3 it
            // is ((2 + 0)*3 + 2)*3 = 24, the first key of that row.
            const Row row = ref_row(q, k, i, L, past, h, p, ((b * p.H + h) * S + i) * L);
            // An empty row adds nothing, so its output stays zero.
            if (!row.any) continue;
            for (std::size_t j = 0; j < L; ++j) {
                if (!row.kept[j]) continue;
                for (std::size_t d = 0; d < hd; ++d) {
                    a[i * p.E + h * hd + d] +=
                        static_cast<float>(static_cast<double>(v[j * p.E + h * hd + d]) * row.wk[j]);
                }
            }
        }
    }
    return a;
}

Vec ref_forward(const Vec& x, std::size_t B, std::size_t S, const Params& p) {
    Vec y(B * S * p.E);
    for (std::size_t b = 0; b < B; ++b) {
        // Each batch item is a contiguous [S, E] slice; a rank-2 input is the B = 1 case.
        const Vec xb(x.begin() + b * S * p.E, x.begin() + (b + 1) * S * p.E);
        Vec q = ref_project(xb, S, p.E, p.wq, p.bias ? &p.bq : nullptr);
        Vec k = ref_project(xb, S, p.E, p.wk, p.bias ? &p.bk : nullptr);
        const Vec v = ref_project(xb, S, p.E, p.wv, p.bias ? &p.bv : nullptr);
        if (p.rotary) {
            // Positions start at zero because the plain forward has no cache. Only q and k are
            // rotated; v is not.
            ref_rotate(q, S, 0, p, false);
            ref_rotate(k, S, 0, p, false);
        }
        // L = S and past = 0: every row attends over its own item's keys, and items never see one
        // another.
        const Vec a = ref_attend(q, k, v, S, S, 0, p, b);
        const Vec yb = ref_project(a, S, p.E, p.wo, p.bias ? &p.bo : nullptr);
        std::copy(yb.begin(), yb.end(), y.begin() + b * S * p.E);
    }
    return y;
}

struct Grads {
    // All entries are float and zero-filled. The bias gradients stay zero when p.bias is false.
    Vec dx, dwq, dwk, dwv, dwo, dbq, dbk, dbv, dbo;
};

// Recomputes the forward of each item, then takes g back through the output projection, the
// weighted values, the softmax, the rotation and the three input projections. Parameter gradients
// are summed over items; dx is written per item.
Grads ref_backward(const Vec& x, const Vec& g, std::size_t B, std::size_t S, const Params& p) {
    const std::size_t E = p.E, hd = E / p.H;
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    Grads r;
    r.dx.assign(B * S * E, 0.0f);
    r.dwq.assign(E * E, 0.0f);
    r.dwk.assign(E * E, 0.0f);
    r.dwv.assign(E * E, 0.0f);
    r.dwo.assign(E * E, 0.0f);
    r.dbq.assign(E, 0.0f);
    r.dbk.assign(E, 0.0f);
    r.dbv.assign(E, 0.0f);
    r.dbo.assign(E, 0.0f);
    for (std::size_t b = 0; b < B; ++b) {
        const Vec X(x.begin() + b * S * E, x.begin() + (b + 1) * S * E);
        const float* G = g.data() + b * S * E;
        Vec Q = ref_project(X, S, E, p.wq, p.bias ? &p.bq : nullptr);
        Vec K = ref_project(X, S, E, p.wk, p.bias ? &p.bk : nullptr);
        const Vec V = ref_project(X, S, E, p.wv, p.bias ? &p.bv : nullptr);
        if (p.rotary) {
            ref_rotate(Q, S, 0, p, false);
            ref_rotate(K, S, 0, p, false);
        }
        // P: the probabilities; PV: the weights the values see (P itself without dropout).
        std::vector<Vec> P(p.H, Vec(S * S, 0.0f)), PV(p.H, Vec(S * S, 0.0f));
        for (std::size_t h = 0; h < p.H; ++h) {
            for (std::size_t i = 0; i < S; ++i) {
                const Row row = ref_row(Q, K, i, S, 0, h, p, ((b * p.H + h) * S + i) * S);
                if (!row.any) continue;
                for (std::size_t j = 0; j < S; ++j) {
                    // P gets probabilities only for used keys, and PV only for kept ones. Both are
                    // rounded to float, and the rest of the backward works on these float weights.
                    if (row.used[j]) P[h][i * S + j] = static_cast<float>(row.w[j]);
                    if (row.kept[j]) PV[h][i * S + j] = static_cast<float>(row.wk[j]);
                }
            }
        }
        // Used only when drop is nonzero, to carry the gradient of a kept weight back to its
        // probability.
        const double keep = 1.0 - static_cast<double>(p.drop);
        Vec A(S * E, 0.0f);
        for (std::size_t h = 0; h < p.H; ++h)
            for (std::size_t i = 0; i < S; ++i)
                for (std::size_t j = 0; j < S; ++j) {
                    const float pij = PV[h][i * S + j];
                    if (pij == 0.0f) continue;
                    // A is rebuilt here with float products on the float PV weights, not with
                    // ref_attend's double products. dwo is formed from this A.
                    for (std::size_t d = 0; d < hd; ++d) A[i * E + h * hd + d] += pij * V[j * E + h * hd + d];
                }
        Vec dA(S * E, 0.0f);
        for (std::size_t i = 0; i < S; ++i)
            for (std::size_t c = 0; c < E; ++c) {
                const float gv = G[i * E + c];
                // The output bias gradient is the column sum of g over rows and items.
                if (p.bias) r.dbo[c] += gv;
                for (std::size_t k = 0; k < E; ++k) {
                    // Together these form dwo = A^T G and dA = G wo^T. For each (i, c) the k loop
                    // runs in ascending order, which fixes the float rounding.
                    r.dwo[k * E + c] += A[i * E + k] * gv;
                    dA[i * E + k] += p.wo[k * E + c] * gv;
                }
            }
        Vec dQ(S * E, 0.0f), dK(S * E, 0.0f), dV(S * E, 0.0f);
        for (std::size_t h = 0; h < p.H; ++h)
            for (std::size_t i = 0; i < S; ++i) {
                std::vector<double> dP(S, 0.0);
                for (std::size_t j = 0; j < S; ++j) {
                    // Dropped or zero-weight keys are skipped, so their dP stays 0 and they add
                    // nothing to dV.
                    const float pij = PV[h][i * S + j];
                    if (pij == 0.0f) continue;
                    double s = 0.0;
                    for (std::size_t d = 0; d < hd; ++d)
                        s += static_cast<double>(V[j * E + h * hd + d]) * static_cast<double>(dA[i * E + h * hd + d]);
                    // The gradient of a kept weight reaches its probability through 1 / keep.
                    dP[j] = p.drop == 0.0f ? s : s / keep;
                    // dV takes dA times the weight the values actually saw, including the 1 / keep
                    // scale.
                    for (std::size_t d = 0; d < hd; ++d) dV[j * E + h * hd + d] += dA[i * E + h * hd + d] * pij;
                }
                double sigma = 0.0;
                // sigma = sum over j of P_ij * dP_j uses the undropped probabilities; it is the
                // shared term of the softmax Jacobian.
                for (std::size_t j = 0; j < S; ++j) sigma += static_cast<double>(P[h][i * S + j]) * dP[j];
                for (std::size_t j = 0; j < S; ++j) {
                    const float pij = P[h][i * S + j];
                    // Keys with zero probability (masked or non-finite) get no score gradient.
                    if (pij == 0.0f) continue;
                    // Score gradient P_ij (dP_j - sigma) / sqrt(hd). For P = 0.5, dP = 0.4, sigma
                    // = 0.1 and hd = 4 it is 0.5 * 0.3 * 0.5 = 0.075.
                    const double ds = ((dP[j] - sigma) * static_cast<double>(pij)) * scale;
                    for (std::size_t d = 0; d < hd; ++d) {
                        // Each product is rounded to float before being added, the same pattern as
                        // ref_attend's value sum.
                        dQ[i * E + h * hd + d] += static_cast<float>(static_cast<double>(K[j * E + h * hd + d]) * ds);
                        dK[j * E + h * hd + d] += static_cast<float>(static_cast<double>(Q[i * E + h * hd + d]) * ds);
                    }
                }
            }
        if (p.rotary) {
            // The inverse turn makes dQ and dK gradients with respect to the unrotated
            // projections, which is what dwq, dwk and the q, k biases need.
            ref_rotate(dQ, S, 0, p, true);
            ref_rotate(dK, S, 0, p, true);
        }
        for (std::size_t i = 0; i < S; ++i)
            for (std::size_t c = 0; c < E; ++c) {
                if (p.bias) {
                    r.dbq[c] += dQ[i * E + c];
                    r.dbk[c] += dK[i * E + c];
                    r.dbv[c] += dV[i * E + c];
                }
                for (std::size_t k = 0; k < E; ++k) {
                    // Weight gradients are X^T dQ, X^T dK and X^T dV. dx adds the q, k and v paths
                    // in that order for each c, which fixes its rounding.
                    r.dwq[k * E + c] += dQ[i * E + c] * X[i * E + k];
                    r.dwk[k * E + c] += dK[i * E + c] * X[i * E + k];
                    r.dwv[k * E + c] += dV[i * E + c] * X[i * E + k];
                    float& dx = r.dx[b * S * E + i * E + k];
                    dx += p.wq[k * E + c] * dQ[i * E + c];
                    dx += p.wk[k * E + c] * dK[i * E + c];
                    dx += p.wv[k * E + c] * dV[i * E + c];
                }
            }
    }
    return r;
}

// Gives the layer nonzero biases so that every term of the arithmetic is exercised.
void randomise_biases(MultiHeadAttention& m, std::uint32_t seed) {
    // A layer built without bias has empty bias tensors, so there is nothing to fill.
    if (!m.has_bias()) return;
    const std::size_t E = m.embed_dim();
    // Seed offsets 1 to 4 give each bias its own values between -0.5 and 0.5, so the zero biases
    // from construction are not what gets tested.
    fill(m.q_bias(), random_values(E, seed + 1, -0.5f, 0.5f));
    fill(m.k_bias(), random_values(E, seed + 2, -0.5f, 0.5f));
    fill(m.v_bias(), random_values(E, seed + 3, -0.5f, 0.5f));
    fill(m.out_bias(), random_values(E, seed + 4, -0.5f, 0.5f));
}

struct Config {
    // rank3 chooses between [B, S, E] and [S, E] input. Every entry with rank3 false has B = 1, so
    // the shape still holds B*S*E values.
    std::size_t E, H, B, S;
    bool rank3, bias, causal;
};

// The configurations cover one head and several, an odd width (33 over 3 heads gives head width
// 11), a single row, lengths up to 33, and each bias and mask setting.
const Config kConfigs[] = {
    {8, 2, 1, 5, false, true, true},   {12, 3, 2, 7, true, false, false}, {20, 4, 3, 13, true, true, true},
    {6, 1, 1, 1, false, true, true},   {33, 3, 1, 9, false, true, false}, {16, 4, 2, 33, true, false, true},
    {24, 2, 1, 8, false, false, true},
};

std::string describe(const Config& c) {
    return "E=" + std::to_string(c.E) + " H=" + std::to_string(c.H) + " B=" + std::to_string(c.B) +
           " S=" + std::to_string(c.S) + (c.bias ? " bias" : "") + (c.causal ? " causal" : "");
}

Shape input_shape(const Config& c) { return c.rank3 ? Shape{c.B, c.S, c.E} : Shape{c.S, c.E}; }

}  // namespace

namespace {

// Central differences (step 1e-6) of the double-precision loss() at every entry of
// `values` against the analytic gradient, relative to 1 + |difference|.
template <class Loss>
void expect_central_differences(std::vector<double>& values, const Vec& analytic, Loss&& loss,
                                const std::string& what) {
    // Each entry is moved in place and restored to its exact old value before the next one, so
    // loss() always sees the other entries unchanged. values must be the storage loss() reads.
    double worst = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double keep = values[i], h = 1e-6;
        values[i] = keep + h;
        const double up = loss();
        values[i] = keep - h;
        const double down = loss();
        values[i] = keep;
        // The central difference with step h = 1e-6, in double.
        const double fd = (up - down) / (2 * h);
        // The error is divided by 1 + |fd|, so small gradients are judged absolutely and large
        // ones relatively. For example, fd = 100 against 100.005 gives 0.005 / 101, about 5e-5,
        // which passes the 1e-4 bound.
        worst = std::max(worst, std::fabs(fd - analytic[i]) / (1.0 + std::fabs(fd)));
    }
    EXPECT_LT(worst, 1e-4) << what << ": largest relative difference " << worst;
}

}  // namespace

TEST(MultiHeadAttentionTest, ConstructorRejectsBadSizesInOrder) {
    struct Case {
        std::size_t E, H;
        const char* message;
    };
    // Each case expects the exact message. The {0, 0} case shows the embed_dim check runs before
    // the num_heads check.
    const Case cases[] = {
        {0, 4, "MultiHeadAttention: embed_dim must be greater than zero"},
        {0, 0, "MultiHeadAttention: embed_dim must be greater than zero"},
        {8, 0, "MultiHeadAttention: num_heads must be greater than zero"},
        {10, 4, "MultiHeadAttention: embed_dim must be divisible by num_heads"},
    };
    for (const Case& c : cases) {
        // The constructor arguments are embed_dim, num_heads, bias and causal, as the other tests
        // pass them.
        expect_throw<std::invalid_argument>([&] { MultiHeadAttention m(c.E, c.H, true, true); }, c.message,
                                            "E=" + std::to_string(c.E) + " H=" + std::to_string(c.H));
    }
}

TEST(MultiHeadAttentionTest, InitialisationIsSeededGlorotAndRepeatable) {
    MultiHeadAttention a(8, 2, true, true), b(8, 4, false, false);
    // Glorot uniform bound sqrt(6 / (fan_in + fan_out)) with both fans equal to E = 8, so sqrt(6 /
    // 16), about 0.612.
    const float bound = std::sqrt(6.0f / 16.0f);
    // A fresh mt19937 with the layer's fixed seed, drawn across the q, k, v and out weights in
    // that order, one draw per element.
    std::mt19937 gen(1296580947u);
    for (const Tensor* w : {&a.q_weight(), &a.k_weight(), &a.v_weight(), &a.out_weight()}) {
        const Vec got = values_of(*w);
        for (float value : got) {
            // Each 32-bit draw is scaled by 2^-32 into [0, 1). Converting a draw near 2^32 to
            // float can round up to 1.0, so that value is clamped to the float just below it.
            float u = static_cast<float>(gen()) * 0x1p-32f;
            if (u >= 1.0f) u = std::nextafter(1.0f, 0.0f);
            // Exact float equality, so the layer must use this same map, (2 * bound) * u - bound,
            // rounded in float.
            ASSERT_EQ(value, (bound + bound) * u - bound);
        }
        EXPECT_TRUE(w->requires_grad());
    }
    // Same width: same weights whatever the heads, bias or mask.
    expect_bits_equal(values_of(b.v_weight()), values_of(a.v_weight()), "v_weight");
    for (const Tensor* bias : {&a.q_bias(), &a.k_bias(), &a.v_bias(), &a.out_bias()}) {
        EXPECT_EQ(bias->shape(), Shape{8});
        EXPECT_TRUE(bias->requires_grad());
        for (float v : values_of(*bias)) EXPECT_EQ(v, 0.0f);
    }
    // Without bias, each bias accessor returns an empty tensor rather than zeros.
    for (const Tensor* bias : {&b.q_bias(), &b.k_bias(), &b.v_bias(), &b.out_bias()}) EXPECT_TRUE(bias->empty());
    EXPECT_EQ(b.head_dim(), 2u);

    // Overwrites a weight and a bias, then checks that reset_parameters draws again from the same
    // seed: the weight returns to its first bits and the bias to zero.
    const Vec before = values_of(a.k_weight());
    fill(a.k_weight(), Vec(64, 3.0f));
    fill(a.q_bias(), Vec(8, 1.0f));
    a.reset_parameters();
    expect_bits_equal(values_of(a.k_weight()), before, "k_weight after reset");
    for (float v : values_of(a.q_bias())) EXPECT_EQ(v, 0.0f);
}

TEST(MultiHeadAttentionTest, ForwardRejectsBadInputsInOrder) {
    MultiHeadAttention m(8, 2, true, true);
    struct Case {
        Shape shape;
        DType dtype;
        const char* message;
    };
    // The order shows that dtype is checked before rank, rank before the last dimension, and
    // sequence length after those. A zero-length sequence fails in both 2-D and 3-D form.
    const Case cases[] = {
        {Shape{8}, DType::Int64, "MultiHeadAttention::forward: only Float32 is currently supported, got int64"},
        {Shape{8}, DType::Float32, "MultiHeadAttention::forward: input must be 2D or 3D"},
        {Shape{1, 1, 2, 8}, DType::Float32, "MultiHeadAttention::forward: input must be 2D or 3D"},
        {Shape{3, 6}, DType::Float32, "MultiHeadAttention::forward: input last dimension must be 8, got 6"},
        {Shape{0, 8}, DType::Float32, "MultiHeadAttention::forward: sequence length must be greater than zero"},
        {Shape{2, 0, 8}, DType::Float32, "MultiHeadAttention::forward: sequence length must be greater than zero"},
    };
    for (const Case& c : cases) {
        expect_throw<std::runtime_error>([&] { m.forward(Tensor::zeros(c.shape, c.dtype)); }, c.message,
                                         c.shape.to_string());
    }
}

TEST(MultiHeadAttentionTest, ForwardMatchesLiteralReferenceBitForBit) {
    for (const Config& c : kConfigs) {
        SCOPED_TRACE(describe(c));
        MultiHeadAttention m(c.E, c.H, c.bias, c.causal);
        randomise_biases(m, 7);
        // The same seed for every configuration, sized to it. The layer's own seeded weights reach
        // the reference through params_of.
        const Vec x = random_values(c.B * c.S * c.E, 11);
        const Tensor out = m.forward(make_tensor(input_shape(c), x));
        EXPECT_EQ(out.shape(), input_shape(c));
        expect_bits_equal(values_of(out), ref_forward(x, c.B, c.S, params_of(m)), "output");
    }
}

TEST(MultiHeadAttentionTest, BackwardMatchesLiteralReferenceBitForBit) {
    for (const Config& c : kConfigs) {
        SCOPED_TRACE(describe(c));
        MultiHeadAttention m(c.E, c.H, c.bias, c.causal);
        randomise_biases(m, 3);
        const Vec x = random_values(c.B * c.S * c.E, 5);
        const Vec g = random_values(x.size(), 9);
        Tensor input = make_tensor(input_shape(c), x);
        // The input requires a gradient, so the node must deliver dx as well as the parameter
        // gradients.
        input.requires_grad_(true);
        Tensor out = m.forward(input);
        ASSERT_TRUE(out.requires_grad());
        // g is random rather than all ones, so every output element weights the gradients
        // differently.
        out.backward(make_tensor(input_shape(c), g));
        const Grads r = ref_backward(x, g, c.B, c.S, params_of(m));
        expect_bits_equal(values_of(input.grad()), r.dx, "input grad");
        expect_bits_equal(values_of(m.q_weight().grad()), r.dwq, "q_weight grad");
        expect_bits_equal(values_of(m.k_weight().grad()), r.dwk, "k_weight grad");
        expect_bits_equal(values_of(m.v_weight().grad()), r.dwv, "v_weight grad");
        expect_bits_equal(values_of(m.out_weight().grad()), r.dwo, "out_weight grad");
        if (c.bias) {
            expect_bits_equal(values_of(m.q_bias().grad()), r.dbq, "q_bias grad");
            expect_bits_equal(values_of(m.k_bias().grad()), r.dbk, "k_bias grad");
            expect_bits_equal(values_of(m.v_bias().grad()), r.dbv, "v_bias grad");
            expect_bits_equal(values_of(m.out_bias().grad()), r.dbo, "out_bias grad");
        } else {
            // Without bias, the empty bias tensors must receive no gradient at all.
            for (const Tensor* b : {&m.q_bias(), &m.k_bias(), &m.v_bias(), &m.out_bias()}) {
                EXPECT_TRUE(b->empty());
                EXPECT_FALSE(b->has_grad());
            }
        }
    }
}

TEST(MultiHeadAttentionTest, BackwardReadsParametersAtBackwardTimeAndSkipsFrozenOnes) {
    const Config c{8, 2, 2, 6, true, true, true};
    MultiHeadAttention m(c.E, c.H, true, true);
    const Vec x = random_values(c.B * c.S * c.E, 21);
    const Vec g = random_values(x.size(), 22);
    // Frozen parameters must get no gradient, while the others still do.
    m.k_weight().requires_grad_(false);
    m.v_bias().requires_grad_(false);
    Tensor out = m.forward(make_tensor(input_shape(c), x));
    // Changed after the forward: the node recomputes from the shared parameter storage.
    fill(m.q_weight(), random_values(64, 23, -0.4f, 0.4f));
    out.backward(make_tensor(input_shape(c), g));
    const Grads r = ref_backward(x, g, c.B, c.S, params_of(m));
    // q_weight shows the new value was used. out_bias depends only on g, so it is unaffected by
    // the change either way.
    expect_bits_equal(values_of(m.q_weight().grad()), r.dwq, "q_weight grad");
    expect_bits_equal(values_of(m.out_bias().grad()), r.dbo, "out_bias grad");
    EXPECT_FALSE(m.k_weight().has_grad());
    EXPECT_FALSE(m.v_bias().has_grad());
}

TEST(MultiHeadAttentionTest, BackwardAgreesWithDoublePrecisionFiniteDifferences) {
    // An independent double-precision forward; central differences of sum(y * R).
    struct DParams {
        std::size_t E, H;
        bool causal;
        // Index 0 to 3 is q, k, v, out. Biases come from the layer, which has them because bias is
        // true here.
        std::vector<double> w[4], b[4];
    };
    auto forward_d = [](const std::vector<double>& x, std::size_t S, const DParams& p) {
        const std::size_t E = p.E, hd = E / p.H;
        auto proj = [&](const std::vector<double>& in, int t) {
            std::vector<double> y(S * E);
            for (std::size_t i = 0; i < S; ++i)
                for (std::size_t c = 0; c < E; ++c) {
                    // A bias entry starts each sum, so p.b[t] must hold E values.
                    double s = p.b[t][c];
                    for (std::size_t k = 0; k < E; ++k) s += in[i * E + k] * p.w[t][k * E + c];
                    y[i * E + c] = s;
                }
            return y;
        };
        const auto q = proj(x, 0), k = proj(x, 1), v = proj(x, 2);
        std::vector<double> a(S * E, 0.0);
        for (std::size_t h = 0; h < p.H; ++h)
            for (std::size_t i = 0; i < S; ++i) {
                std::vector<double> s(S, 0.0);
                // A causal row sees keys 0 to i only. With no rotation and no dropout, this oracle
                // checks the plain layer.
                const std::size_t n = p.causal ? i + 1 : S;
                // m starts far below any score reached here, and z accumulates the shifted
                // exponentials.
                double m = -1e300, z = 0.0;
                for (std::size_t j = 0; j < n; ++j) {
                    for (std::size_t d = 0; d < hd; ++d) s[j] += q[i * E + h * hd + d] * k[j * E + h * hd + d];
                    s[j] /= std::sqrt(static_cast<double>(hd));
                    m = std::max(m, s[j]);
                }
                for (std::size_t j = 0; j < n; ++j) z += (s[j] = std::exp(s[j] - m));
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t d = 0; d < hd; ++d) a[i * E + h * hd + d] += s[j] / z * v[j * E + h * hd + d];
            }
        return proj(a, 3);
    };

    for (bool causal : {true, false}) {
        SCOPED_TRACE(causal ? "causal" : "full");
        const std::size_t E = 6, H = 2, S = 4;
        MultiHeadAttention m(E, H, true, causal);
        randomise_biases(m, 40);
        const Vec x = random_values(S * E, 41);
        const Vec R = random_values(S * E, 42);
        Tensor input = make_tensor(Shape{S, E}, x);
        input.requires_grad_(true);
        // Passing R as the upstream gradient makes the analytic gradients those of sum(y * R), the
        // loss below.
        m.forward(input).backward(make_tensor(Shape{S, E}, R));

        DParams p{E, H, causal, {}, {}};
        const Tensor* ws[4] = {&m.q_weight(), &m.k_weight(), &m.v_weight(), &m.out_weight()};
        const Tensor* bs[4] = {&m.q_bias(), &m.k_bias(), &m.v_bias(), &m.out_bias()};
        for (int t = 0; t < 4; ++t) {
            for (float f : values_of(*ws[t])) p.w[t].push_back(f);
            for (float f : values_of(*bs[t])) p.b[t].push_back(f);
        }
        // xd is the copy of the input that loss() reads and the checks move entry by entry.
        std::vector<double> xd(x.begin(), x.end());
        auto loss = [&]() {
            const auto y = forward_d(xd, S, p);
            double l = 0.0;
            for (std::size_t i = 0; i < y.size(); ++i) l += y[i] * R[i];
            return l;
        };
        auto check = [&](std::vector<double>& values, const Vec& analytic, const std::string& what) {
            expect_central_differences(values, analytic, loss, what);
        };
        // Checks the input, then each weight and bias, with the same loss.
        check(xd, values_of(input.grad()), "input");
        const char* names[4] = {"q", "k", "v", "out"};
        for (int t = 0; t < 4; ++t) {
            check(p.w[t], values_of(ws[t]->grad()), std::string(names[t]) + "_weight");
            check(p.b[t], values_of(bs[t]->grad()), std::string(names[t]) + "_bias");
        }
    }
}

TEST(MultiHeadAttentionTest, CausalMaskAndSingleRow) {
    const std::size_t E = 8, S = 5;
    MultiHeadAttention m(E, 2, true, true);
    randomise_biases(m, 50);
    Vec x = random_values(S * E, 51);
    const Vec y1 = values_of(m.forward(make_tensor(Shape{S, E}, x)));
    // Only the last row changes. Under the causal mask no earlier row can see it, so rows 0 to S-2
    // stay bit-identical while the last row differs.
    x[(S - 1) * E + 3] += 0.5f;
    const Vec y2 = values_of(m.forward(make_tensor(Shape{S, E}, x)));
    EXPECT_EQ(0, std::memcmp(y1.data(), y2.data(), (S - 1) * E * sizeof(float)));
    EXPECT_NE(0, std::memcmp(y1.data() + (S - 1) * E, y2.data() + (S - 1) * E, E * sizeof(float)));

    // Without the mask every row attends to the last key, so every row must change when it is
    // moved back.
    m.set_causal(false);
    EXPECT_FALSE(m.is_causal());
    const Vec y3 = values_of(m.forward(make_tensor(Shape{S, E}, x)));
    x[(S - 1) * E + 3] -= 0.5f;
    const Vec y4 = values_of(m.forward(make_tensor(Shape{S, E}, x)));
    for (std::size_t i = 0; i < S; ++i) {
        EXPECT_NE(0, std::memcmp(y3.data() + i * E, y4.data() + i * E, E * sizeof(float))) << "row " << i;
    }

    // One causal row: its only weight is 1, so the output is out_proj(v_proj(x)).
    m.set_causal(true);
    // exp(0) / exp(0) is exactly 1, and 1 * v added to zero is v itself, so the attention step
    // passes v through unchanged.
    const Vec row(x.begin(), x.begin() + E);
    const Params p = params_of(m);
    const Vec v = ref_project(row, 1, E, p.wv, &p.bv);
    expect_bits_equal(values_of(m.forward(make_tensor(Shape{1, E}, row))), ref_project(v, 1, E, p.wo, &p.bo), "S=1");
}

TEST(MultiHeadAttentionTest, BatchItemsAreIndependent) {
    const std::size_t E = 8, S = 3;
    MultiHeadAttention m(E, 4, false, true);
    const Vec x = random_values(2 * S * E, 60);
    // Two items run together must give each item's bits exactly as when it runs alone: batching
    // may not change rounding or let items mix.
    const Vec y = values_of(m.forward(make_tensor(Shape{2, S, E}, x)));
    for (std::size_t b = 0; b < 2; ++b) {
        const Vec item(x.begin() + b * S * E, x.begin() + (b + 1) * S * E);
        const Vec yi = values_of(m.forward(make_tensor(Shape{S, E}, item)));
        EXPECT_EQ(0, std::memcmp(yi.data(), y.data() + b * S * E, S * E * sizeof(float))) << "item " << b;
    }
}

TEST(MultiHeadAttentionTest, NodeOnlyWhenSomethingRequiresGradient) {
    MultiHeadAttention m(4, 2, true, true);
    const Tensor x = make_tensor(Shape{2, 4}, random_values(8, 70));
    const Tensor with = m.forward(x);
    EXPECT_TRUE(with.requires_grad());
    EXPECT_NE(with.grad_state()->grad_fn, nullptr);
    // Nine recorded inputs, matching 1 + 4 + 4: the input, four weights and four biases.
    EXPECT_EQ(with.grad_state()->grad_fn->inputs.size(), 9u);

    for (Tensor* t : {&m.q_weight(), &m.k_weight(), &m.v_weight(), &m.out_weight(), &m.q_bias(), &m.k_bias(),
                      &m.v_bias()}) {
        t->requires_grad_(false);
    }
    EXPECT_TRUE(m.forward(x).requires_grad());  // out_bias still does
    m.out_bias().requires_grad_(false);
    const Tensor without = m.forward(x);
    // Once nothing requires a gradient, forward records no node at all.
    EXPECT_FALSE(without.requires_grad());
    EXPECT_EQ(without.grad_state()->grad_fn, nullptr);
}

TEST(MultiHeadAttentionTest, DeliveryRunsInputNodeButNotBiasNodes) {
    // A producing node on the input is run with the input gradient; one on a bias is not.
    MultiHeadAttention m(4, 2, true, true);
    int input_node_runs = 0, bias_node_runs = 0;
    Tensor x = make_tensor(Shape{3, 4}, random_values(12, 80));
    auto input_node = std::make_shared<kavri::AutogradNode>();
    // This node is what produced x. The backward must call it exactly once, with the [3, 4] input
    // gradient.
    input_node->backward = [&](const Tensor& g) {
        ++input_node_runs;
        EXPECT_EQ(g.shape(), (Shape{3, 4}));
    };
    x.set_grad_fn(input_node);
    auto bias_node = std::make_shared<kavri::AutogradNode>();
    bias_node->backward = [&](const Tensor&) { ++bias_node_runs; };
    // A node on k_bias must not be run by the backward, but the bias still receives its own
    // gradient.
    m.k_bias().set_grad_fn(bias_node);
    m.forward(x).backward(Tensor::ones(Shape{3, 4}));
    EXPECT_EQ(input_node_runs, 1);
    EXPECT_EQ(bias_node_runs, 0);
    EXPECT_TRUE(m.k_bias().has_grad());
}

TEST(MultiHeadAttentionTest, BackwardRefusesGradientOfAnotherShape) {
    MultiHeadAttention m(4, 2, true, true);
    const Tensor out = m.forward(make_tensor(Shape{3, 4}, random_values(12, 90)));
    const auto node = out.grad_state()->grad_fn;
    ASSERT_NE(node, nullptr);
    // Calling the node directly with a [2, 4] gradient, or with an Int32 one, must throw.
    EXPECT_THROW(node->backward(Tensor::zeros(Shape{2, 4})), std::runtime_error);
    EXPECT_THROW(node->backward(Tensor::zeros(Shape{3, 4}, DType::Int32)), std::runtime_error);
}

TEST(AttentionKernelsTest, VectorPathsMatchScalarBitForBit) {
    namespace ak = kavri::attention_kernels;
    const std::vector<Isa> paths = vector_isas();
    if (paths.empty()) GTEST_SKIP() << "no AVX2 on this processor (or KAVRI_ISA below it)";
    // Sizes on both sides of 8, 16 and 32, plus 1 and 40, in every combination of m, n and p.
    const std::size_t sizes[] = {1, 3, 7, 8, 9, 13, 17, 33, 40};
    std::mt19937 gen(99);
    std::uniform_real_distribution<double> dist(-2.0, 2.0);
    for (std::size_t m : sizes)
        for (std::size_t n : sizes)
            for (std::size_t p : {std::size_t{1}, std::size_t{5}, std::size_t{17}}) {
                // One element of offset makes every row start misaligned.
                const std::size_t lda = p + 1, ldb = n + 3, ldc = n + 1;
                // Floats widened to double, as the kernels' operands are (their products
                // are exact, which the fused paths rely on).
                std::vector<double> a(1 + m * lda), b(1 + p * ldb);
                // Values are rounded to float and widened back, so every product of two operands
                // is exact in double.
                for (double& v : a) v = static_cast<float>(dist(gen));
                for (double& v : b) v = static_cast<float>(dist(gen));
                // C starts at -7 everywhere, padding included. The memcmp over the whole buffer
                // therefore also catches any write outside the m x n entries.
                std::vector<double> c1(1 + m * ldc, -7.0);
                ak::matmul_f64(Isa::Generic, c1.data() + 1, ldc, a.data() + 1, lda, b.data() + 1, ldb, m, n, p);
                for (Isa path : paths) {
                    std::vector<double> c2(1 + m * ldc, -7.0);
                    ak::matmul_f64(path, c2.data() + 1, ldc, a.data() + 1, lda, b.data() + 1, ldb, m, n, p);
                    ASSERT_EQ(0, std::memcmp(c1.data(), c2.data(), c1.size() * sizeof(double)))
                        << "f64 path " << kavri::kernels::isa_name(path) << " m=" << m << " n=" << n << " p=" << p;
                }
                if (kavri::kernels::processor_has(Isa::Avx2)) {
                    // The AVX2 form without FMA, which the dispatch takes only on processors lacking it.
                    std::vector<double> c2(1 + m * ldc, -7.0);
                    ak::matmul_f64_avx2_unfused(c2.data() + 1, ldc, a.data() + 1, lda, b.data() + 1, ldb, m, n, p);
                    ASSERT_EQ(0, std::memcmp(c1.data(), c2.data(), c1.size() * sizeof(double)))
                        << "f64 unfused avx2 m=" << m << " n=" << n << " p=" << p;
                }
                // The generic result must equal a plain ascending double sum over q. This shows
                // matmul_f64 overwrites C (the -7 is gone) and sums in this order.
                for (std::size_t i = 0; i < m; ++i)
                    for (std::size_t j = 0; j < n; ++j) {
                        double s = 0.0;
                        for (std::size_t q = 0; q < p; ++q) s += a[1 + i * lda + q] * b[1 + q * ldb + j];
                        ASSERT_EQ(s, c1[1 + i * ldc + j]);
                    }

                // Float copies of the same operands. d1 starts random, because matmul_acc_f32 adds
                // into C.
                std::vector<float> af(a.begin(), a.end()), bf(b.begin(), b.end());
                std::vector<float> d1(1 + m * ldc);
                for (float& v : d1) v = static_cast<float>(dist(gen));
                // d0 gives each vector path the same starting C, and d3 keeps it for the scalar
                // check below.
                const std::vector<float> d0(d1), d3(d1);
                ak::matmul_acc_f32(Isa::Generic, d1.data() + 1, ldc, af.data() + 1, lda, bf.data() + 1, ldb, m, n,
                                   p);
                for (Isa path : paths) {
                    std::vector<float> d2(d0);
                    ak::matmul_acc_f32(path, d2.data() + 1, ldc, af.data() + 1, lda, bf.data() + 1, ldb, m, n, p);
                    ASSERT_EQ(0, std::memcmp(d1.data(), d2.data(), d1.size() * sizeof(float)))
                        << "f32 path " << kavri::kernels::isa_name(path) << " m=" << m << " n=" << n << " p=" << p;
                }
                for (std::size_t i = 0; i < m; ++i)
                    for (std::size_t j = 0; j < n; ++j) {
                        // The generic f32 result must equal the old C plus each float product,
                        // added in q order.
                        float s = d3[1 + i * ldc + j];
                        for (std::size_t q = 0; q < p; ++q) s += af[1 + i * lda + q] * bf[1 + q * ldb + j];
                        ASSERT_EQ(s, d1[1 + i * ldc + j]);
                    }
            }
}

// The row updates of the forward, the probability recomputation and the gradients: every
// vector path against the plain loops, for head widths that fill several, one or no
// vector and leave tails, with non-finite scores and values in some rows and buffers
// that start one element off alignment.
TEST(AttentionKernelsTest, RowUpdatePathsMatchScalarBitForBit) {
    namespace ak = kavri::attention_kernels;
    const std::vector<Isa> paths = vector_isas();
    if (paths.empty()) GTEST_SKIP() << "no AVX2 on this processor (or KAVRI_ISA below it)";
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::uint32_t seed = 1;
    for (std::size_t hd : {1, 3, 8, 9, 13, 16, 32, 33, 40, 72})
        for (bool causal : {true, false})
            for (bool specials : {false, true}) {
                // 40 keys: score rows long enough for the vector maximum, with tails.
                const std::size_t H = 2, E = H * hd, S = 40, sq = 3;
                SCOPED_TRACE("hd=" + std::to_string(hd) + (causal ? " causal" : "") + (specials ? " specials" : ""));
                // Buffers start one element in, so no row is aligned.
                auto buffer = [&](std::size_t n, float lo, float hi) {
                    Vec v = random_values(n + 1, ++seed, lo, hi);
                    v[0] = 0.0f;
                    return v;
                };
                Vec q = buffer(S * E, -2.0f, 2.0f), k = buffer(S * E, -2.0f, 2.0f), v = buffer(S * E, -1.0f, 1.0f);
                Vec da = buffer(S * E, -1.0f, 1.0f);
                if (specials) {
                    k[1 + 4 * E] = inf;        // key 4 of head 0: infinite and NaN scores
                    k[1 + 6 * E + hd] = -inf;  // key 6 of head 1: -infinity scores
                    v[1 + 2 * E] = nan;        // a NaN value in head 0
                    k[1 + hd] = nan;           // key 0 of head 1: NaN scores first in every row
                    q[1 + 9 * E + E - 1] = 1e30f;  // one huge query in the last head
                    q[1 + 38 * E + E - 1] = -1e30f;
                }
                // Built once and shared by every path and both precisions, so only the path varies
                // between compared runs.
                const ak::Geometry g = ak::make_geometry(E, H, causal);
                struct Out {
                    Vec a, p, pa, dq, dk, dv;
                };
                auto run = [&](Isa path) {
                    Out o;
                    o.a.assign(1 + sq * E, 0.0f);
                    // A fresh scratch per run, so no path can see values another run left behind.
                    ak::HeadScratch ws(S, S, hd);
                    // The last sq rows as new queries over all S keys, at offset S - sq.
                    ak::attend(path, o.a.data() + 1, q.data() + 1 + (S - sq) * E, k.data() + 1, v.data() + 1, sq, S,
                               S - sq, g, ws);
                    // p holds H*S*S probabilities, one S x S block per head. pa receives the
                    // output rebuilt from them.
                    o.p.assign(1 + H * S * S, 0.0f);
                    o.pa.assign(1 + S * E, 0.0f);
                    ak::probabilities(path, o.p.data() + 1, o.pa.data() + 1, q.data() + 1, k.data() + 1, v.data() + 1,
                                      S, g, ws);
                    o.dq.assign(1 + S * E, 0.0f);
                    o.dk.assign(1 + S * E, 0.0f);
                    o.dv.assign(1 + S * E, 0.0f);
                    // attention_grad reads the probabilities that the call above just wrote, so
                    // dq, dk and dv also depend on that call's bits.
                    ak::attention_grad(path, o.dq.data() + 1, o.dk.data() + 1, o.dv.data() + 1, o.p.data() + 1,
                                       q.data() + 1, k.data() + 1, v.data() + 1, da.data() + 1, S, g, ws);
                    return o;
                };
                for (const PrecisionCase& pc : kPrecisions) {
                    SCOPED_TRACE(pc.name);
                    // The guard sets the precision for this scope, and the generic reference is
                    // computed inside it.
                    kavri::PrecisionGuard guard(pc.precision);
                    const Out want = run(Isa::Generic);
                    for (Isa path : paths) {
                        SCOPED_TRACE(std::string("path ") + kavri::kernels::isa_name(path));
                        const Out got = run(path);
                        expect_bits_equal(got.a, want.a, "attend", pc.nans);
                        expect_bits_equal(got.p, want.p, "probabilities", pc.nans);
                        expect_bits_equal(got.pa, want.pa, "recomputed output", pc.nans);
                        expect_bits_equal(got.dq, want.dq, "dq", pc.nans);
                        expect_bits_equal(got.dk, want.dk, "dk", pc.nans);
                        expect_bits_equal(got.dv, want.dv, "dv", pc.nans);
                    }
                }
            }
}

TEST(MultiHeadAttentionTest, ReplacedParameterOfAnotherShapeFailsCleanly) {
    MultiHeadAttention m(8, 2, true, true);
    // Assigning replaces the bias with a [7] tensor. forward checks each parameter on every call
    // and names the one that fails.
    m.v_bias() = Tensor::zeros(Shape{7});
    expect_throw<std::runtime_error>([&] { m.forward(Tensor::zeros(Shape{2, 8})); },
                                     "MultiHeadAttention::forward: v_bias must be a Float32 tensor of shape [8]");
    kavri::KVCache cache;
    // The cached path must refuse the same layer, and the cache must stay empty after the failed
    // call.
    EXPECT_THROW(m.forward_cached(Tensor::zeros(Shape{2, 8}), cache), std::runtime_error);
    EXPECT_TRUE(cache.empty());
}

// ---------------------------------------------------------------------------------
// Variants: rotary positions and attention-weight dropout.

namespace {

using kavri::AttentionOptions;

struct Variant {
    const char* name;
    AttentionOptions options;
};

// The fields, in order, are rotary, rotary_base, dropout and dropout_seed, as options() names them
// in the tests below.
const Variant kVariants[] = {
    {"rotary", {true, 10000.0f, 0.0f, 0}},
    {"rotary base 50", {true, 50.0f, 0.0f, 0}},
    {"dropout", {false, 10000.0f, 0.3f, 77}},
    {"rotary and dropout", {true, 10000.0f, 0.45f, 5}},
};

// All nine gradients of one forward and backward of `m` against the literal reference.
void expect_layer_matches_reference(MultiHeadAttention& m, const Config& c, std::uint32_t seed) {
    const Vec x = random_values(c.B * c.S * c.E, seed);
    const Vec g = random_values(x.size(), seed + 1);
    // Taken before the forward, so the reference uses the call number this forward consumes.
    const Params p = params_of(m);  // the call number before the forward takes it
    Tensor input = make_tensor(input_shape(c), x);
    input.requires_grad_(true);
    Tensor out = m.forward(input);
    // The output is checked before backward runs, so a mismatch points at the forward.
    expect_bits_equal(values_of(out), ref_forward(x, c.B, c.S, p), "output");
    out.backward(make_tensor(input_shape(c), g));
    const Grads r = ref_backward(x, g, c.B, c.S, p);
    expect_bits_equal(values_of(input.grad()), r.dx, "input grad");
    expect_bits_equal(values_of(m.q_weight().grad()), r.dwq, "q_weight grad");
    expect_bits_equal(values_of(m.k_weight().grad()), r.dwk, "k_weight grad");
    expect_bits_equal(values_of(m.v_weight().grad()), r.dwv, "v_weight grad");
    expect_bits_equal(values_of(m.out_weight().grad()), r.dwo, "out_weight grad");
    if (c.bias) {
        expect_bits_equal(values_of(m.q_bias().grad()), r.dbq, "q_bias grad");
        expect_bits_equal(values_of(m.k_bias().grad()), r.dbk, "k_bias grad");
        expect_bits_equal(values_of(m.v_bias().grad()), r.dbv, "v_bias grad");
        expect_bits_equal(values_of(m.out_bias().grad()), r.dbo, "out_bias grad");
    }
}

// A forward and backward of a layer with every variant on, returning the output and all
// gradients side by side.
Vec variant_run(const Config& c, const AttentionOptions& options, std::uint64_t call, bool training = true) {
    MultiHeadAttention m(c.E, c.H, c.bias, c.causal);
    randomise_biases(m, 13);
    // Options, training mode and call number are all set before the forward, so its mask is the
    // one for call.
    m.set_options(options);
    m.train(training);
    m.set_dropout_call_count(call);
    Tensor input = make_tensor(input_shape(c), random_values(c.B * c.S * c.E, 14));
    input.requires_grad_(true);
    Tensor out = m.forward(input);
    out.backward(make_tensor(input_shape(c), random_values(c.B * c.S * c.E, 15)));
    // The output comes first, then the gradients of the input, the four weights and, with bias,
    // the four biases, so two runs compare as one vector.
    Vec all = values_of(out);
    auto add = [&](const Tensor& t) {
        const Vec v = values_of(t.grad());
        all.insert(all.end(), v.begin(), v.end());
    };
    add(input);
    for (const Tensor* t : {&m.q_weight(), &m.k_weight(), &m.v_weight(), &m.out_weight()}) add(*t);
    if (c.bias) {
        for (const Tensor* t : {&m.q_bias(), &m.k_bias(), &m.v_bias(), &m.out_bias()}) add(*t);
    }
    return all;
}

}  // namespace

TEST(MultiHeadAttentionVariantsTest, OptionsAreCheckedAndDefaultsAreThePlainLayer) {
    MultiHeadAttention m(12, 4, true, true);  // head_dim 3
    const AttentionOptions defaults = m.options();
    EXPECT_FALSE(defaults.rotary);
    EXPECT_EQ(defaults.rotary_base, 10000.0f);
    EXPECT_EQ(defaults.dropout, 0.0f);
    EXPECT_EQ(defaults.dropout_seed, 0u);
    EXPECT_TRUE(m.is_training());
    EXPECT_EQ(m.dropout_call_count(), 0u);
    struct Case {
        AttentionOptions options;
        const char* message;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {{false, 10000.0f, 1.0f, 0}, "MultiHeadAttention: dropout must be in [0, 1)"},
        {{false, 10000.0f, -0.1f, 0}, "MultiHeadAttention: dropout must be in [0, 1)"},
        {{false, 10000.0f, nan, 0}, "MultiHeadAttention: dropout must be in [0, 1)"},
        {{false, 0.0f, 0.1f, 0}, "MultiHeadAttention: rotary_base must be finite and greater than zero"},
        {{true, -2.0f, 0.1f, 0}, "MultiHeadAttention: rotary_base must be finite and greater than zero"},
        {{true, inf, 0.1f, 0}, "MultiHeadAttention: rotary_base must be finite and greater than zero"},
        {{true, 10000.0f, 0.1f, 0}, "MultiHeadAttention: rotary positions need an even head_dim, got 3"},
    };
    for (const Case& c : cases) {
        expect_throw<std::invalid_argument>([&] { m.set_options(c.options); }, c.message, c.message);
        // Each refused set must leave dropout at its default of 0.
        EXPECT_EQ(m.options().dropout, 0.0f) << "a refused set leaves the options as they were";
    }
    // rotary is off with an even base of 3 and head width 3, and the set is accepted. The base is
    // checked even with rotary off (see the 0.0 case), but head-width parity is checked only with
    // rotary on.
    m.set_options({false, 3.0f, 0.5f, 9});
    EXPECT_EQ(m.options().dropout, 0.5f);
    EXPECT_EQ(m.options().dropout_seed, 9u);
}

TEST(MultiHeadAttentionVariantsTest, ForwardAndBackwardMatchLiteralReferenceBitForBit) {
    for (const Variant& variant : kVariants)
        for (const Config& c : kConfigs) {
            // Rotary configurations with an odd head width are skipped, because set_options
            // refuses them.
            if (variant.options.rotary && (c.E / c.H) % 2 != 0) continue;
            SCOPED_TRACE(std::string(variant.name) + " " + describe(c));
            MultiHeadAttention m(c.E, c.H, c.bias, c.causal);
            randomise_biases(m, 31);
            m.set_options(variant.options);
            // Starting from 4 rather than 0 shows that the mask index follows the stored count.
            m.set_dropout_call_count(4);
            expect_layer_matches_reference(m, c, 32);
            // A dropping forward takes one call number; the next one another mask.
            EXPECT_EQ(m.dropout_call_count(), variant.options.dropout > 0.0f ? 5u : 4u);
        }
}

TEST(MultiHeadAttentionVariantsTest, RotaryAgreesWithDoublePrecisionFiniteDifferences) {
    // The reference above shares the layer's rounding; this oracle does not. A double
    // forward with rotary positions and one fixed dropout mask, central differences of
    // sum(y * R) against the backward.
    const std::size_t E = 8, H = 2, S = 5, hd = E / H;
    for (bool causal : {true, false})
        for (float drop : {0.0f, 0.4f}) {
            SCOPED_TRACE(std::string(causal ? "causal" : "full") + (drop > 0 ? " dropout" : ""));
            MultiHeadAttention m(E, H, true, causal);
            randomise_biases(m, 60);
            m.set_options({true, 100.0f, drop, 3});
            const Vec x = random_values(S * E, 61);
            const Vec R = random_values(S * E, 62);
            Tensor input = make_tensor(Shape{S, E}, x);
            input.requires_grad_(true);
            m.forward(input).backward(make_tensor(Shape{S, E}, R));

            std::vector<double> w[4], bvec[4];
            const Tensor* ws[4] = {&m.q_weight(), &m.k_weight(), &m.v_weight(), &m.out_weight()};
            const Tensor* bs[4] = {&m.q_bias(), &m.k_bias(), &m.v_bias(), &m.out_bias()};
            for (int t = 0; t < 4; ++t) {
                for (float f : values_of(*ws[t])) w[t].push_back(f);
                for (float f : values_of(*bs[t])) bvec[t].push_back(f);
            }
            std::vector<double> xd(x.begin(), x.end());
            auto rotate = [&](std::vector<double>& y) {
                for (std::size_t s = 0; s < S; ++s)
                    for (std::size_t h = 0; h < H; ++h)
                        for (std::size_t i = 0; i < hd / 2; ++i) {
                            // The position runs from zero, and the base is 100, matching the
                            // options set above.
                            const double angle = s * std::pow(100.0, -2.0 * i / hd);
                            double& a0 = y[s * E + h * hd + 2 * i];
                            double& a1 = y[s * E + h * hd + 2 * i + 1];
                            const double r0 = a0 * std::cos(angle) - a1 * std::sin(angle);
                            a1 = a0 * std::sin(angle) + a1 * std::cos(angle);
                            a0 = r0;
                        }
            };
            auto loss = [&]() {
                auto proj = [&](const std::vector<double>& in, int t) {
                    std::vector<double> y(S * E);
                    for (std::size_t i = 0; i < S; ++i)
                        for (std::size_t c = 0; c < E; ++c) {
                            double sum = bvec[t][c];
                            for (std::size_t k = 0; k < E; ++k) sum += in[i * E + k] * w[t][k * E + c];
                            y[i * E + c] = sum;
                        }
                    return y;
                };
                auto q = proj(xd, 0), k = proj(xd, 1);
                const auto v = proj(xd, 2);
                rotate(q);
                rotate(k);
                std::vector<double> a(S * E, 0.0);
                for (std::size_t h = 0; h < H; ++h)
                    for (std::size_t i = 0; i < S; ++i) {
                        // Causal rows see keys 0 to i only.
                        const std::size_t n = causal ? i + 1 : S;
                        std::vector<double> sc(n, 0.0);
                        double mx = -1e300, z = 0.0;
                        for (std::size_t j = 0; j < n; ++j) {
                            for (std::size_t d = 0; d < hd; ++d) sc[j] += q[i * E + h * hd + d] * k[j * E + h * hd + d];
                            sc[j] /= std::sqrt(static_cast<double>(hd));
                            mx = std::max(mx, sc[j]);
                        }
                        for (std::size_t j = 0; j < n; ++j) z += (sc[j] = std::exp(sc[j] - mx));
                        for (std::size_t j = 0; j < n; ++j) {
                            // Element (h, i, j) of the call-0 mask, kept ones scaled by 1 / (1 - p).
                            double weight = sc[j] / z;
                            if (drop > 0.0f) {
                                // Seed 3 and call 0, since this is the new layer's first forward.
                                // The index has no batch term because there is a single [S, E]
                                // item.
                                weight = kavri::dropout_keeps(3, 0, (h * S + i) * S + j, drop) ? weight / (1.0 - drop)
                                                                                            : 0.0;
                            }
                            for (std::size_t d = 0; d < hd; ++d) a[i * E + h * hd + d] += weight * v[j * E + h * hd + d];
                        }
                    }
                const auto y = proj(a, 3);
                double l = 0.0;
                for (std::size_t i = 0; i < y.size(); ++i) l += y[i] * R[i];
                return l;
            };
            auto check = [&](std::vector<double>& values, const Vec& analytic, const std::string& what) {
                expect_central_differences(values, analytic, loss, what);
            };
            check(xd, values_of(input.grad()), "input");
            const char* names[4] = {"q", "k", "v", "out"};
            for (int t = 0; t < 4; ++t) {
                check(w[t], values_of(ws[t]->grad()), std::string(names[t]) + "_weight");
                check(bvec[t], values_of(bs[t]->grad()), std::string(names[t]) + "_bias");
            }
        }
}

TEST(MultiHeadAttentionVariantsTest, CachedRotaryForwardEqualsFullForwardRowByRow) {
    // Rows fed one at a time, then in uneven chunks: each equals its row of one forward
    // over the whole sequence, and the cache holds the rotated keys the full forward used.
    // The same holds in the fast precision: every output is one chain whatever the rows.
    for (const PrecisionCase& pc : kPrecisions)
    for (bool rank3 : {false, true}) {
        SCOPED_TRACE(std::string(pc.name) + (rank3 ? " batch of 2" : " 2-D"));
        kavri::PrecisionGuard guard(pc.precision);
        const std::size_t E = 12, H = 3, S = 9, B = rank3 ? 2 : 1;
        MultiHeadAttention m(E, H, true, true);
        randomise_biases(m, 70);
        // Dropout 0.5 is set, but train(false) turns it off, so both the full and the cached
        // forwards run unmasked and take no call number.
        m.set_options({true, 500.0f, 0.5f, 1});
        m.train(false);
        const Vec x = random_values(B * S * E, 71);
        auto shape = [&](std::size_t rows) { return rank3 ? Shape{B, rows, E} : Shape{rows, E}; };
        const Vec full = values_of(m.forward(make_tensor(shape(S), x)));
        // Gathers rows r0 to r0 + n - 1 of each batch item from a [B, total, E] buffer, item after
        // item.
        auto rows = [&](const Vec& all, std::size_t total, std::size_t r0, std::size_t n) {
            Vec out;
            for (std::size_t b = 0; b < B; ++b) {
                out.insert(out.end(), all.begin() + (b * total + r0) * E, all.begin() + (b * total + r0 + n) * E);
            }
            return out;
        };
        // First one row at a time, then chunks 2, 3, 1 and 3, which sum to S = 9.
        for (const std::vector<std::size_t>& chunks : {std::vector<std::size_t>(S, 1), {2, 3, 1, 3}}) {
            kavri::KVCache cache;
            std::size_t at = 0;
            for (std::size_t n : chunks) {
                // Each call adds its rows to the cache, so later rows attend to every earlier one
                // and take positions at onward.
                const Vec got = values_of(m.forward_cached(make_tensor(shape(n), rows(x, S, at, n)), cache));
                expect_bits_equal(got, rows(full, S, at, n), "rows from " + std::to_string(at));
                at += n;
            }
            // The keys in the cache are the rotated projections (of the exact reference).
            if (pc.precision != kavri::Precision::Exact) continue;
            Params p = params_of(m);
            for (std::size_t b = 0; b < B; ++b) {
                Vec k = ref_project(Vec(x.begin() + b * S * E, x.begin() + (b + 1) * S * E), S, E, p.wk, &p.bk);
                ref_rotate(k, S, 0, p, false);
                // The cache keeps all items side by side as [B, S, E], so item b's keys start at
                // b*S*E.
                const Vec cached = values_of(cache.key());
                expect_bits_equal(Vec(cached.begin() + b * S * E, cached.begin() + (b + 1) * S * E), k, "cached keys");
            }
        }
        // Evaluation mode: neither path took a call number.
        EXPECT_EQ(m.dropout_call_count(), 0u);
    }
}

TEST(MultiHeadAttentionVariantsTest, DropoutOnlyInTrainingAndOnlyOutsideTheCache) {
    const Config c{8, 2, 2, 6, true, true, true};
    const AttentionOptions drop{false, 10000.0f, 0.5f, 11};
    // Default options: no rotary and no dropout.
    const Vec plain = variant_run(c, AttentionOptions{}, 0);
    // Evaluation mode: the plain layer's bits, and no call number taken.
    expect_bits_equal(variant_run(c, drop, 3, false), plain, "evaluation mode");
    // Training: the same seed and call give the same masks, another call or seed others.
    const Vec a = variant_run(c, drop, 3);
    expect_bits_equal(variant_run(c, drop, 3), a, "same seed and call");
    // Call 4 instead of 3, or seed 12 instead of 11, must change the result.
    EXPECT_FALSE(testsupport::same_bits(variant_run(c, drop, 4), a, testsupport::NaNs::CompareBits));
    EXPECT_FALSE(testsupport::same_bits(variant_run(c, {false, 10000.0f, 0.5f, 12}, 3), a,
                                        testsupport::NaNs::CompareBits));
    EXPECT_FALSE(testsupport::same_bits(a, plain, testsupport::NaNs::CompareBits));

    MultiHeadAttention m(8, 2, true, true);
    m.set_options(drop);
    const Tensor x = make_tensor(Shape{5, 8}, random_values(40, 80));
    m.train(false);
    m.forward(x);
    // A forward in evaluation mode takes no call number.
    EXPECT_EQ(m.dropout_call_count(), 0u);
    m.train(true);
    kavri::KVCache cache;
    const Vec cached = values_of(m.forward_cached(x, cache));
    // forward_cached in training mode neither drops nor takes a call number.
    EXPECT_EQ(m.dropout_call_count(), 0u);
    m.train(false);
    expect_bits_equal(cached, values_of(m.forward(x)), "the cached path never drops");
    m.train(true);
    m.forward(x);
    m.forward(x);
    // Each training forward takes exactly one call number.
    EXPECT_EQ(m.dropout_call_count(), 2u);
}

TEST(MultiHeadAttentionVariantsTest, KeptShareOfWeightsIsWithinBinomialBound) {
    // The kept weights of the backward's recomputation: a kept key's weight is nonzero, a
    // dropped one's zero; over many keys the kept share is 1 - p within five standard
    // deviations, and each decision is the documented mask element.
    namespace ak = kavri::attention_kernels;
    const std::size_t H = 2, hd = 4, E = H * hd, S = 64;
    const Vec q = random_values(S * E, 90), k = random_values(S * E, 91), v = random_values(S * E, 92);
    const ak::Geometry g = ak::make_geometry(E, H, false);
    for (float p : {0.1f, 0.5f, 0.9f}) {
        // keep = 1 - p, and element indices start at 1000, which is why the check below asks
        // dropout_keeps about 1000 + e.
        const ak::WeightDropout drop{kavri::DropoutMask(21, 6, p), 1.0 - static_cast<double>(p), 1000};
        Vec probs(H * S * S, 0.0f), kept(H * S * S, 0.0f), a(S * E, 0.0f);
        ak::HeadScratch ws(S, S, hd);
        // With a dropout and a kept buffer, probs receives the undropped weights and kept the
        // weights after the mask.
        ak::probabilities(probs.data(), a.data(), q.data(), k.data(), v.data(), S, g, ws, &drop, kept.data());
        std::size_t count = 0;
        for (std::size_t e = 0; e < probs.size(); ++e) {
            // No causal mask and finite scores, so every probability is nonzero, and a zero in
            // kept can only mean a drop.
            ASSERT_NE(probs[e], 0.0f);
            const bool keeps = kavri::dropout_keeps(21, 6, 1000 + e, p);
            ASSERT_EQ(kept[e] != 0.0f, keeps) << "element " << e;
            count += keeps;
        }
        const double n = static_cast<double>(probs.size());
        // n = 2 * 64 * 64 = 8192 trials. For p = 0.5 the standard deviation is sqrt(2048), about
        // 45.3, so the count must lie within about 226 of 4096.
        const double sd = std::sqrt(n * p * (1.0 - p));
        EXPECT_LT(std::fabs(static_cast<double>(count) - n * (1.0 - p)), 5.0 * sd) << "p=" << p << " kept " << count;
    }
}

TEST(MultiHeadAttentionVariantsTest, ThreadCountsGiveIdenticalBits) {
    // 64 queries of width 8 make each (item, head) pair a thread's share of its own.
    const Config c{32, 4, 3, 64, true, true, true};
    const AttentionOptions options{true, 10000.0f, 0.25f, 8};
    for (const PrecisionCase& pc : kPrecisions) {
        kavri::PrecisionGuard guard(pc.precision);
        // The thread count changes only how work is divided, so every count must give the
        // one-thread bits.
        kavri::set_num_threads(1);
        const Vec one = variant_run(c, options, 2);
        for (std::size_t threads = 2; threads <= 4; ++threads) {
            kavri::set_num_threads(threads);
            expect_bits_equal(variant_run(c, options, 2), one,
                              std::string(pc.name) + " " + std::to_string(threads) + " threads");
        }
        // Set back to one thread so the tests that follow run with a single thread.
        kavri::set_num_threads(1);
    }
}

TEST(MultiHeadAttentionTest, KeptProjectionsNeverHideAChange) {
    // The first backward run takes the forward's projections only while the input and the
    // q, k, v parameters are unchanged; each change here must reach the gradients.
    enum class Change { None, Input, KWeight, VBias };
    const Config c{12, 3, 2, 7, true, true, true};
    for (Change change : {Change::None, Change::Input, Change::KWeight, Change::VBias}) {
        SCOPED_TRACE(static_cast<int>(change));
        MultiHeadAttention m(c.E, c.H, c.bias, c.causal);
        randomise_biases(m, 41);
        Vec x = random_values(c.B * c.S * c.E, 42);
        const Vec g = random_values(x.size(), 43);
        Tensor input = make_tensor(input_shape(c), x);
        input.requires_grad_(true);
        Tensor out = m.forward(input);
        switch (change) {
            case Change::None: break;
            // data_as writes through the tensor's storage, so the change reaches the node without
            // a new forward.
            case Change::Input: input.data_as<float>()[5] += 0.5f; break;
            case Change::KWeight: m.k_weight().data_as<float>()[17] -= 0.25f; break;
            case Change::VBias: m.v_bias().data_as<float>()[2] += 0.125f; break;
        }
        // Read again after the change, so the reference uses the input that backward sees.
        x = values_of(input);
        out.backward(make_tensor(input_shape(c), g));
        const Grads r = ref_backward(x, g, c.B, c.S, params_of(m));
        expect_bits_equal(values_of(input.grad()), r.dx, "input grad");
        expect_bits_equal(values_of(m.q_weight().grad()), r.dwq, "q_weight grad");
        expect_bits_equal(values_of(m.k_weight().grad()), r.dwk, "k_weight grad");
        expect_bits_equal(values_of(m.v_weight().grad()), r.dwv, "v_weight grad");
        expect_bits_equal(values_of(m.v_bias().grad()), r.dbv, "v_bias grad");
    }
}

TEST(MultiHeadAttentionVariantsTest, SecondBackwardRunRecomputesTheSameGradients) {
    // The first run takes the forward's (rotated) projections, and under the fast precision
    // its probabilities, the second recomputes them: in both precisions each adds the same
    // gradient.
    const Config c{16, 4, 2, 9, true, true, true};
    for (const PrecisionCase& pc : kPrecisions) {
        for (const Variant& variant : {kVariants[0], kVariants[3]}) {
            SCOPED_TRACE(std::string(pc.name) + " " + variant.name);
            kavri::PrecisionGuard guard(pc.precision);
            MultiHeadAttention m(c.E, c.H, c.bias, c.causal);
            randomise_biases(m, 51);
            m.set_options(variant.options);
            Tensor input = make_tensor(input_shape(c), random_values(c.B * c.S * c.E, 52));
            input.requires_grad_(true);
            Tensor out = m.forward(input);
            if (variant.options.dropout == 0.0f) {
                // The training forward (under the fast precision, the recomputation's loop)
                // and the plain one give the same output.
                const kavri::NoGradGuard no_grad;
                expect_bits_equal(values_of(m.forward(input)), values_of(out), "forward without a node");
            }
            const Tensor g = make_tensor(input_shape(c), random_values(input.numel(), 53));
            out.backward(g);
            const Vec once_x = values_of(input.grad());
            const Vec once_wq = values_of(m.q_weight().grad());
            const Vec once_wk = values_of(m.k_weight().grad());
            // The second backward on the same node. Gradients accumulate, so each must now be
            // exactly twice the first run's.
            out.backward(g);
            for (const auto& [now, once] : {std::pair{values_of(input.grad()), &once_x},
                                            std::pair{values_of(m.q_weight().grad()), &once_wq},
                                            std::pair{values_of(m.k_weight().grad()), &once_wk}}) {
                Vec twice(once->size());
                // Doubling in float is exact, so any difference means the second run computed
                // other bits.
                for (std::size_t i = 0; i < once->size(); ++i) twice[i] = (*once)[i] + (*once)[i];
                expect_bits_equal(now, twice, "second run adds the same gradient");
            }
        }
    }
}

// The dropout paths of the kernels on every instruction set against the plain loops.
TEST(AttentionKernelsTest, DropoutPathsMatchScalarBitForBit) {
    namespace ak = kavri::attention_kernels;
    const std::vector<Isa> paths = vector_isas();
    if (paths.empty()) GTEST_SKIP() << "no AVX2 on this processor (or KAVRI_ISA below it)";
    std::uint32_t seed = 300;
    for (std::size_t hd : {1, 3, 8, 13, 32, 40})
        for (bool causal : {true, false}) {
            const std::size_t H = 2, E = H * hd, S = 37, sq = 5;
            SCOPED_TRACE("hd=" + std::to_string(hd) + (causal ? " causal" : ""));
            const Vec q = random_values(S * E, ++seed, -2.0f, 2.0f), k = random_values(S * E, ++seed, -2.0f, 2.0f);
            const Vec v = random_values(S * E, ++seed), da = random_values(S * E, ++seed);
            const ak::Geometry g = ak::make_geometry(E, H, causal);
            // Mask seed 5, call 9, p 0.3, keep 0.7 and element indices from 17.
            const ak::WeightDropout drop{kavri::DropoutMask(5, 9, 0.3f), 0.7, 17};
            auto run = [&](Isa path) {
                Vec a(sq * E, 0.0f), p(H * S * S, 0.0f), pd(H * S * S, 0.0f), pa(S * E, 0.0f);
                Vec dq(S * E, 0.0f), dk(S * E, 0.0f), dv(S * E, 0.0f);
                ak::HeadScratch ws(S, S, hd);
                // attend also receives the dropout, so the forward applies the mask. probabilities
                // writes both p and the kept weights pd, which attention_grad reads with
                // drop.keep.
                ak::attend(path, a.data(), q.data() + (S - sq) * E, k.data(), v.data(), sq, S, S - sq, g, ws, &drop);
                ak::probabilities(path, p.data(), pa.data(), q.data(), k.data(), v.data(), S, g, ws, &drop, pd.data());
                ak::attention_grad(path, dq.data(), dk.data(), dv.data(), p.data(), q.data(), k.data(), v.data(),
                                   da.data(), S, g, ws, pd.data(), drop.keep);
                // All outputs are appended after a, so one comparison covers them all.
                for (const Vec* part : {&p, &pd, &pa, &dq, &dk, &dv}) a.insert(a.end(), part->begin(), part->end());
                return a;
            };
            for (const PrecisionCase& pc : kPrecisions) {
                kavri::PrecisionGuard guard(pc.precision);
                const Vec want = run(Isa::Generic);
                for (Isa path : paths) {
                    expect_bits_equal(run(path), want, std::string(pc.name) + " " + kavri::kernels::isa_name(path));
                }
            }
        }
}

// The training forward's one loop against the forward and the backward's step 1 run apart,
// on every path and in both precisions, with and without dropout, for all heads and for a
// thread's share of them.
TEST(AttentionKernelsTest, KeepingForwardMatchesAttendAndProbabilitiesBitForBit) {
    namespace ak = kavri::attention_kernels;
    std::vector<Isa> paths = vector_isas();
    // The generic path is included here, because the check is the fused loop against the two
    // separate calls on each path.
    paths.insert(paths.begin(), Isa::Generic);
    std::uint32_t seed = 700;
    for (std::size_t hd : {1, 3, 8, 13, 40})
        for (bool causal : {true, false})
            for (bool dropping : {false, true}) {
                const std::size_t H = 3, E = H * hd, S = 37;
                SCOPED_TRACE("hd=" + std::to_string(hd) + (causal ? " causal" : "") + (dropping ? " dropout" : ""));
                const Vec q = random_values(S * E, ++seed, -2.0f, 2.0f), k = random_values(S * E, ++seed, -2.0f, 2.0f);
                const Vec v = random_values(S * E, ++seed);
                const ak::WeightDropout drop{kavri::DropoutMask(5, 9, 0.3f), 0.7, 17};
                const ak::WeightDropout* dp = dropping ? &drop : nullptr;
                for (std::size_t h_begin : {0, 1}) {
                    ak::Geometry g = ak::make_geometry(E, H, causal);
                    // Either all three heads, or only head 1 (range 1 to 2), as one thread's share
                    // would be.
                    g.h_begin = h_begin;
                    g.h_end = h_begin == 0 ? H : 2;
                    for (const PrecisionCase& pc : kPrecisions) {
                        kavri::PrecisionGuard guard(pc.precision);
                        for (Isa path : paths) {
                            const std::string tag = std::string(pc.name) + " " + kavri::kernels::isa_name(path) +
                                                    " heads from " + std::to_string(h_begin);
                            Vec a(S * E, 0.0f), p(H * S * S, 0.0f), pd(H * S * S, 0.0f), pa(S * E, 0.0f);
                            ak::HeadScratch ws(S, S, hd);
                            ak::attend(path, a.data(), q.data(), k.data(), v.data(), S, S, 0, g, ws, dp);
                            ak::probabilities(path, p.data(), pa.data(), q.data(), k.data(), v.data(), S, g, ws, dp,
                                              dropping ? pd.data() : nullptr);
                            Vec a2(S * E, 0.0f), p2(H * S * S, 0.0f), pd2(H * S * S, 0.0f), pa2(S * E, 0.0f);
                            ak::HeadScratch ws2(S, S, hd);
                            // A separate scratch, so the fused call cannot reuse anything the
                            // separate calls left behind.
                            ak::attend_keeping_probabilities(path, a2.data(), p2.data(), pa2.data(), q.data(),
                                                             k.data(), v.data(), S, g, ws2, dp,
                                                             dropping ? pd2.data() : nullptr);
                            expect_bits_equal(a2, a, "output " + tag);
                            expect_bits_equal(p2, p, "probabilities " + tag);
                            expect_bits_equal(pd2, pd, "kept weights " + tag);
                            expect_bits_equal(pa2, pa, "single-precision output " + tag);
                        }
                    }
                }
            }
}

// ---------------------------------------------------------------------------------
// Fast precision (Note [fast attention]): every path against a literal rendering of its
// single-precision chains, written with std::fma and nothing reused.

namespace {

struct FastOut {
    Vec a, p, pa, dq, dk, dv;
};

// The fast softmax's exp of t <= 0: k = round(t / ln 2), a degree-11 Taylor polynomial
// of r = t - k ln 2 (ln 2 in two parts) by Horner's rule, times 2^k; 0 below -708.
double fast_exp_reference(double t) {
    // Arguments below -708 give exactly 0.
    if (t < -708.0) return 0.0;
    const double k = std::nearbyint(t * 1.4426950408889634);
    const double r = (t - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
    // coef[j] = 1/j!. The factorial is multiplied by j only from j = 2 on, giving 1, 1, 1/2, 1/6
    // and so on up to 1/11!.
    double coef[12];
    double factorial = 1.0;
    for (int j = 0; j < 12; ++j) {
        if (j > 1) factorial *= j;
        coef[j] = 1.0 / factorial;
    }
    double acc = coef[11];
    // Horner's rule from the degree-11 term down to the constant.
    for (int j = 10; j >= 0; --j) acc = acc * r + coef[j];
    // ldexp scales by exactly 2^k.
    return acc * std::ldexp(1.0, static_cast<int>(k));
}

// The last sq of the S rows of q as new queries (the forward, at offset S - sq), then the
// backward over all S rows, with output gradient da.
FastOut fast_reference(const Vec& q, const Vec& k, const Vec& v, const Vec& da, std::size_t S, std::size_t sq,
                       std::size_t E, std::size_t H, bool causal) {
    const std::size_t hd = E / H;
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    // The float weights of the query row at position pos of head h, 0 where masked.
    auto weights = [&](const float* qrow, std::size_t pos, std::size_t h) {
        const std::size_t n = causal ? pos + 1 : S;
        std::vector<double> s(n);
        double m = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < n; ++j) {
            float acc = 0.0f;
            // The dot product is accumulated in float, one fma per element, in d order.
            for (std::size_t d = 0; d < hd; ++d) acc = std::fma(qrow[d], k[j * E + h * hd + d], acc);
            // Widened to double only for the scaling and the softmax.
            s[j] = static_cast<double>(acc) * scale;
            if (s[j] > m) m = s[j];
        }
        double z = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            s[j] = fast_exp_reference(s[j] - m);
            z += s[j];
        }
        Vec w(S, 0.0f);
        // Each weight is divided in double and rounded once to float. Masked keys keep 0.
        for (std::size_t j = 0; j < n; ++j) w[j] = static_cast<float>(s[j] / z);
        return w;
    };
    // Values are accumulated in float with fma, skipping zero weights, in ascending key order.
    auto weighted_values = [&](float* arow, const Vec& w, std::size_t h) {
        for (std::size_t j = 0; j < S; ++j) {
            if (w[j] == 0.0f) continue;
            for (std::size_t d = 0; d < hd; ++d) arow[d] = std::fma(w[j], v[j * E + h * hd + d], arow[d]);
        }
    };
    FastOut o;
    o.a.assign(sq * E, 0.0f);
    o.p.assign(H * S * S, 0.0f);
    o.pa.assign(S * E, 0.0f);
    o.dq.assign(S * E, 0.0f);
    o.dk.assign(S * E, 0.0f);
    o.dv.assign(S * E, 0.0f);
    for (std::size_t h = 0; h < H; ++h) {
        const std::size_t col = h * hd;
        for (std::size_t i = 0; i < sq; ++i) {
            // pos = S - sq + i. For S = 37 and sq = 5, the new queries sit at positions 32 to 36.
            const std::size_t pos = S - sq + i;
            weighted_values(o.a.data() + i * E + col, weights(q.data() + pos * E + col, pos, h), h);
        }
        for (std::size_t i = 0; i < S; ++i) {
            const Vec w = weights(q.data() + i * E + col, i, h);
            std::copy(w.begin(), w.end(), o.p.begin() + (h * S + i) * S);
            weighted_values(o.pa.data() + i * E + col, w, h);
        }
        for (std::size_t i = 0; i < S; ++i) {
            const float* prow = o.p.data() + (h * S + i) * S;
            std::vector<double> dp(S);
            double sigma = 0.0;
            for (std::size_t j = 0; j < S; ++j) {
                float acc = 0.0f;
                // dp_j is accumulated in float for every key, masked ones included, then kept as a
                // double.
                for (std::size_t d = 0; d < hd; ++d) acc = std::fma(da[i * E + col + d], v[j * E + col + d], acc);
                dp[j] = acc;
                if (prow[j] == 0.0f) continue;
                for (std::size_t d = 0; d < hd; ++d) {
                    float& dv = o.dv[j * E + col + d];
                    dv = std::fma(prow[j], da[i * E + col + d], dv);
                }
                // sigma is summed in double over keys with nonzero weight.
                sigma += static_cast<double>(prow[j]) * dp[j];
            }
            for (std::size_t j = 0; j < S; ++j) {
                if (prow[j] == 0.0f) continue;
                // ds is computed in double and rounded to float before the fma updates of dq and
                // dk.
                const float ds = static_cast<float>(((dp[j] - sigma) * static_cast<double>(prow[j])) * scale);
                for (std::size_t d = 0; d < hd; ++d) {
                    float& dq = o.dq[i * E + col + d];
                    float& dk = o.dk[j * E + col + d];
                    dq = std::fma(ds, k[j * E + col + d], dq);
                    dk = std::fma(ds, q[i * E + col + d], dk);
                }
            }
        }
    }
    return o;
}

}  // namespace

TEST(AttentionKernelsTest, FastPathsMatchThePlainFusedLoopBitForBit) {
    namespace ak = kavri::attention_kernels;
    // Every test in this block runs under the fast precision only.
    kavri::PrecisionGuard fast(kavri::Precision::Fast);
    std::vector<Isa> paths = vector_isas();
    paths.insert(paths.begin(), Isa::Generic);
    std::uint32_t seed = 700;
    for (std::size_t hd : {1, 3, 8, 13, 16, 17, 33, 40})
        for (bool causal : {true, false}) {
            // 37 keys: product blocks with a short last block and column tails on every path.
            const std::size_t H = 2, E = H * hd, S = 37, sq = 5;
            SCOPED_TRACE("hd=" + std::to_string(hd) + (causal ? " causal" : ""));
            const Vec q = random_values(S * E, ++seed, -2.0f, 2.0f), k = random_values(S * E, ++seed, -2.0f, 2.0f);
            const Vec v = random_values(S * E, ++seed), da = random_values(S * E, ++seed);
            const FastOut want = fast_reference(q, k, v, da, S, sq, E, H, causal);
            const ak::Geometry g = ak::make_geometry(E, H, causal);
            // Every buffer one element in, so no row is aligned.
            auto shifted = [](const Vec& x) {
                Vec y(x.size() + 1, 0.0f);
                std::copy(x.begin(), x.end(), y.begin() + 1);
                return y;
            };
            // got: a shifted buffer; want: n values.
            auto expect_shifted = [](const Vec& got, std::size_t at, const Vec& want, const char* what) {
                // Compares want.size() floats starting at offset at of the shifted buffer.
                EXPECT_TRUE(testsupport::same_bits(got.data() + at, want.data(), want.size())) << what;
            };
            // The inputs are shifted too, so the kernels read as well as write unaligned rows.
            const Vec qs = shifted(q), ks = shifted(k), vs = shifted(v), das = shifted(da);
            for (Isa path : paths) {
                SCOPED_TRACE(std::string("path ") + kavri::kernels::isa_name(path));
                Vec a(1 + sq * E, 0.0f), p(1 + H * S * S, 0.0f), pa(1 + S * E, 0.0f);
                Vec dq(1 + S * E, 0.0f), dk(1 + S * E, 0.0f), dv(1 + S * E, 0.0f);
                ak::HeadScratch ws(S, S, hd);
                // The forward over the last sq rows, followed by the backward's recomputation and
                // gradients over all S rows, on the same scratch.
                ak::attend(path, a.data() + 1, qs.data() + 1 + (S - sq) * E, ks.data() + 1, vs.data() + 1, sq, S,
                           S - sq, g, ws);
                ak::probabilities(path, p.data() + 1, pa.data() + 1, qs.data() + 1, ks.data() + 1, vs.data() + 1, S, g,
                                  ws);
                ak::attention_grad(path, dq.data() + 1, dk.data() + 1, dv.data() + 1, p.data() + 1, qs.data() + 1,
                                   ks.data() + 1, vs.data() + 1, das.data() + 1, S, g, ws);
                expect_shifted(a, 1, want.a, "attend");
                expect_shifted(p, 1, want.p, "probabilities");
                expect_shifted(pa, 1, want.pa, "recomputed output");
                expect_shifted(dq, 1, want.dq, "dq");
                expect_shifted(dk, 1, want.dk, "dk");
                expect_shifted(dv, 1, want.dv, "dv");
                // The forward and the backward's recomputation are one chain.
                expect_shifted(pa, 1 + (S - sq) * E, want.a, "forward = recomputed");
            }
        }
}
