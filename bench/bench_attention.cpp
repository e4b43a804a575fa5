// Microseconds (of processor time) per call of the attention kernels at the reference model's shapes (128
// positions, width 128, 4 heads, causal), one thread, on every path this processor runs: plain in both
// precisions, and with attention-weight dropout (p = 0.1) beside it; then the rotary turn of one call's queries and keys
// (tables included) beside the projection it follows.
// Built with -DZAZEDURU_BUILD_BENCH=ON; prints one JSON object per line.
// Then the exact pieces on their own (scores, the softmax's exp, everything else of the row) with their GFLOP/s, to
// set beside the core's limits that kavri_bench_kernels probes (double fused multiply-add for the score and dP
// products).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "kernels/attention.h"
#include "kernels/dense.h"
#include "kernels/dropout.h"
#include "kernels/isa.h"
#include "kernels/precision.h"
#include "kernels/rotary.h"

namespace {

namespace ak = kavri::attention_kernels;

// This thread's processor time: on a shared machine it counts only the time the kernel
// ran, not the time other processes held the core.
double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Best-of-seven seconds per call of `call` (after one warm-up call), each window at least 0.1 s.
template <typename Call>
double best_seconds(Call call) {
    call();
    double best = 1e30;
    for (int rep = 0; rep < 7; ++rep) {
        int calls = 0;
        const double start = thread_seconds();
        double elapsed = 0.0;
        do {
            call();
            ++calls;
            elapsed = thread_seconds() - start;
        } while (elapsed < 0.1);
        best = std::min(best, elapsed / calls);
    }
    return best;
}

}  // namespace

