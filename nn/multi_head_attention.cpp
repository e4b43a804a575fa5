#include "nn/multi_head_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checks.h"
#include "nn/attention_kernels.h"
#include "nn/dense_kernels.h"
#include "nn/init.h"

namespace kavri {

namespace {

namespace ak = attention_kernels;

constexpr std::size_t kRowBlock = 4;                    // query rows per score block

#define KAVRI_ATTN_INLINE inline __attribute__((always_inline))

// ---------------------------------------------------------------------------------
// Checks

void check_attention_input(const Tensor& input, std::size_t embed_dim, const char* op) {
    const std::string name(op);
    if (input.dtype() != DType::Float32) {
        throw std::runtime_error(name + ": only Float32 is currently supported, got " + dtype_name(input.dtype()));
    }
    if (!input.device().is_cpu()) throw std::runtime_error(name + ": only CPU device is currently supported");
    if (input.ndim() != 2 && input.ndim() != 3) throw std::runtime_error(name + ": input must be 2D or 3D");
    const auto& dims = input.shape().dimensions();
    const std::size_t d = dims.back();
    if (d != embed_dim) {
        throw std::runtime_error(name + ": input last dimension must be " + std::to_string(embed_dim) + ", got " +
                                 std::to_string(d));
    }
    if (dims[dims.size() - 2] == 0) throw std::runtime_error(name + ": sequence length must be greater than zero");
    KAVRI_INVARIANT(input.has_storage());
}

// A parameter replaced through a mutable accessor by a tensor of another shape or type
// must fail cleanly instead of being read out of bounds.
void check_parameters(const MultiHeadAttention& m, const char* where) {
    const std::size_t E = m.embed_dim();
    const Shape square{E, E};
    require_parameter(m.q_weight(), square, where, "q_weight");
    require_parameter(m.k_weight(), square, where, "k_weight");
    require_parameter(m.v_weight(), square, where, "v_weight");
    require_parameter(m.out_weight(), square, where, "out_weight");
    if (!m.has_bias()) return;
    const Shape vec{E};
    require_parameter(m.q_bias(), vec, where, "q_bias");
    require_parameter(m.k_bias(), vec, where, "k_bias");
    require_parameter(m.v_bias(), vec, where, "v_bias");
    require_parameter(m.out_bias(), vec, where, "out_bias");
}

// ---------------------------------------------------------------------------------
// Parameters in the form the kernels want, prepared once per call.

struct Geometry {
    std::size_t E;
    std::size_t H;
    std::size_t hd;
    bool causal;
    double scale;
};

Geometry make_geometry(std::size_t embed_dim, std::size_t num_heads, bool causal) {
    const std::size_t hd = embed_dim / num_heads;
    return Geometry{embed_dim, num_heads, hd, causal, 1.0 / std::sqrt(static_cast<double>(hd))};
}

void widen_rows(double* dst, const float* src, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<double>(src[i]);
}

std::vector<double> widen(const Tensor& t) {
    std::vector<double> out(t.numel());
    widen_rows(out.data(), t.data_as<float>(), out.size());
    return out;
}

// The four projection weights widened to double, and the biases (null without bias).
struct WidenedProjections {
    std::vector<double> wq, wk, wv, wo;
    const float* bq;
    const float* bk;
    const float* bv;
    const float* bo;
};

WidenedProjections widen_projections(const MultiHeadAttention& m) {
    const bool bias = m.has_bias();
    return WidenedProjections{widen(m.q_weight()),
                              widen(m.k_weight()),
                              widen(m.v_weight()),
                              widen(m.out_weight()),
                              bias ? m.q_bias().data_as<float>() : nullptr,
                              bias ? m.k_bias().data_as<float>() : nullptr,
                              bias ? m.v_bias().data_as<float>() : nullptr,
                              bias ? m.out_bias().data_as<float>() : nullptr};
}

// Projection of a row block (see Note [attention summation order]):
// out[i][c] = float(sum_k double(x[i][k]) * double(w[k][c]) + double(b[c])), the bias
// added after the finished sum and only when present.
// out: [rows, E], xd: [rows, E] (widened input), wd: [E, E] (widened weight), bias: [E] or null,
// acc: scratch of rows * E doubles.
void project(float* out, const double* xd, const double* wd, const float* bias, std::size_t rows, std::size_t E,
             double* acc) {
    ak::matmul_f64(acc, E, xd, E, wd, E, rows, E, E);
    const std::size_t n = rows * E;
    if (bias) {
        for (std::size_t r = 0; r < rows; ++r) {
            const double* a = acc + r * E;
            float* o = out + r * E;
            for (std::size_t c = 0; c < E; ++c) o[c] = static_cast<float>(a[c] + static_cast<double>(bias[c]));
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(acc[i]);
    }
}

// ---------------------------------------------------------------------------------
// Score rows and the softmax numerators.

// Scratch shared by all heads and rows of one call; sized once.
struct HeadScratch {
    std::vector<double> qd;      // [sq, hd]   widened queries of one head
    std::vector<double> kt;      // [hd, L]    widened keys of one head, transposed
    std::vector<double> vd;      // [L, hd]    widened values of one head
    std::vector<double> scores;  // [kRowBlock, L]

    HeadScratch(std::size_t sq, std::size_t L, std::size_t hd)
        : qd(sq * hd), kt(hd * L), vd(L * hd), scores(kRowBlock * L) {}
};

// Keys visible to query row i (absolute position offset + i) among L keys.
KAVRI_ATTN_INLINE std::size_t visible_keys(const Geometry& g, std::size_t offset, std::size_t i, std::size_t L) {
    return g.causal ? std::min(L, offset + i + 1) : L;
}

// s: [n] raw dot products of one query row. Scales them, subtracts the running maximum
// (a NaN score never replaces it) and turns every finite entry into exp(score - max);
// non-finite entries stay as they are and take no part. Returns the double sum Z of
// the exponentials in increasing key order.
KAVRI_ATTN_INLINE double softmax_numerators(double* s, std::size_t n, double scale) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < n; ++j) {
        const double v = s[j] * scale;
        s[j] = v;
        if (v > m) m = v;
    }
    double z = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        if (std::isfinite(s[j])) {
            const double e = std::exp(s[j] - m);
            s[j] = e;
            z += e;
        }
    }
    return z;
}

