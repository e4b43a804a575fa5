#include "kernels/swiglu.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/block_pool.h"
#include "kernels/dense.h"
#include "kernels/parallel.h"

namespace kavri {

// See Note [swiglu summation order].

namespace {
constexpr std::size_t kElementGrain = 8192;  // elements worth a thread
}  // namespace

double swiglu_silu(float a) {
    const double x = static_cast<double>(a);
    return x / (1.0 + std::exp(-x));
}

double swiglu_silu_derivative(float a) {
    const double x = static_cast<double>(a);
    const double sigma = 1.0 / (1.0 + std::exp(-x));
    return sigma * (1.0 + x * (1.0 - sigma));
}

void swiglu_hidden_kernel(float* gate, float* up, float* hidden, const float* input, const float* w1,
                          const float* b1, const float* w3, const float* b3, std::size_t rows, std::size_t embed,
                          std::size_t hidden_dim) {
    project_f64(gate, input, embed, 1, w1, b1, rows, embed, hidden_dim);
    project_f64(up, input, embed, 1, w3, b3, rows, embed, hidden_dim);
    // Elements are independent outputs (Note [deterministic threads]).
    parallel::for_ranges(rows * hidden_dim, kElementGrain, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            hidden[i] = static_cast<float>(swiglu_silu(gate[i]) * static_cast<double>(up[i]));
        }
    });
}

void swiglu_forward_kernel(float* out, const float* input, const float* w1, const float* b1, const float* w3,
                           const float* b3, const float* w2, const float* b2, std::size_t rows, std::size_t embed,
                           std::size_t hidden_dim) {
    const std::size_t cells = rows * hidden_dim;
    detail::PooledVector<float> gate(cells), up(cells), hidden(cells);  // [rows, H] each
    swiglu_hidden_kernel(gate.data(), up.data(), hidden.data(), input, w1, b1, w3, b3, rows, embed, hidden_dim);
    project_f64(out, hidden.data(), hidden_dim, 1, w2, b2, rows, hidden_dim, embed);
}

void swiglu_backward_kernel(float* dinput, float* dw1, float* db1, float* dw3, float* db3, float* dw2, float* db2,
                            const float* input, const float* grad, const float* gate, const float* up,
                            const float* hidden, const float* w2_t, const float* w13_t, std::size_t rows,
                            std::size_t embed, std::size_t hidden_dim) {
    const std::size_t H = hidden_dim;
    // Down projection: db2[o] = sum_r g[r][o]; dw2[j][o] = sum_r h[r][j] * g[r][o].
    if (db2 != nullptr) {
        std::memset(db2, 0, embed * sizeof(float));
        add_column_sums_f32(db2, grad, rows, embed);
    }
    if (dw2 != nullptr) dense_f32(dw2, hidden, 1, H, grad, nullptr, H, rows, embed);
    if (dinput == nullptr && dw1 == nullptr && db1 == nullptr && dw3 == nullptr && db3 == nullptr) return;

    // dcat: [rows, 2H], the gate gradient in columns [0, H) and the up gradient in [H, 2H).
    detail::PooledVector<float> dh(rows * H);
    dense_f32(dh.data(), grad, embed, 1, w2_t, nullptr, rows, embed, H);
    detail::PooledVector<float> dcat(rows * 2 * H);
    parallel::for_ranges(rows, std::max<std::size_t>(1, kElementGrain / std::max<std::size_t>(1, H)), 1,
                         [&](std::size_t begin, std::size_t end) {
                             for (std::size_t r = begin; r < end; ++r) {
                                 for (std::size_t j = 0; j < H; ++j) {
                                     const std::size_t i = r * H + j;
                                     const double d = static_cast<double>(dh[i]);
                                     dcat[r * 2 * H + j] = static_cast<float>(
                                         d * static_cast<double>(up[i]) * swiglu_silu_derivative(gate[i]));
                                     dcat[r * 2 * H + H + j] = static_cast<float>(d * swiglu_silu(gate[i]));
                                 }
                             }
                         });

    // Gate and up projections: db[j] = sum_r dcat[r][j]; dw[k][j] = sum_r x[r][k] * dcat[r][j];
    // dinput[r][k] = sum over the 2H columns of dcat[r][j] * [W1 | W3][k][j].
    if (db1 != nullptr || db3 != nullptr) {
        detail::PooledVector<float> db(2 * H, 0.0f);
        add_column_sums_f32(db.data(), dcat.data(), rows, 2 * H);
        if (db1 != nullptr) std::memcpy(db1, db.data(), H * sizeof(float));
        if (db3 != nullptr) std::memcpy(db3, db.data() + H, H * sizeof(float));
    }
    if (dw1 != nullptr || dw3 != nullptr) {
        detail::PooledVector<float> dw(embed * 2 * H);  // [E, 2H]
        dense_f32(dw.data(), input, 1, embed, dcat.data(), nullptr, embed, rows, 2 * H);
        for (std::size_t k = 0; k < embed; ++k) {
            if (dw1 != nullptr) std::memcpy(dw1 + k * H, dw.data() + k * 2 * H, H * sizeof(float));
            if (dw3 != nullptr) std::memcpy(dw3 + k * H, dw.data() + k * 2 * H + H, H * sizeof(float));
        }
    }
    if (dinput != nullptr) dense_f32(dinput, dcat.data(), 2 * H, 1, w13_t, nullptr, rows, 2 * H, embed);
}

}  // namespace kavri