int main() {
    const std::size_t S = 128, E = 128, H = 4;
    const ak::Geometry g = ak::make_geometry(E, H, true);
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> q(S * E), k(S * E), v(S * E), da(S * E);
    for (auto* t : {&q, &k, &v, &da})
        for (float& x : *t) x = dist(gen);
    struct Named {
        const char* name;
        kavri::kernels::Isa path;
    };
    const Named paths[] = {{"generic", kavri::kernels::Isa::Generic},
                           {"avx2", kavri::kernels::Isa::Avx2},
                           {"avx512", kavri::kernels::Isa::Avx512}};
    for (const Named& p : paths) {
        if (!kavri::kernels::processor_has(p.path)) continue;
        ak::HeadScratch ws(S, S, g.hd);
        std::vector<float> a(S * E), pr(H * S * S), dq(S * E), dk(S * E), dv(S * E);
        for (bool fast : {false, true}) {
            kavri::PrecisionGuard guard(fast ? kavri::Precision::Fast : kavri::Precision::Exact);
            const double t_fwd = best_seconds([&] {
                std::fill(a.begin(), a.end(), 0.0f);
                ak::attend(p.path, a.data(), q.data(), k.data(), v.data(), S, S, 0, g, ws);
            });
            const double t_prob = best_seconds([&] {
                std::fill(a.begin(), a.end(), 0.0f);
                std::fill(pr.begin(), pr.end(), 0.0f);
                ak::probabilities(p.path, pr.data(), a.data(), q.data(), k.data(), v.data(), S, g, ws);
            });
            const double t_grad = best_seconds([&] {
                std::fill(dq.begin(), dq.end(), 0.0f);
                std::fill(dk.begin(), dk.end(), 0.0f);
                std::fill(dv.begin(), dv.end(), 0.0f);
                ak::attention_grad(p.path, dq.data(), dk.data(), dv.data(), pr.data(), q.data(), k.data(), v.data(),
                                   da.data(), S, g, ws);
            });
            std::printf("{\"attention_path\": \"%s\", \"precision\": \"%s\", \"attend_us\": %.1f, "
                        "\"probabilities_us\": %.1f, \"attention_grad_us\": %.1f}\n",
                        p.name, fast ? "fast" : "exact", t_fwd * 1e6, t_prob * 1e6, t_grad * 1e6);
        }

        const ak::WeightDropout drop{kavri::DropoutMask(1, 0, 0.1f), 0.9, 0};
        std::vector<float> pd(H * S * S);
        const double d_fwd = best_seconds([&] {
            std::fill(a.begin(), a.end(), 0.0f);
            ak::attend(p.path, a.data(), q.data(), k.data(), v.data(), S, S, 0, g, ws, &drop);
        });
        const double d_prob = best_seconds([&] {
            std::fill(a.begin(), a.end(), 0.0f);
            std::fill(pr.begin(), pr.end(), 0.0f);
            std::fill(pd.begin(), pd.end(), 0.0f);
            ak::probabilities(p.path, pr.data(), a.data(), q.data(), k.data(), v.data(), S, g, ws, &drop, pd.data());
        });
        const double d_grad = best_seconds([&] {
            std::fill(dq.begin(), dq.end(), 0.0f);
            std::fill(dk.begin(), dk.end(), 0.0f);
            std::fill(dv.begin(), dv.end(), 0.0f);
            ak::attention_grad(p.path, dq.data(), dk.data(), dv.data(), pr.data(), q.data(), k.data(), v.data(),
                               da.data(), S, g, ws, pd.data(), drop.keep);
        });
        std::printf("{\"attention_path\": \"%s\", \"dropout\": 0.1, \"attend_us\": %.1f, "
                    "\"probabilities_us\": %.1f, \"attention_grad_us\": %.1f}\n",
                    p.name, d_fwd * 1e6, d_prob * 1e6, d_grad * 1e6);
    }

    // The exact forward in pieces, on the fastest path: the score products of every head
    // (4-row blocks over the visible keys rounded up to 8, as the kernel runs them, from
    // widened operands),
    // the softmax's exponentials alone, and what is left of the call (widening, scaling,
    // maximum, weights and the weighted values) as the difference.
    {
        const std::size_t hd = g.hd;
        std::vector<double> qd(S * hd), kt(hd * S), scores(ak::kRowBlock * S);
        for (std::size_t i = 0; i < S * hd; ++i) qd[i] = q[i];
        for (std::size_t i = 0; i < hd * S; ++i) kt[i] = k[i];
        double pairs = 0.0;  // (query, key) products the blocks compute, over all heads
        for (std::size_t i0 = 0; i0 < S; i0 += ak::kRowBlock)
            pairs += double(ak::kRowBlock * ((i0 + ak::kRowBlock + 7) / 8 * 8));
        pairs *= double(H);
        const double t_scores = best_seconds([&] {
            for (std::size_t h = 0; h < H; ++h)
                for (std::size_t i0 = 0; i0 < S; i0 += ak::kRowBlock)
                    ak::matmul_f64(scores.data(), S, qd.data() + i0 * hd, hd, kt.data(), S, ak::kRowBlock,
                                   (i0 + ak::kRowBlock + 7) / 8 * 8, hd);
        });
        std::vector<double> arg(H * S * (S + 1) / 2);
        for (std::size_t i = 0; i < arg.size(); ++i) arg[i] = -0.05 * double(i % 97);
        volatile double sink = 0.0;
        const double t_exp = best_seconds([&] {
            double z = 0.0;
            for (double x : arg) z += std::exp(x);
            sink = z;
        });
        (void)sink;
        ak::HeadScratch ws(S, S, g.hd);
        std::vector<float> a(S * E);
        const double t_fwd = best_seconds([&] {
            std::fill(a.begin(), a.end(), 0.0f);
            ak::attend(a.data(), q.data(), k.data(), v.data(), S, S, 0, g, ws);
        });
        const double flops = 2.0 * pairs * double(hd);
        std::printf("{\"exact_forward_pieces\": \"%s\", \"attend_us\": %.1f, \"scores_us\": %.1f, "
                    "\"scores_gflops\": %.1f, \"exp_us\": %.1f, \"exp_ns_each\": %.2f, \"rest_us\": %.1f, "
                    "\"weighted_values_gflops_if_rest\": %.1f}\n",
                    kavri::kernels::isa_name(kavri::kernels::preferred_isa()), t_fwd * 1e6, t_scores * 1e6,
                    flops / t_scores * 1e-9, t_exp * 1e6, t_exp / double(arg.size()) * 1e9,
                    (t_fwd - t_scores - t_exp) * 1e6, flops / (t_fwd - t_scores - t_exp) * 1e-9);
    }

    // Rotary positions: tables for 128 positions, then queries and keys turned in place;
    // beside it the query projection of the same rows (one of the four the layer runs).
    std::vector<float> w(E * E), qk(S * E);
    for (float& x : w) x = dist(gen);
    const std::size_t pairs = g.hd / 2;
    std::vector<double> cos_table(S * pairs), sin_table(S * pairs);
    const double t_rot = best_seconds([&] {
        kavri::rotary_tables(cos_table.data(), sin_table.data(), 0, S, g.hd, 10000.0);
        kavri::rotary_rotate_rows(q.data(), 1, S, H, g.hd, cos_table.data(), sin_table.data(), false);
        kavri::rotary_rotate_rows(k.data(), 1, S, H, g.hd, cos_table.data(), sin_table.data(), false);
    });
    const double t_proj = best_seconds([&] {
        kavri::project_f64(qk.data(), q.data(), E, 1, w.data(), nullptr, S, E, E);
    });
    std::printf("{\"rotary_qk_us\": %.1f, \"one_projection_us\": %.1f}\n", t_rot * 1e6, t_proj * 1e6);
    return 0;
}