// dst: [hd, L] = columns [col, col + hd) of src: [L, E], widened and transposed.
KAVRI_ATTN_INLINE void widen_head_transposed(double* dst, const float* src, std::size_t L, std::size_t E,
                                             std::size_t col, std::size_t hd) {
    for (std::size_t j = 0; j < L; ++j) {
        const float* row = src + j * E + col;
        for (std::size_t d = 0; d < hd; ++d) dst[d * L + j] = static_cast<double>(row[d]);
    }
}

// Gathers the head's columns of q: [sq, E], k, v: [L, E] into the scratch.
KAVRI_ATTN_INLINE void gather_head(HeadScratch& ws, const float* q, const float* k, const float* v, std::size_t sq,
                                   std::size_t L, std::size_t h, const Geometry& g, bool want_values) {
    const std::size_t hd = g.hd;
    const std::size_t col = h * hd;
    for (std::size_t i = 0; i < sq; ++i) widen_rows(ws.qd.data() + i * hd, q + i * g.E + col, hd);
    widen_head_transposed(ws.kt.data(), k, L, g.E, col, hd);
    if (want_values) {
        for (std::size_t j = 0; j < L; ++j) widen_rows(ws.vd.data() + j * hd, v + j * g.E + col, hd);
    }
}

// Raw dot products of query rows [i0, i0 + m) with the first n keys, into ws.scores.
KAVRI_ATTN_INLINE void score_block(HeadScratch& ws, std::size_t i0, std::size_t m, std::size_t n, std::size_t L,
                                   const Geometry& g) {
    ak::matmul_f64(ws.scores.data(), L, ws.qd.data() + i0 * g.hd, g.hd, ws.kt.data(), L, m, n, g.hd);
}

