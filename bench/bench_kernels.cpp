// The four limits of one core (register-resident probe: double and single precision,
// multiply then add and fused), GFLOP/s of the dense kernels in isolation at the reference
// model's shapes (batch 8 x 128 rows, width 128, hidden 512, vocabulary 512), one thread,
// every path this processor runs, and nanoseconds per element of the GELU loops (2M
// pre-activations), and the larger model's shapes (width 384, hidden 1536, vocabulary 1024,
// batch 16 x 256 rows). Built with -DZAZEDURU_BUILD_BENCH=ON; prints one JSON object per line.
// Arguments: an optional filter on the kernels' names, then an optional thread count: with
// more than one thread the public kernels (which split work between threads) are timed by
// wall clock and by the processor time of the whole process.
// Every figure is this thread's processor time, so that on a shared machine the share of
// each limit stays comparable within one run.

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <ctime>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "kernels/dense.h"
#include "kernels/gelu.h"

namespace {

using Fn = void (*)(float*, const float*, std::size_t, std::size_t, const float*, const float*, std::size_t,
                    std::size_t, std::size_t);

// Processor time of this thread: on a machine shared with other jobs, the time the
// scheduler gives to others is not counted (a core shared with a busy sibling still is).
clockid_t g_clock = CLOCK_THREAD_CPUTIME_ID;
double thread_seconds() {
    timespec ts{};
    clock_gettime(g_clock, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Best of `reps` windows: seconds per call of `call` (after one warm-up call), each window
// at least `window` seconds.
template <typename Call>
double best_seconds(Call call, double window = 0.2, int reps = 5) {
    call();  // warm-up
    double best = 1e30;
    for (int rep = 0; rep < reps; ++rep) {
        int calls = 0;
        const double start = thread_seconds();
        double elapsed = 0.0;
        do {
            call();
            ++calls;
            elapsed = thread_seconds() - start;
        } while (elapsed < window);
        best = std::min(best, elapsed / calls);
    }
    return best;
}

// transposed: A is read as the transpose of a [k, m] buffer, as weight gradients read x.
double seconds_per_call(Fn fn, std::size_t m, std::size_t k, std::size_t n, bool transposed) {
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> a(m * k), b(k * n), bias(n), out(m * n);
    for (float& x : a) x = dist(gen);
    for (float& x : b) x = dist(gen);
    for (float& x : bias) x = dist(gen);
    const std::size_t a_rs = transposed ? 1 : k, a_cs = transposed ? m : 1;
    // Many short windows: on a shared machine the best of them is the closest to having
    // the core alone, as for the probe.
    // The larger shapes take tens of milliseconds a call: fewer windows keep the run short.
    const int reps = 2.0 * m * k * n > 1e9 ? 6 : 20;
    return best_seconds([&] { fn(out.data(), a.data(), a_rs, a_cs, b.data(), bias.data(), m, k, n); }, 0.01, reps);
}

// Vector arguments of the always-inlined probe steps.
#pragma GCC diagnostic ignored "-Wpsabi"

// The ceilings of one core: a register-resident loop on 16 independent AVX-512
// accumulators (enough to cover the latency of two pipes), in double or single
// precision, either a separate multiply and add or one fused multiply-add per product
// (2 flops either way). The loop runs in a function without calls: across the clock's
// calls every vector register is lost, and the compiler would then store the
// accumulators at every step.
template <typename V, typename Step>
__attribute__((target("avx512f"), always_inline)) inline void probe_loop(V* state, long iters, Step step) {
    V acc[16], x[4], y[4];
    for (int i = 0; i < 16; ++i) acc[i] = state[i];
    for (int i = 0; i < 4; ++i) x[i] = state[16 + i];
    for (int i = 0; i < 4; ++i) y[i] = state[20 + i];
    for (long it = 0; it < iters; ++it) {
        for (int i = 0; i < 4; ++i)
            for (int v = 0; v < 4; ++v) acc[i * 4 + v] = step(acc[i * 4 + v], x[v], y[i]);
        __asm__ volatile("" : "+v"(x[0]), "+v"(x[1]), "+v"(x[2]), "+v"(x[3]));
    }
    for (int i = 0; i < 16; ++i) state[i] = acc[i];
}

template <typename V>
double peak_gflops(int lanes, void (*loop)(V*, long)) {
    V state[24];
    for (int i = 0; i < lanes; ++i) {
        for (int j = 0; j < 16; ++j) state[j][i] = 0.5;
        for (int j = 16; j < 20; ++j) state[j][i] = 1.0000001;
        for (int j = 20; j < 24; ++j) state[j][i] = 0.9999999;
    }
    // Short windows, best of many, as the kernels are timed: on a shared machine the
    // figure is the share of the core this process gets, not the core's ceiling.
    const long iters = 100000;
    double best = 0.0;
    for (int rep = 0; rep < 40; ++rep) {
        const double start = thread_seconds();
        loop(state, iters);
        const double t = thread_seconds() - start;
        best = std::max(best, 2.0 * 16 * lanes * iters / t * 1e-9);
    }
    volatile double sink = 0;
    for (int j = 0; j < 16; ++j) sink = sink + state[j][0];
    return best;
}

typedef double pd8 __attribute__((vector_size(64)));
typedef float ps16 __attribute__((vector_size(64)));

#define KAVRI_STEP __attribute__((target("avx512f"), always_inline)) inline
struct MulAdd {
    template <typename V>
    KAVRI_STEP V operator()(V a, V x, V y) const {
        return a + x * y;
    }
};
struct FusedF64 {
    KAVRI_STEP pd8 operator()(pd8 a, pd8 x, pd8 y) const {
        return reinterpret_cast<pd8>(_mm512_fmadd_pd(reinterpret_cast<__m512d>(x), reinterpret_cast<__m512d>(y),
                                                     reinterpret_cast<__m512d>(a)));
    }
};
struct FusedF32 {
    KAVRI_STEP ps16 operator()(ps16 a, ps16 x, ps16 y) const {
        return reinterpret_cast<ps16>(_mm512_fmadd_ps(reinterpret_cast<__m512>(x), reinterpret_cast<__m512>(y),
                                                      reinterpret_cast<__m512>(a)));
    }
};

#define KAVRI_PROBE __attribute__((target("avx512f"), noinline))
KAVRI_PROBE void loop_f64_mul_add(pd8* s, long iters) { probe_loop(s, iters, MulAdd{}); }
KAVRI_PROBE void loop_f32_mul_add(ps16* s, long iters) { probe_loop(s, iters, MulAdd{}); }
KAVRI_PROBE void loop_f64_fma(pd8* s, long iters) { probe_loop(s, iters, FusedF64{}); }
KAVRI_PROBE void loop_f32_fma(ps16* s, long iters) { probe_loop(s, iters, FusedF32{}); }

// The GELU loops on 2^21 pre-activations drawn like a trained layer's (normal, sd 1.5).
void bench_gelu() {
    const std::size_t n = std::size_t{1} << 21;
    std::mt19937 gen(3);
    std::normal_distribution<float> dist(0.0f, 1.5f);
    std::vector<float> pre(n), act(n), slope(n);
    for (float& x : pre) x = dist(gen);
    for (const auto& p : kavri::detail::gelu_paths()) {
        std::size_t redone = 0;
        const double t_gelu = best_seconds([&] { redone = p.gelu(act.data(), pre.data(), n); });
        std::size_t redone_slope = 0;
        const double t_slope =
            best_seconds([&] { redone_slope = p.gelu_with_slope(act.data(), slope.data(), pre.data(), n); });
        std::printf("{\"gelu_path\": \"%s\", \"elements\": %zu, \"gelu_ns_per_element\": %.3f, "
                    "\"gelu_slope_ns_per_element\": %.3f, \"gelu_recomputed\": %zu, \"gelu_slope_recomputed\": %zu}\n",
                    p.name, n, t_gelu / n * 1e9, t_slope / n * 1e9, redone, redone_slope);
    }
}

// One and several threads side by side on the public kernels: wall seconds and the whole
// process's processor seconds per call (the best of many short windows of each).
void timed_threads(const std::string& only, int threads) {
    struct Shape {
        const char* name;
        std::size_t m, k, n;
        bool transposed;
    };
    const Shape shapes[] = {{"feed-forward in", 1024, 128, 512, false},
                            {"feed-forward out", 1024, 512, 128, false},
                            {"attention weight gradient, x^T", 128, 1024, 128, true},
                            {"feed-forward weight gradient, x^T", 128, 1024, 512, true},
                            {"larger: feed-forward in", 4096, 384, 1536, false},
                            {"larger: feed-forward out", 4096, 1536, 384, false},
                            {"larger: feed-forward weight gradient, x^T", 384, 4096, 1536, true}};
    const std::pair<const char*, Fn> kernels[] = {
        {"dense_f32", kavri::dense_f32}, {"project_f64", kavri::project_f64}, {"dense_fast_f32", kavri::dense_fast_f32}};
    for (const Shape& s : shapes) {
        for (const auto& k : kernels) {
            if (std::string(k.first).find(only) == std::string::npos) continue;
            double t[2][2];
            for (int one = 0; one < 2; ++one) {
                kavri::set_num_threads(one == 0 ? 1 : static_cast<std::size_t>(threads));
                for (int c = 0; c < 2; ++c) {
                    g_clock = c == 0 ? CLOCK_MONOTONIC : CLOCK_PROCESS_CPUTIME_ID;
                    t[one][c] = seconds_per_call(k.second, s.m, s.k, s.n, s.transposed);
                }
            }
            const double flops = 2.0 * s.m * s.k * s.n;
            std::printf("{\"shape\": \"%s\", \"m\": %zu, \"k\": %zu, \"n\": %zu, \"kernel\": \"%s\", "
                        "\"threads\": %d, \"wall_gflops_1\": %.2f, \"wall_gflops_n\": %.2f, \"speedup\": %.2f, "
                        "\"cpu_ms_1\": %.3f, \"cpu_ms_n\": %.3f}\n",
                        s.name, s.m, s.k, s.n, k.first, threads, flops / t[0][0] * 1e-9, flops / t[1][0] * 1e-9,
                        t[0][0] / t[1][0], t[0][1] * 1e3, t[1][1] * 1e3);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // An optional argument keeps only the kernels whose names contain it (and skips GELU).
    const std::string only = argc > 1 ? argv[1] : "";
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    if (threads > 1) {
        kavri::set_num_threads(static_cast<std::size_t>(threads));
        timed_threads(only, threads);
        return 0;
    }
    const double f64_mul_add = peak_gflops<pd8>(8, loop_f64_mul_add), f64_fma = peak_gflops<pd8>(8, loop_f64_fma);
    const double f32_mul_add = peak_gflops<ps16>(16, loop_f32_mul_add), f32_fma = peak_gflops<ps16>(16, loop_f32_fma);
    std::printf("{\"probe\": \"register-resident, one core\", \"f64_mul_add_gflops\": %.1f, "
                "\"f64_fma_gflops\": %.1f, \"f32_mul_add_gflops\": %.1f, \"f32_fma_gflops\": %.1f}\n",
                f64_mul_add, f64_fma, f32_mul_add, f32_fma);
    struct Shape {
        const char* name;
        std::size_t m, k, n;
        bool transposed;
    };
    const Shape shapes[] = {{"attention projection", 1024, 128, 128, false},
                            {"feed-forward in", 1024, 128, 512, false},
                            {"feed-forward out", 1024, 512, 128, false},
                            {"output head", 1024, 128, 512, false},
                            {"one row (generation)", 1, 128, 512, false},
                            {"attention weight gradient, x^T", 128, 1024, 128, true},
                            {"feed-forward weight gradient, x^T", 128, 1024, 512, true},
                            {"larger: attention in (q, k, v)", 4096, 384, 1152, false},
                            {"larger: attention out", 4096, 384, 384, false},
                            {"larger: feed-forward in", 4096, 384, 1536, false},
                            {"larger: feed-forward out", 4096, 1536, 384, false},
                            {"larger: output head", 4096, 384, 1024, false},
                            {"larger: attention weight gradient, x^T", 384, 4096, 384, true},
                            {"larger: feed-forward weight gradient, x^T", 384, 4096, 1536, true}};
    struct Kernel {
        const char* name;
        const char* precision;
        Fn fn;
    };
    std::vector<Kernel> kernels = {{"dense_f32", "f32", kavri::dense_f32}, {"project_f64", "f64", kavri::project_f64}};
    for (const auto& p : kavri::detail::dense_paths()) {
        // A path may pair a single-precision kernel already listed with another projection.
        const bool listed = std::any_of(kernels.begin(), kernels.end(),
                                        [&](const Kernel& k) { return std::string(k.name) == p.f32_name; });
        if (!listed) kernels.push_back({p.f32_name, "f32", p.f32});
        kernels.push_back({p.f64_name, "f64", p.f64});
    }
    // The opt-in fast precision: single-precision sums, fused.
    kernels.push_back({"dense_fast_f32", "fast", kavri::dense_fast_f32});
    for (const auto& p : kavri::detail::fast_paths()) kernels.push_back({p.name, "fast", p.fn});
    for (const Shape& s : shapes) {
        for (const Kernel& k : kernels) {
            if (std::string(k.name).find(only) == std::string::npos) continue;
            // The generic paths would take seconds on the larger shapes.
            if (s.m * s.k * s.n > (std::size_t{1} << 28) && std::string(k.name).find("generic") != std::string::npos)
                continue;
            const double t = seconds_per_call(k.fn, s.m, s.k, s.n, s.transposed);
            const double gflops = 2.0 * s.m * s.k * s.n / t * 1e-9;
            // The limit of the kernel's own arithmetic: single products added in float, double
            // sums of exact products fused (unfused on the path without FMA), fused float sums.
            const std::string prec = k.precision, name = k.name;
            const double limit = prec == "f32"    ? f32_mul_add
                                 : prec == "fast" ? f32_fma
                                 : name.find("unfused") != std::string::npos || name.find("generic") != std::string::npos
                                     ? f64_mul_add
                                     : f64_fma;
            std::printf("{\"shape\": \"%s\", \"m\": %zu, \"k\": %zu, \"n\": %zu, \"kernel\": \"%s\", "
                        "\"precision\": \"%s\", \"gflops\": %.2f, \"share_of_limit\": %.3f}\n",
                        s.name, s.m, s.k, s.n, k.name, k.precision, gflops, gflops / limit);
        }
    }
    if (only.empty()) bench_gelu();
    return 0;
}
