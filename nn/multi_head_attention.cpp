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

#include "autograd/grad_mode.h"
#include "core/block_pool.h"
#include "core/checks.h"
#include "kernels/attention.h"
#include "kernels/dense.h"
#include "kernels/precision.h"
#include "core/parallel.h"
#include "kernels/rotary.h"
#include "nn/init.h"
#include "nn/kept_operands.h"

namespace kavri {

namespace {

namespace ak = attention_kernels;
using ak::Geometry;
using ak::HeadScratch;
using ak::kRowBlock;
using ak::make_geometry;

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
// Projections.

// The four projections (Note [dense summation order]): out[i][c] = float(sum over k of
// double(x[i][k]) * double(w[k][c]), plus double(b[c]) after the finished sum when the
// layer has biases). Every row on its own, so a call projects all rows of all batch
// items at once. out, x: [rows, E]; w: [E, E]; bias: [E] or null.
void project(float* out, const float* x, const Tensor& w, const float* bias, std::size_t rows, std::size_t E) {
    project_f64(out, x, E, 1, w.data_as<float>(), bias, rows, E, E);
}

const float* bias_of(const Tensor& bias, bool has_bias) { return has_bias ? bias.data_as<float>() : nullptr; }

// Elements of a plain copy worth a thread.
constexpr std::size_t kCopyGrain = 1 << 16;

// Elements of a transposing copy (strided stores) worth a thread.
constexpr std::size_t kTransposeGrain = 1 << 14;

// dst row c (stride ld) = column c of src: [rows, cols], for every c in [c0, c1).
void transpose_rows_strided(float* dst, std::size_t ld, const float* src, std::size_t rows, std::size_t cols,
                            std::size_t c0, std::size_t c1) {
    for (std::size_t r = 0; r < rows; ++r) {
        const float* srow = src + r * cols;
        for (std::size_t c = c0; c < c1; ++c) dst[c * ld + r] = srow[c];
    }
}

// Runs body(b, gh) for every batch item b < B and a geometry gh narrowed to a range of
// its heads, over (item, head) pairs split across threads: independent outputs (Note
// [deterministic threads]). One head of S queries over L keys is worth a thread from
// about 2^15 products on. body receives a scratch of its own thread.
template <class Body>
void for_item_heads(std::size_t B, std::size_t S, std::size_t L, const Geometry& g, const Body& body) {
    const std::size_t units = B * g.H;
    const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 15) / std::max<std::size_t>(1, S * L * g.hd));
    parallel::for_ranges(units, grain, 1, [&](std::size_t u0, std::size_t u1) {
        HeadScratch ws(S, L, g.hd);
        for (std::size_t u = u0; u < u1;) {
            Geometry gh = g;
            gh.h_begin = u % g.H;
            gh.h_end = std::min(g.H, gh.h_begin + (u1 - u));
            body(u / g.H, gh, ws);
            u += gh.h_end - gh.h_begin;
        }
    });
}

// Zeroes the columns of heads [gh.h_begin, gh.h_end) in rows x: [rows, E], so that each
// thread clears only what its heads accumulate into, while the threads work in parallel.
void zero_head_columns(float* x, std::size_t rows, const Geometry& gh) {
    const std::size_t col = gh.h_begin * gh.hd;
    const std::size_t width = (gh.h_end - gh.h_begin) * gh.hd;
    for (std::size_t i = 0; i < rows; ++i) std::memset(x + i * gh.E + col, 0, width * sizeof(float));
}

// Zeroes the [S, S] blocks of heads [gh.h_begin, gh.h_end) in x: [H, S, S].
void zero_head_blocks(float* x, std::size_t S, const Geometry& gh) {
    std::memset(x + gh.h_begin * S * S, 0, (gh.h_end - gh.h_begin) * S * S * sizeof(float));
}

// Rotary tables of positions [offset, offset + S) for heads of width hd.
struct RotaryTables {
    detail::UninitializedPooledVector<double> cos, sin;  // [S, hd / 2], written in full by rotary_tables