// Forward attention of sq query rows over L keys. a: [sq, E] (zero on entry),
// q: [sq, E], k, v: [L, E]; query row i stands at absolute position offset + i.
KAVRI_ATTN_INLINE void attend_body(float* a, const float* q, const float* k, const float* v, std::size_t sq,
                                   std::size_t L, std::size_t offset, const Geometry& g, HeadScratch& ws) {
    const std::size_t hd = g.hd;
    for (std::size_t h = 0; h < g.H; ++h) {
        gather_head(ws, q, k, v, sq, L, h, g, true);
        for (std::size_t i0 = 0; i0 < sq; i0 += kRowBlock) {
            const std::size_t m = std::min(kRowBlock, sq - i0);
            score_block(ws, i0, m, visible_keys(g, offset, i0 + m - 1, L), L, g);
            for (std::size_t r = 0; r < m; ++r) {
                const std::size_t i = i0 + r;
                const std::size_t n = visible_keys(g, offset, i, L);
                double* s = ws.scores.data() + r * L;
                const double z = softmax_numerators(s, n, g.scale);
                if (z == 0.0) continue;  // a NaN sum goes on
                float* arow = a + i * g.E + h * hd;
                for (std::size_t j = 0; j < n; ++j) {
                    if (!std::isfinite(s[j])) continue;
                    const double w = s[j] / z;
                    const double* vr = ws.vd.data() + j * hd;
                    // The product is rounded to float, then added in float.
                    for (std::size_t d = 0; d < hd; ++d) arow[d] += static_cast<float>(vr[d] * w);
                }
            }
        }
    }
}

void attend_default(float* a, const float* q, const float* k, const float* v, std::size_t sq, std::size_t L,
                    std::size_t offset, const Geometry& g, HeadScratch& ws) {
    attend_body(a, q, k, v, sq, L, offset, g, ws);
}

__attribute__((target("avx2"))) void attend_avx2(float* a, const float* q, const float* k, const float* v,
                                                 std::size_t sq, std::size_t L, std::size_t offset, const Geometry& g,
                                                 HeadScratch& ws) {
    attend_body(a, q, k, v, sq, L, offset, g, ws);
}

void attend(float* a, const float* q, const float* k, const float* v, std::size_t sq, std::size_t L,
            std::size_t offset, const Geometry& g, HeadScratch& ws) {
    if (ak::preferred_path() == ak::Path::Avx2) {
        attend_avx2(a, q, k, v, sq, L, offset, g, ws);
    } else {
        attend_default(a, q, k, v, sq, L, offset, g, ws);
    }
}

// ---------------------------------------------------------------------------------
// Backward pieces.

// Recomputes the probabilities as floats and the single-precision attention output.
// p: [H, S, S] (zero on entry), a: [S, E] (zero on entry), q, k, v: [S, E].
KAVRI_ATTN_INLINE void probabilities_body(float* p, float* a, const float* q, const float* k, const float* v,
                                          std::size_t S, const Geometry& g, HeadScratch& ws) {
    const std::size_t hd = g.hd;
    for (std::size_t h = 0; h < g.H; ++h) {
        gather_head(ws, q, k, v, S, S, h, g, false);
        for (std::size_t i0 = 0; i0 < S; i0 += kRowBlock) {
            const std::size_t m = std::min(kRowBlock, S - i0);
            score_block(ws, i0, m, visible_keys(g, 0, i0 + m - 1, S), S, g);
            for (std::size_t r = 0; r < m; ++r) {
                const std::size_t i = i0 + r;
                const std::size_t n = visible_keys(g, 0, i, S);
                double* s = ws.scores.data() + r * S;
                const double z = softmax_numerators(s, n, g.scale);
                if (z == 0.0) continue;
                float* prow = p + (h * S + i) * S;
                for (std::size_t j = 0; j < n; ++j) {
                    if (std::isfinite(s[j])) prow[j] = static_cast<float>(s[j] / z);
                }
                float* arow = a + i * g.E + h * hd;
                for (std::size_t j = 0; j < n; ++j) {
                    const float pj = prow[j];
                    if (pj == 0.0f) continue;
                    const float* vr = v + j * g.E + h * hd;
                    for (std::size_t d = 0; d < hd; ++d) arow[d] += pj * vr[d];
                }
            }
        }
    }
}

// Gradients of the scores. p: [H, S, S], q, k, v, da: [S, E]; dq, dk, dv: [S, E]
// (zero on entry). dad: [S, hd] and dp: [kRowBlock, S] are scratch; vt reuses ws.kt.
KAVRI_ATTN_INLINE void attention_grad_body(float* dq, float* dk, float* dv, const float* p, const float* q,
                                           const float* k, const float* v, const float* da, std::size_t S,
                                           const Geometry& g, HeadScratch& ws, double* dad, double* dp) {
    const std::size_t hd = g.hd;
    const std::size_t E = g.E;
    double* vt = ws.kt.data();  // [hd, S]
    for (std::size_t h = 0; h < g.H; ++h) {
        const std::size_t col = h * hd;
        for (std::size_t i = 0; i < S; ++i) widen_rows(dad + i * hd, da + i * E + col, hd);
        widen_head_transposed(vt, v, S, E, col, hd);
        for (std::size_t i0 = 0; i0 < S; i0 += kRowBlock) {
            const std::size_t m = std::min(kRowBlock, S - i0);
            // dp[r][j] = sum_d double(V[j][d]) * double(dA[i][d]) for the block's rows.
            ak::matmul_f64(dp, S, dad + i0 * hd, hd, vt, S, m, visible_keys(g, 0, i0 + m - 1, S), hd);
            for (std::size_t r = 0; r < m; ++r) {
                const std::size_t i = i0 + r;
                const std::size_t n = visible_keys(g, 0, i, S);
                const float* prow = p + (h * S + i) * S;
                const double* dprow = dp + r * S;
                const float* darow = da + i * E + col;
                for (std::size_t j = 0; j < n; ++j) {
                    const float pj = prow[j];
                    if (pj == 0.0f) continue;
                    float* dvr = dv + j * E + col;
                    for (std::size_t d = 0; d < hd; ++d) dvr[d] += darow[d] * pj;
                }
                double sigma = 0.0;
                for (std::size_t j = 0; j < n; ++j) {
                    if (prow[j] != 0.0f) sigma += static_cast<double>(prow[j]) * dprow[j];
                }
                float* dqr = dq + i * E + col;
                const float* qr = q + i * E + col;
                for (std::size_t j = 0; j < n; ++j) {
                    const float pj = prow[j];
                    if (pj == 0.0f) continue;
                    const double ds = ((dprow[j] - sigma) * static_cast<double>(pj)) * g.scale;
                    const float* kr = k + j * E + col;
                    float* dkr = dk + j * E + col;
                    for (std::size_t d = 0; d < hd; ++d) {
                        dqr[d] += static_cast<float>(static_cast<double>(kr[d]) * ds);
                        dkr[d] += static_cast<float>(static_cast<double>(qr[d]) * ds);
                    }
                }
            }
        }
    }
}

void probabilities_default(float* p, float* a, const float* q, const float* k, const float* v, std::size_t S,
                           const Geometry& g, HeadScratch& ws) {
    probabilities_body(p, a, q, k, v, S, g, ws);
}

__attribute__((target("avx2"))) void probabilities_avx2(float* p, float* a, const float* q, const float* k,
                                                        const float* v, std::size_t S, const Geometry& g,
                                                        HeadScratch& ws) {
    probabilities_body(p, a, q, k, v, S, g, ws);
}

void attention_grad_default(float* dq, float* dk, float* dv, const float* p, const float* q, const float* k,
                            const float* v, const float* da, std::size_t S, const Geometry& g, HeadScratch& ws,
                            double* dad, double* dp) {
    attention_grad_body(dq, dk, dv, p, q, k, v, da, S, g, ws, dad, dp);
}

__attribute__((target("avx2"))) void attention_grad_avx2(float* dq, float* dk, float* dv, const float* p,
                                                         const float* q, const float* k, const float* v,
                                                         const float* da, std::size_t S, const Geometry& g,
                                                         HeadScratch& ws, double* dad, double* dp) {
    attention_grad_body(dq, dk, dv, p, q, k, v, da, S, g, ws, dad, dp);
}

void gradient_buffer_if(bool wanted, const Tensor& t, Tensor& buffer) {
    if (wanted) buffer = Tensor::zeros(t.shape(), DType::Float32, t.device());
}