    void fill(std::size_t offset, std::size_t S, std::size_t hd, float base) {
        cos.resize(S * (hd / 2));
        sin.resize(S * (hd / 2));
        rotary_tables(cos.data(), sin.data(), offset, S, hd, static_cast<double>(base));
    }
    // x: [B, S, E], every head's pairs turned (transposed: the backward's rotation).
    void rotate(float* x, std::size_t B, std::size_t S, const Geometry& g, bool transposed) const {
        rotary_rotate_rows(x, B, S, g.H, g.hd, cos.data(), sin.data(), transposed);
    }
};

// The dropout of one call for batch item b of [B, H, S, L] probabilities
// (Note [attention dropout]).
ak::WeightDropout item_dropout(const DropoutMask& mask, float p, std::size_t b, const Geometry& g, std::size_t S,
                               std::size_t L) {
    return ak::WeightDropout{mask, 1.0 - static_cast<double>(p), static_cast<std::uint64_t>(b * g.H * S * L)};
}

// A gradient buffer shaped like t when wanted: left unfilled when the backward overwrites
// every element (a dense product), zero-filled when it adds into it or may not run.
void gradient_buffer_if(bool wanted, const Tensor& t, Tensor& buffer, bool overwritten) {
    if (!wanted) return;
    buffer = overwritten ? Tensor::uninitialized(t.shape(), DType::Float32, t.device())
                         : Tensor::zeros(t.shape(), DType::Float32, t.device());
}

// The forward values every backward run of one node recomputes, identically, from its
// captured input and parameters; kept for the rest of a pass (Note [backward pass cache]).
// All are filled together: the transposes cost little beside one run, whether or not a run
// reads them.
struct AttentionForwardValues {
    bool ready = false;
    detail::UninitializedPooledVector<float> q, k, v;  // [B, S, E] projections, written in full
    // Zeroed by the threads that fill them, head by head.
    detail::UninitializedPooledVector<float> p;   // [B, H, S, S] probabilities as floats, 0 where masked
    detail::UninitializedPooledVector<float> pd;  // [B, H, S, S] the kept weights, with dropout only
    RotaryTables rotary;                  // positions [0, S), with rotary positions only
    detail::UninitializedPooledVector<float> a;  // [B, S, E] single-precision attention output
    detail::UninitializedPooledVector<float> wo_t;    // [E, E] out_weight transposed, written in full
    detail::UninitializedPooledVector<float> w_in_t;  // [3E, E]: row 3c + t is column c of the q, k, v weight for
                                                      // t = 0, 1, 2, so that dX[i][k] sums the q, k, v terms of
                                                      // each column c in turn; written in full
};

using AttentionCache = PassCache<AttentionForwardValues>;

// Note [kept attention projections]
// A training forward hands its projections Q, K, V (rotated, with rotary positions) to the
// first backward run of its node, which then need not project the input again, and with
// them the probabilities and the single-precision output (attend_keeping_probabilities
// computes both forms from one softmax), so that the run skips that loop too; together
// with copies of the seven operands they came from and the precision they ran in. The
// backward uses them only when all are unchanged, byte for byte: the projections are
// deterministic, so the kept values are then exactly what it would compute. Otherwise, or
// on a later run over the same graph, it recomputes (Note [kept pre-activation] in
// nn/feed_forward.cpp does the same for the feed-forward block).
struct KeptProjections {
    detail::UninitializedPooledVector<float> q, k, v;  // [B, S, E]
    // The probabilities and kept weights [B, H, S, S] (pd with dropout only) and the
    // single-precision attention output [B, S, E], as the recomputation gives them.
    detail::UninitializedPooledVector<float> p, pd, a;
    detail::KeptOperand operands[7];                   // input, the q, k, v weights, then biases
    Precision precision = Precision::Exact;

    static const float* operand(const Tensor& t, std::size_t i, bool has_bias) {
        return i < 4 || has_bias ? t.data_as<float>() : nullptr;
    }
    static std::size_t count(const Tensor& t, std::size_t i, bool has_bias) {
        return i < 4 || has_bias ? t.numel() : 0;
    }
    void keep(const Tensor* const (&t)[7], bool has_bias) {
        for (std::size_t i = 0; i < 7; ++i) {
            detail::keep_operand(operands[i], operand(*t[i], i, has_bias), count(*t[i], i, has_bias));
        }
        precision = kavri::precision();
    }
    bool still_valid(const Tensor* const (&t)[7], bool has_bias) const {
        if (precision != kavri::precision()) return false;
        for (std::size_t i = 0; i < 7; ++i) {
            const std::size_t n = count(*t[i], i, has_bias);
            if (!detail::same_as_kept(operands[i], operand(*t[i], i, has_bias), n)) return false;
        }
        return true;
    }
};