// The backward of the whole layer for one incoming gradient (see make_mha_node).
void mha_backward(const Tensor& grad, const Tensor& input, const Tensor& q_weight, const Tensor& k_weight,
                  const Tensor& v_weight, const Tensor& out_weight, const Tensor& q_bias, const Tensor& k_bias,
                  const Tensor& v_bias, const Tensor& out_bias, std::size_t num_heads, bool has_bias, bool causal) {
    // A gradient of another shape would make the loops below read past its buffer.
    if (grad.dtype() != DType::Float32) throw std::runtime_error("MultiHeadAttention backward: gradient must be Float32");
    if (grad.shape() != input.shape() || !grad.has_storage()) {
        throw std::runtime_error("MultiHeadAttention backward: gradient shape mismatch");
    }
    const auto& dims = input.shape().dimensions();
    const std::size_t rank = dims.size();
    const std::size_t E = dims[rank - 1];
    const std::size_t S = dims[rank - 2];
    const std::size_t B = rank == 3 ? dims[0] : 1;
    const Geometry g = make_geometry(E, num_heads, causal);

    const bool want_x = input.requires_grad();
    const bool want_wq = q_weight.requires_grad();
    const bool want_wk = k_weight.requires_grad();
    const bool want_wv = v_weight.requires_grad();
    const bool want_wo = out_weight.requires_grad();
    const bool want_bq = has_bias && q_bias.requires_grad();
    const bool want_bk = has_bias && k_bias.requires_grad();
    const bool want_bv = has_bias && v_bias.requires_grad();
    const bool want_bo = has_bias && out_bias.requires_grad();

    Tensor dx, dwq, dwk, dwv, dwo, dbq, dbk, dbv, dbo;
    gradient_buffer_if(want_x, input, dx);
    gradient_buffer_if(want_wq, q_weight, dwq);
    gradient_buffer_if(want_wk, k_weight, dwk);
    gradient_buffer_if(want_wv, v_weight, dwv);
    gradient_buffer_if(want_wo, out_weight, dwo);
    gradient_buffer_if(want_bq, q_bias, dbq);
    gradient_buffer_if(want_bk, k_bias, dbk);
    gradient_buffer_if(want_bv, v_bias, dbv);
    gradient_buffer_if(want_bo, out_bias, dbo);
    const bool want_inner = want_x || want_wq || want_wk || want_wv || want_bq || want_bk || want_bv;

    if (S > 0 && (want_inner || want_wo || want_bo)) {
        const std::vector<double> wq = widen(q_weight), wk = widen(k_weight), wv = widen(v_weight);
        const float* bq = has_bias ? q_bias.data_as<float>() : nullptr;
        const float* bk = has_bias ? k_bias.data_as<float>() : nullptr;
        const float* bv = has_bias ? v_bias.data_as<float>() : nullptr;
        const std::size_t SE = S * E;

        // Weights transposed once: wo_t[c][k] = out_weight[k][c]; w_in_t interleaves the
        // three input projections row by row so that dX[i][k] sums q, k, v terms per column c.
        std::vector<float> wo_t(E * E);
        transpose_f32(wo_t.data(), out_weight.data_as<float>(), E, E);
        std::vector<float> w_in_t;
        if (want_x) {
            w_in_t.resize(3 * E * E);
            const float* w3[3] = {q_weight.data_as<float>(), k_weight.data_as<float>(), v_weight.data_as<float>()};
            for (std::size_t k = 0; k < E; ++k) {
                for (std::size_t c = 0; c < E; ++c) {
                    for (std::size_t t = 0; t < 3; ++t) w_in_t[(3 * c + t) * E + k] = w3[t][k * E + c];
                }
            }
        }

        std::vector<double> xd(SE), acc(SE);
        std::vector<float> q(SE), k(SE), v(SE), a(SE), a_t(SE), x_t(SE), da(SE), dq(SE), dk(SE), dv(SE);
        std::vector<float> p(g.H * S * S), d_in;
        std::vector<double> dad(S * g.hd), dp(kRowBlock * S);
        if (want_x) d_in.resize(3 * SE);
        HeadScratch ws(S, S, g.hd);
        const bool avx2 = ak::preferred_path() == ak::Path::Avx2;

        const float* x_all = input.data_as<float>();
        const float* g_all = grad.data_as<float>();
        for (std::size_t b = 0; b < B; ++b) {
            const float* x = x_all + b * SE;
            const float* gb = g_all + b * SE;
            widen_rows(xd.data(), x, SE);
            project(q.data(), xd.data(), wq.data(), bq, S, E, acc.data());
            project(k.data(), xd.data(), wk.data(), bk, S, E, acc.data());
            project(v.data(), xd.data(), wv.data(), bv, S, E, acc.data());

            std::fill(p.begin(), p.end(), 0.0f);
            std::fill(a.begin(), a.end(), 0.0f);
            if (avx2) {
                probabilities_avx2(p.data(), a.data(), q.data(), k.data(), v.data(), S, g, ws);
            } else {
                probabilities_default(p.data(), a.data(), q.data(), k.data(), v.data(), S, g, ws);
            }

            // Output projection: each bias and weight element sums over rows i in
            // increasing order; dA[i][k] sums over output columns c in increasing order.
            if (want_bo) {
                float* d = dbo.data_as<float>();
                for (std::size_t i = 0; i < S; ++i) {
                    for (std::size_t c = 0; c < E; ++c) d[c] += gb[i * E + c];
                }
            }
            if (want_wo) {
                transpose_f32(a_t.data(), a.data(), S, E);
                ak::matmul_acc_f32(dwo.data_as<float>(), E, a_t.data(), S, gb, E, E, E, S);
            }
            if (!want_inner) continue;
            std::fill(da.begin(), da.end(), 0.0f);
            ak::matmul_acc_f32(da.data(), E, gb, E, wo_t.data(), E, S, E, E);

            std::fill(dq.begin(), dq.end(), 0.0f);
            std::fill(dk.begin(), dk.end(), 0.0f);
            std::fill(dv.begin(), dv.end(), 0.0f);
            if (avx2) {
                attention_grad_avx2(dq.data(), dk.data(), dv.data(), p.data(), q.data(), k.data(), v.data(), da.data(),
                                    S, g, ws, dad.data(), dp.data());
            } else {
                attention_grad_default(dq.data(), dk.data(), dv.data(), p.data(), q.data(), k.data(), v.data(),
                                       da.data(), S, g, ws, dad.data(), dp.data());
            }

            // Input projections.
            const float* dsrc[3] = {dq.data(), dk.data(), dv.data()};
            Tensor* dbias[3] = {want_bq ? &dbq : nullptr, want_bk ? &dbk : nullptr, want_bv ? &dbv : nullptr};
            for (std::size_t t = 0; t < 3; ++t) {
                if (!dbias[t]) continue;
                float* d = dbias[t]->data_as<float>();
                for (std::size_t i = 0; i < S; ++i) {
                    for (std::size_t c = 0; c < E; ++c) d[c] += dsrc[t][i * E + c];
                }
            }
            Tensor* dweight[3] = {want_wq ? &dwq : nullptr, want_wk ? &dwk : nullptr, want_wv ? &dwv : nullptr};
            if (dweight[0] || dweight[1] || dweight[2]) transpose_f32(x_t.data(), x, S, E);
            for (std::size_t t = 0; t < 3; ++t) {
                if (dweight[t]) ak::matmul_acc_f32(dweight[t]->data_as<float>(), E, x_t.data(), S, dsrc[t], E, E, E, S);
            }
            if (want_x) {
                for (std::size_t i = 0; i < S; ++i) {
                    float* row = d_in.data() + i * 3 * E;
                    for (std::size_t c = 0; c < E; ++c) {
                        row[3 * c] = dq[i * E + c];
                        row[3 * c + 1] = dk[i * E + c];
                        row[3 * c + 2] = dv[i * E + c];
                    }
                }
                ak::matmul_acc_f32(dx.data_as<float>() + b * SE, E, d_in.data(), 3 * E, w_in_t.data(), E, S, E, 3 * E);
            }
        }
    }

    if (want_x) deliver_gradient(input, dx);
    if (want_wq) deliver_gradient(q_weight, dwq);
    if (want_wk) deliver_gradient(k_weight, dwk);
    if (want_wv) deliver_gradient(v_weight, dwv);
    if (want_wo) deliver_gradient(out_weight, dwo);
    // The biases receive their gradient only; no producing node of theirs is run.
    if (want_bq) q_bias.accumulate_grad(dbq);
    if (want_bk) k_bias.accumulate_grad(dbk);
    if (want_bv) v_bias.accumulate_grad(dbv);
    if (want_bo) out_bias.accumulate_grad(dbo);
}

}  // namespace

MultiHeadAttention::MultiHeadAttention(std::size_t embed_dim, std::size_t num_heads, bool use_bias, bool causal)
    : embed_dim_(embed_dim), num_heads_(num_heads), has_bias_(use_bias), causal_(causal) {
    if (embed_dim == 0) throw std::invalid_argument("MultiHeadAttention: embed_dim must be greater than zero");
    if (num_heads == 0) throw std::invalid_argument("MultiHeadAttention: num_heads must be greater than zero");
    if (embed_dim % num_heads != 0) {
        throw std::invalid_argument("MultiHeadAttention: embed_dim must be divisible by num_heads");
    }
    head_dim_ = embed_dim / num_heads;
    const Shape square{embed_dim, embed_dim};
    q_weight_ = Tensor::empty(square, DType::Float32, Device::cpu());
    k_weight_ = Tensor::empty(square, DType::Float32, Device::cpu());
    v_weight_ = Tensor::empty(square, DType::Float32, Device::cpu());
    out_weight_ = Tensor::empty(square, DType::Float32, Device::cpu());
    if (has_bias_) {
        const Shape vec{embed_dim};
        q_bias_ = Tensor::zeros(vec, DType::Float32, Device::cpu());
        k_bias_ = Tensor::zeros(vec, DType::Float32, Device::cpu());
        v_bias_ = Tensor::zeros(vec, DType::Float32, Device::cpu());
        out_bias_ = Tensor::zeros(vec, DType::Float32, Device::cpu());
    }
    q_weight_.requires_grad_(true);
    k_weight_.requires_grad_(true);
    v_weight_.requires_grad_(true);
    out_weight_.requires_grad_(true);
    if (has_bias_) {
        q_bias_.requires_grad_(true);
        k_bias_.requires_grad_(true);
        v_bias_.requires_grad_(true);
        out_bias_.requires_grad_(true);
    }
    reset_parameters();
}