// Fills `fv`: Q, K, V recomputed from the input exactly as the forward does (or the
// forward's own, from `projections` while still valid), then the probabilities and the
// single-precision attention output of every batch item.
// input: [B, S, E] (or [S, E] with B = 1); the weights [E, E]; the biases [E] when has_bias.
void recompute_attention_forward(AttentionForwardValues& fv, const Tensor& input, const Tensor& q_weight,
                                 const Tensor& k_weight, const Tensor& v_weight, const Tensor& out_weight,
                                 const Tensor& q_bias, const Tensor& k_bias, const Tensor& v_bias, bool has_bias,
                                 const Geometry& g, std::size_t B, std::size_t S, const AttentionOptions& options,
                                 std::uint64_t dropout_call, KeptProjections* projections) {
    const std::size_t E = g.E;
    const std::size_t SE = S * E;
    const std::size_t SS = g.H * S * S;
    fv.p.resize(B * SS);
    fv.a.resize(B * SE);

    if (options.rotary) fv.rotary.fill(0, S, g.hd, options.rotary_base);
    const Tensor* const operands[7] = {&input, &q_weight, &k_weight, &v_weight, &q_bias, &k_bias, &v_bias};
    bool have_probabilities = false;
    if (projections != nullptr && projections->still_valid(operands, has_bias)) {
        std::swap(fv.q, projections->q);
        std::swap(fv.k, projections->k);
        std::swap(fv.v, projections->v);
        if (!projections->p.empty()) {
            std::swap(fv.p, projections->p);
            std::swap(fv.pd, projections->pd);
            std::swap(fv.a, projections->a);
            have_probabilities = true;
        }
    } else {
        fv.q.resize(B * SE);  // the projections overwrite them
        fv.k.resize(B * SE);
        fv.v.resize(B * SE);
        const float* x_all = input.data_as<float>();
        project(fv.q.data(), x_all, q_weight, bias_of(q_bias, has_bias), B * S, E);
        project(fv.k.data(), x_all, k_weight, bias_of(k_bias, has_bias), B * S, E);
        project(fv.v.data(), x_all, v_weight, bias_of(v_bias, has_bias), B * S, E);
        if (options.rotary) {
            fv.rotary.rotate(fv.q.data(), B, S, g, false);
            fv.rotary.rotate(fv.k.data(), B, S, g, false);
        }
    }
    const bool dropping = options.dropout > 0.0f;
    if (dropping) fv.pd.resize(B * SS);
    const DropoutMask mask(options.dropout_seed, dropout_call, options.dropout);
    // Batch items are independent outputs (Note [deterministic threads]).
    if (!have_probabilities) for_item_heads(B, S, S, g, [&](std::size_t b, const Geometry& gh, HeadScratch& ws) {
        const ak::WeightDropout drop = item_dropout(mask, options.dropout, b, g, S, S);
        zero_head_blocks(fv.p.data() + b * SS, S, gh);
        if (dropping) zero_head_blocks(fv.pd.data() + b * SS, S, gh);
        zero_head_columns(fv.a.data() + b * SE, S, gh);
        ak::probabilities(fv.p.data() + b * SS, fv.a.data() + b * SE, fv.q.data() + b * SE, fv.k.data() + b * SE,
                          fv.v.data() + b * SE, S, gh, ws, dropping ? &drop : nullptr,
                          dropping ? fv.pd.data() + b * SS : nullptr);
    });

    fv.wo_t.resize(E * E);
    transpose_f32(fv.wo_t.data(), out_weight.data_as<float>(), E, E);
    fv.w_in_t.resize(3 * E * E);
    const float* w3[3] = {q_weight.data_as<float>(), k_weight.data_as<float>(), v_weight.data_as<float>()};
    // Rows 3c + t for every column c: the transpose of weight t, its rows 3 apart. Columns
    // are independent outputs, split across threads.
    parallel::for_ranges(E, std::max<std::size_t>(1, kTransposeGrain / (3 * E)), 1, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t t = 0; t < 3; ++t) transpose_rows_strided(fv.w_in_t.data() + t * E, 3 * E, w3[t], E, E, c0, c1);
    });
    fv.ready = true;
}