void MultiHeadAttention::reset_parameters() {
    // Glorot uniform with fan-in = fan-out = E (Note [seeded initialisation]). No checks:
    // the tensors are the ones the constructor made.
    const float bound = attention_init_bound(embed_dim_);
    std::mt19937 gen(kMultiHeadAttentionInitSeed);
    fill_uniform(q_weight_, gen, bound);
    fill_uniform(k_weight_, gen, bound);
    fill_uniform(v_weight_, gen, bound);
    fill_uniform(out_weight_, gen, bound);
    if (has_bias_) {
        for (Tensor* b : {&q_bias_, &k_bias_, &v_bias_, &out_bias_}) fill_constant(*b, 0.0f);
    }
}

Tensor MultiHeadAttention::forward(const Tensor& input) const {
    check_attention_input(input, embed_dim_, "MultiHeadAttention::forward");
    check_parameters(*this, "MultiHeadAttention::forward");
    const std::size_t E = embed_dim_;
    const auto& dims = input.shape().dimensions();
    const std::size_t rank = dims.size();
    const std::size_t S = dims[rank - 2];
    const std::size_t B = rank == 3 ? dims[0] : 1;
    Tensor output = Tensor::zeros(input.shape(), DType::Float32, input.device());

    const Geometry g = make_geometry(E, num_heads_, causal_);
    const WidenedProjections w = widen_projections(*this);

    const std::size_t SE = S * E;
    std::vector<double> xd(SE), acc(SE);
    std::vector<float> q(SE), k(SE), v(SE), a(SE);
    HeadScratch ws(S, S, g.hd);
    const float* x_all = input.data_as<float>();
    float* y_all = output.data_as<float>();
    for (std::size_t b = 0; b < B; ++b) {
        widen_rows(xd.data(), x_all + b * SE, SE);
        project(q.data(), xd.data(), w.wq.data(), w.bq, S, E, acc.data());
        project(k.data(), xd.data(), w.wk.data(), w.bk, S, E, acc.data());
        project(v.data(), xd.data(), w.wv.data(), w.bv, S, E, acc.data());
        std::fill(a.begin(), a.end(), 0.0f);
        attend(a.data(), q.data(), k.data(), v.data(), S, S, 0, g, ws);
        widen_rows(xd.data(), a.data(), SE);
        project(y_all + b * SE, xd.data(), w.wo.data(), w.bo, S, E, acc.data());
    }

    const bool needs_node = input.requires_grad() || q_weight_.requires_grad() || k_weight_.requires_grad() ||
                            v_weight_.requires_grad() || out_weight_.requires_grad() ||
                            (has_bias_ && (q_bias_.requires_grad() || k_bias_.requires_grad() ||
                                           v_bias_.requires_grad() || out_bias_.requires_grad()));
    if (needs_node) {
        output.set_grad_fn(make_mha_node(input, q_weight_, k_weight_, v_weight_, out_weight_, q_bias_, k_bias_, v_bias_,
                                         out_bias_, num_heads_, has_bias_, causal_));
    }
    return output;
}

Tensor MultiHeadAttention::forward_cached(const Tensor& input, KVCache& cache) const {
    static const char* const kOp = "MultiHeadAttention::forward_cached";
    check_attention_input(input, embed_dim_, kOp);
    const auto& dims = input.shape().dimensions();
    const std::size_t rank = dims.size();
    const std::size_t S = dims[rank - 2];
    const std::size_t B = rank == 3 ? dims[0] : 1;
    if (cache.initialized()) {
        if (rank != cache.key().ndim()) {
            throw std::runtime_error("MultiHeadAttention::forward_cached: input rank does not match KV cache rank");
        }
        if (B != cache.batch_size()) {
            throw std::runtime_error("MultiHeadAttention::forward_cached: input batch size does not match KV cache");
        }
    }
    check_parameters(*this, kOp);
    const std::size_t E = embed_dim_;
    const std::size_t past = cache.initialized() ? cache.sequence_length() : 0;
    Tensor output = Tensor::zeros(input.shape(), DType::Float32, input.device());

    const Geometry g = make_geometry(E, num_heads_, causal_);
    const WidenedProjections w = widen_projections(*this);

    const std::size_t SE = S * E;
    const float* x_all = input.data_as<float>();
    std::vector<double> xd(SE), acc(SE);

    // Keys and values of all new positions first, appended in one call.
    Tensor keys = Tensor::zeros(input.shape(), DType::Float32, input.device());
    Tensor values = Tensor::zeros(input.shape(), DType::Float32, input.device());
    for (std::size_t b = 0; b < B; ++b) {
        widen_rows(xd.data(), x_all + b * SE, SE);
        project(keys.data_as<float>() + b * SE, xd.data(), w.wk.data(), w.bk, S, E, acc.data());
        project(values.data_as<float>() + b * SE, xd.data(), w.wv.data(), w.bv, S, E, acc.data());
    }
    cache.append(keys, values);

    const std::size_t L = cache.sequence_length();
    const float* k_all = cache.key().data_as<float>();
    const float* v_all = cache.value().data_as<float>();
    std::vector<float> q(SE), a(SE);
    HeadScratch ws(S, L, g.hd);
    float* y_all = output.data_as<float>();
    for (std::size_t b = 0; b < B; ++b) {
        widen_rows(xd.data(), x_all + b * SE, SE);
        project(q.data(), xd.data(), w.wq.data(), w.bq, S, E, acc.data());
        std::fill(a.begin(), a.end(), 0.0f);
        attend(a.data(), q.data(), k_all + b * L * E, v_all + b * L * E, S, L, past, g, ws);
        widen_rows(xd.data(), a.data(), SE);
        project(y_all + b * SE, xd.data(), w.wo.data(), w.bo, S, E, acc.data());
    }
    return output;
}

std::shared_ptr<AutogradNode> make_mha_node(const Tensor& input, const Tensor& q_weight, const Tensor& k_weight,
                                            const Tensor& v_weight, const Tensor& out_weight, const Tensor& q_bias,
                                            const Tensor& k_bias, const Tensor& v_bias, const Tensor& out_bias,
                                            std::size_t num_heads, bool has_bias, bool causal) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input, q_weight, k_weight, v_weight, out_weight, q_bias, k_bias, v_bias, out_bias};
    node->backward = [input, q_weight, k_weight, v_weight, out_weight, q_bias, k_bias, v_bias, out_bias, num_heads,
                      has_bias, causal](const Tensor& grad) {
        mha_backward(grad, input, q_weight, k_weight, v_weight, out_weight, q_bias, k_bias, v_bias, out_bias,
                     num_heads, has_bias, causal);
    };
    return node;
}

}  // namespace kavri