// The backward of the whole layer for one incoming gradient (see make_mha_node). `cache`
// holds the node's forward values within a pass.
void mha_backward(const Tensor& grad, const Tensor& input, const Tensor& q_weight, const Tensor& k_weight,
                  const Tensor& v_weight, const Tensor& out_weight, const Tensor& q_bias, const Tensor& k_bias,
                  const Tensor& v_bias, const Tensor& out_bias, std::size_t num_heads, bool has_bias, bool causal,
                  const AttentionOptions& options, std::uint64_t dropout_call, AttentionCache& cache,
                  std::shared_ptr<KeptProjections>& projections) {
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

    const bool want_inner = want_x || want_wq || want_wk || want_wv || want_bq || want_bk || want_bv;
    // With rows to run over, the dense products below write every element of the input's
    // and the weights' gradients (want_x and each want_w* imply want_inner); the biases'
    // column sums add into theirs.
    const bool products_run = S > 0 && B > 0;
    Tensor dx, dwq, dwk, dwv, dwo, dbq, dbk, dbv, dbo;
    gradient_buffer_if(want_x, input, dx, products_run);
    gradient_buffer_if(want_wq, q_weight, dwq, products_run);
    gradient_buffer_if(want_wk, k_weight, dwk, products_run);
    gradient_buffer_if(want_wv, v_weight, dwv, products_run);
    gradient_buffer_if(want_wo, out_weight, dwo, products_run);
    gradient_buffer_if(want_bq, q_bias, dbq, false);
    gradient_buffer_if(want_bk, k_bias, dbk, false);
    gradient_buffer_if(want_bv, v_bias, dbv, false);
    gradient_buffer_if(want_bo, out_bias, dbo, false);

    if (products_run && (want_inner || want_wo || want_bo)) {
        const std::size_t SE = S * E;
        const std::size_t SS = g.H * S * S;
        AttentionForwardValues local;
        AttentionForwardValues* kept = cache.values();
        AttentionForwardValues& fv = kept != nullptr ? *kept : local;
        if (!fv.ready) {
            recompute_attention_forward(fv, input, q_weight, k_weight, v_weight, out_weight, q_bias, k_bias, v_bias,
                                        has_bias, g, B, S, options, dropout_call, projections.get());
        }

        // Every product below runs over all rows of all batch items at once: a weight or
        // bias gradient element is one running sum over the rows in increasing order
        // (item by item), the same sum the per-item loop accumulated.
        const std::size_t rows = B * S;
        const float* g_all = grad.data_as<float>();
        const float* x_all = input.data_as<float>();
        if (want_bo) add_column_sums_f32(dbo.data_as<float>(), g_all, rows, E);
        if (want_wo) dense_f32(dwo.data_as<float>(), fv.a.data(), 1, E, g_all, nullptr, E, rows, E);
        if (want_inner) {
            // dA[i][k] sums over output columns c in increasing order.
            // dense_f32 overwrites all of da; dq, dk, dv are accumulated into, from zero.
            detail::UninitializedPooledVector<float> da(rows * E);
            // Zeroed head by head by the threads that accumulate into them.
            detail::UninitializedPooledVector<float> dq(rows * E), dk(rows * E), dv(rows * E);
            dense_f32(da.data(), g_all, E, 1, fv.wo_t.data(), nullptr, rows, E, E);
            for_item_heads(B, S, S, g, [&](std::size_t b, const Geometry& gh, HeadScratch& ws) {
                const std::size_t o = b * SE;
                zero_head_columns(dq.data() + o, S, gh);
                zero_head_columns(dk.data() + o, S, gh);
                zero_head_columns(dv.data() + o, S, gh);
                ak::attention_grad(dq.data() + o, dk.data() + o, dv.data() + o, fv.p.data() + b * SS, fv.q.data() + o,
                                   fv.k.data() + o, fv.v.data() + o, da.data() + o, S, gh, ws,
                                   fv.pd.empty() ? nullptr : fv.pd.data() + b * SS,
                                   1.0 - static_cast<double>(options.dropout));
            });
            // dQ, dK so far are the gradients of the rotated rows; the rotation's transpose
            // takes them back to the projections.
            if (options.rotary) {
                fv.rotary.rotate(dq.data(), B, S, g, true);
                fv.rotary.rotate(dk.data(), B, S, g, true);
            }

            // Input projections.
            const float* dsrc[3] = {dq.data(), dk.data(), dv.data()};
            Tensor* dbias[3] = {want_bq ? &dbq : nullptr, want_bk ? &dbk : nullptr, want_bv ? &dbv : nullptr};
            Tensor* dweight[3] = {want_wq ? &dwq : nullptr, want_wk ? &dwk : nullptr, want_wv ? &dwv : nullptr};
            for (std::size_t t = 0; t < 3; ++t) {
                if (dbias[t]) add_column_sums_f32(dbias[t]->data_as<float>(), dsrc[t], rows, E);
                if (dweight[t]) dense_f32(dweight[t]->data_as<float>(), x_all, 1, E, dsrc[t], nullptr, E, rows, E);
            }
            if (want_x) {
                // dX[i][k] sums the q, k, v terms of each column c in turn.
                detail::UninitializedPooledVector<float> d_in(rows * 3 * E);  // the loop writes every element
                // Rows are independent outputs (Note [deterministic threads]).
                parallel::for_ranges(rows, std::max<std::size_t>(1, kCopyGrain / (3 * E)), 1,
                                     [&](std::size_t r0, std::size_t r1) {
                    for (std::size_t i = r0; i < r1; ++i) {
                        float* row = d_in.data() + i * 3 * E;
                        const float* src[3] = {dq.data() + i * E, dk.data() + i * E, dv.data() + i * E};
                        for (std::size_t c = 0; c < E; ++c) {
                            row[3 * c] = src[0][c];
                            row[3 * c + 1] = src[1][c];
                            row[3 * c + 2] = src[2][c];
                        }
                    }
                });
                dense_f32(dx.data_as<float>(), d_in.data(), 3 * E, 1, fv.w_in_t.data(), nullptr, rows, 3 * E, E);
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

namespace {

void check_options(const AttentionOptions& options, std::size_t head_dim) {
    if (!(std::isfinite(options.dropout) && options.dropout >= 0.0f && options.dropout < 1.0f)) {
        throw std::invalid_argument("MultiHeadAttention: dropout must be in [0, 1)");
    }
    if (!(std::isfinite(options.rotary_base) && options.rotary_base > 0.0f)) {
        throw std::invalid_argument("MultiHeadAttention: rotary_base must be finite and greater than zero");
    }
    if (options.rotary && head_dim % 2 != 0) {
        throw std::invalid_argument("MultiHeadAttention: rotary positions need an even head_dim, got " +
                                    std::to_string(head_dim));
    }
}

// The node of one call; `kept`, when given, holds the forward's projections
// (Note [kept attention projections]).
std::shared_ptr<AutogradNode> make_mha_node_keeping(const Tensor& input, const Tensor& q_weight,
                                                    const Tensor& k_weight, const Tensor& v_weight,
                                                    const Tensor& out_weight, const Tensor& q_bias,
                                                    const Tensor& k_bias, const Tensor& v_bias, const Tensor& out_bias,
                                                    std::size_t num_heads, bool has_bias, bool causal,
                                                    const AttentionOptions& options, std::uint64_t dropout_call,
                                                    std::shared_ptr<KeptProjections> kept) {
    if (num_heads == 0) throw std::invalid_argument("MultiHeadAttention: num_heads must be greater than zero");
    check_options(options, input.shape().dimensions().empty() ? 0 : input.shape().dimensions().back() / num_heads);
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input, q_weight, k_weight, v_weight, out_weight, q_bias, k_bias, v_bias, out_bias};
    auto cache = std::make_shared<AttentionCache>();
    node->backward = [input, q_weight, k_weight, v_weight, out_weight, q_bias, k_bias, v_bias, out_bias, num_heads,
                      has_bias, causal, options, dropout_call, cache, kept](const Tensor& grad) mutable {
        mha_backward(grad, input, q_weight, k_weight, v_weight, out_weight, q_bias, k_bias, v_bias, out_bias,
                     num_heads, has_bias, causal, options, dropout_call, *cache, kept);
        // The forward's projections serve the first run only (Note [kept attention projections]).
        kept.reset();
    };
    return node;
}

}  // namespace

void MultiHeadAttention::set_options(const AttentionOptions& options) {
    check_options(options, head_dim_);
    options_ = options;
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
    // The output projection below overwrites every element.
    Tensor output = Tensor::uninitialized(input.shape(), DType::Float32, input.device());

    const Geometry g = make_geometry(E, num_heads_, causal_);
    const std::size_t SE = S * E;
    const std::size_t rows = B * S;
    // The mask's call number is taken once the input has passed its checks.
    AttentionOptions node_options = options_;
    const bool dropping = training_ && options_.dropout > 0.0f;
    if (!dropping) node_options.dropout = 0.0f;
    const std::uint64_t call = dropping ? dropout_calls_.take() : 0;
    // The projections overwrite q, k, v in full; the attention accumulates into a from
    // zero, each thread zeroing its heads' columns.
    detail::UninitializedPooledVector<float> q(rows * E), k(rows * E), v(rows * E), a(rows * E);
    const float* x_all = input.data_as<float>();
    project(q.data(), x_all, q_weight_, bias_of(q_bias_, has_bias_), rows, E);
    project(k.data(), x_all, k_weight_, bias_of(k_bias_, has_bias_), rows, E);
    project(v.data(), x_all, v_weight_, bias_of(v_bias_, has_bias_), rows, E);
    if (options_.rotary) {
        RotaryTables tables;
        tables.fill(0, S, g.hd, options_.rotary_base);
        tables.rotate(q.data(), B, S, g, false);
        tables.rotate(k.data(), B, S, g, false);
    }
    const bool needs_node = input.requires_grad() || q_weight_.requires_grad() || k_weight_.requires_grad() ||
                            v_weight_.requires_grad() || out_weight_.requires_grad() ||
                            (has_bias_ && (q_bias_.requires_grad() || k_bias_.requires_grad() ||
                                           v_bias_.requires_grad() || out_bias_.requires_grad()));
    // Training: the projections, the probabilities and the single-precision output wait for
    // the backward run, which need not compute them again (Note [kept attention projections]).
    const bool keeping = needs_node && grad_enabled() && rows > 0;
    const std::size_t SS = g.H * S * S;
    // Zeroed head by head by the threads that fill them.
    detail::UninitializedPooledVector<float> p(keeping ? B * SS : 0);
    detail::UninitializedPooledVector<float> pd(keeping && dropping ? B * SS : 0);
    detail::UninitializedPooledVector<float> pa(keeping ? rows * E : 0);
    const DropoutMask mask(options_.dropout_seed, call, options_.dropout);
    for_item_heads(B, S, S, g, [&](std::size_t b, const Geometry& gh, HeadScratch& ws) {
        const ak::WeightDropout drop = item_dropout(mask, options_.dropout, b, g, S, S);
        zero_head_columns(a.data() + b * SE, S, gh);
        if (keeping) {
            zero_head_blocks(p.data() + b * SS, S, gh);
            if (dropping) zero_head_blocks(pd.data() + b * SS, S, gh);
            zero_head_columns(pa.data() + b * SE, S, gh);
            ak::attend_keeping_probabilities(a.data() + b * SE, p.data() + b * SS, pa.data() + b * SE,
                                             q.data() + b * SE, k.data() + b * SE, v.data() + b * SE, S, gh, ws,
                                             dropping ? &drop : nullptr, dropping ? pd.data() + b * SS : nullptr);
        } else {
            ak::attend(a.data() + b * SE, q.data() + b * SE, k.data() + b * SE, v.data() + b * SE, S, S, 0, gh, ws,
                       dropping ? &drop : nullptr);
        }
    });
    project(output.data_as<float>(), a.data(), out_weight_, bias_of(out_bias_, has_bias_), rows, E);

    if (needs_node) {
        std::shared_ptr<KeptProjections> kept;
        if (keeping) {
            kept = std::make_shared<KeptProjections>();
            const Tensor* const operands[7] = {&input, &q_weight_, &k_weight_, &v_weight_, &q_bias_, &k_bias_, &v_bias_};
            kept->keep(operands, has_bias_);
            kept->q = std::move(q);
            kept->k = std::move(k);
            kept->v = std::move(v);
            kept->p = std::move(p);
            kept->pd = std::move(pd);
            kept->a = std::move(pa);
        }
        output.set_grad_fn(make_mha_node_keeping(input, q_weight_, k_weight_, v_weight_, out_weight_, q_bias_, k_bias_,
                                                 v_bias_, out_bias_, num_heads_, has_bias_, causal_, node_options,
                                                 call, std::move(kept)));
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
    // The output projection below overwrites every element.
    Tensor output = Tensor::uninitialized(input.shape(), DType::Float32, input.device());

    const Geometry g = make_geometry(E, num_heads_, causal_);
    const std::size_t SE = S * E;
    const std::size_t rows = B * S;
    const float* x_all = input.data_as<float>();

    // Keys and values of all new positions first, appended in one call.
    // With rotary positions the new rows stand at positions past .. past + S - 1 and the
    // cache keeps their keys rotated, as the full forward has them.
    Tensor keys = Tensor::zeros(input.shape(), DType::Float32, input.device());
    Tensor values = Tensor::zeros(input.shape(), DType::Float32, input.device());
    project(keys.data_as<float>(), x_all, k_weight_, bias_of(k_bias_, has_bias_), rows, E);
    project(values.data_as<float>(), x_all, v_weight_, bias_of(v_bias_, has_bias_), rows, E);
    RotaryTables tables;
    if (options_.rotary) {
        tables.fill(past, S, g.hd, options_.rotary_base);
        tables.rotate(keys.data_as<float>(), B, S, g, false);
    }
    cache.append(keys, values);

    const std::size_t L = cache.sequence_length();
    const float* k_all = cache.key().data_as<float>();
    const float* v_all = cache.value().data_as<float>();
    // The projection overwrites q in full; the attention accumulates into a from zero.
    detail::UninitializedPooledVector<float> q(rows * E);
    detail::PooledVector<float> a(rows * E, 0.0f);
    project(q.data(), x_all, q_weight_, bias_of(q_bias_, has_bias_), rows, E);
    if (options_.rotary) tables.rotate(q.data(), B, S, g, false);
    for_item_heads(B, S, L, g, [&](std::size_t b, const Geometry& gh, HeadScratch& ws) {
        ak::attend(a.data() + b * SE, q.data() + b * SE, k_all + b * L * E, v_all + b * L * E, S, L, past, gh, ws);
    });
    project(output.data_as<float>(), a.data(), out_weight_, bias_of(out_bias_, has_bias_), rows, E);
    return output;
}

std::shared_ptr<AutogradNode> make_mha_node(const Tensor& input, const Tensor& q_weight, const Tensor& k_weight,
                                            const Tensor& v_weight, const Tensor& out_weight, const Tensor& q_bias,
                                            const Tensor& k_bias, const Tensor& v_bias, const Tensor& out_bias,
                                            std::size_t num_heads, bool has_bias, bool causal) {
    return make_mha_node(input, q_weight, k_weight, v_weight, out_weight, q_bias, k_bias, v_bias, out_bias, num_heads,
                         has_bias, causal, AttentionOptions{}, 0);
}

std::shared_ptr<AutogradNode> make_mha_node(const Tensor& input, const Tensor& q_weight, const Tensor& k_weight,
                                            const Tensor& v_weight, const Tensor& out_weight, const Tensor& q_bias,
                                            const Tensor& k_bias, const Tensor& v_bias, const Tensor& out_bias,
                                            std::size_t num_heads, bool has_bias, bool causal,
                                            const AttentionOptions& options, std::uint64_t dropout_call) {
    return make_mha_node_keeping(input, q_weight, k_weight, v_weight, out_weight, q_bias, k_bias, v_bias, out_bias,
                                 num_heads, has_bias, causal, options, dropout_call, nullptr);
}

std::vector<NamedParameter> MultiHeadAttention::named_parameters(const std::string& prefix) {
    std::vector<NamedParameter> out;
    parameter_table(embed_dim_, has_bias_, collect_parameters(*this, prefix, out));
    return out;
}

std::vector<ParameterShape> MultiHeadAttention::parameter_shapes(std::size_t embed_dim, bool has_bias,
                                                               const std::string& prefix) {
    std::vector<ParameterShape> out;
    parameter_table(embed_dim, has_bias, collect_shapes(prefix, out));
    return out;
}

}  // namespace kavri
