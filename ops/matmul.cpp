#include "ops/matmul.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/block_pool.h"
#include "core/checks.h"
#include "ops/elementwise.h"
#include "simd/simd.h"

namespace kavri {

namespace {

// Note [matmul summation order]
// Every output element is 0 + p0 + p1 + ... + p(K-1) in single precision, with each
// product p_k = a[i, k] * b[k, j] rounded before it is added, k increasing. The tiled
// loop nest below only changes the order in which *different* outputs are visited;
// each output still receives its products in increasing k, so tiling and the vector
// width of the row kernel never change a bit.
constexpr std::size_t kTile = 32;

// The batch extents of an operand: all but the last two dimensions (none for rank <= 2).
Shape batch_shape_of(const Tensor& t) {
    const auto& d = t.shape().dimensions();
    if (d.size() <= 2) return Shape();
    return Shape(std::vector<std::size_t>(d.begin(), d.end() - 2));
}

// Calls fn(batch, block_a, block_b) for every batch number of the broadcast batch
// shape in order, with the block numbers of a and b that feed it (the broadcast rule
// of broadcast_index), advanced like an odometer.
template <typename Fn>
void for_each_batch(const Shape& batch, const Shape& batch_a, const Shape& batch_b, Fn fn) {
    const std::size_t count = batch.numel();
    const auto& dims = batch.dimensions();
    const std::size_t R = dims.size();
    // Block strides of each operand's batch shape: 0 where its extent is 1 or missing.
    const std::vector<std::size_t> sa = broadcast_strides(batch_a, R);
    const std::vector<std::size_t> sb = broadcast_strides(batch_b, R);
    std::vector<std::size_t> coords(R, 0);
    std::size_t block_a = 0;
    std::size_t block_b = 0;
    for (std::size_t p = 0; p < count; ++p) {
        fn(p, block_a, block_b);
        for (std::size_t d = R; d-- > 0;) {
            if (++coords[d] < dims[d]) {
                block_a += sa[d];
                block_b += sb[d];
                break;
            }
            block_a -= sa[d] * (dims[d] - 1);
            block_b -= sb[d] * (dims[d] - 1);
            coords[d] = 0;
        }
    }
}

// a: [M, K], b: [K, N], c: [M, N] zero on entry. 32x32x32 tiles: row tiles, then inner
// tiles, then column tiles; the row kernel streams one column tile of b's row k into
// row i of c. See Note [matmul summation order].
void matmul_block(const float* a, const float* b, float* c, std::size_t M, std::size_t K, std::size_t N,
                  simd::RowKernel kernel) {
    if (N == 0 || K == 0) return;
    for (std::size_t i0 = 0; i0 < M; i0 += kTile) {
        const std::size_t i1 = std::min(i0 + kTile, M);
        for (std::size_t k0 = 0; k0 < K; k0 += kTile) {
            const std::size_t k1 = std::min(k0 + kTile, K);
            for (std::size_t j0 = 0; j0 < N; j0 += kTile) {
                const std::size_t width = std::min(kTile, N - j0);
                for (std::size_t i = i0; i < i1; ++i) {
                    const float* arow = a + i * K;
                    float* crow = c + i * N + j0;
                    for (std::size_t k = k0; k < k1; ++k) kernel(crow, b + k * N + j0, arow[k], width);
                }
            }
        }
    }
}

// a: [M, K], x: [K], y: [M]. One in-order sum per row.
void matvec_block(const float* a, const float* x, float* y, std::size_t M, std::size_t K) {
    for (std::size_t i = 0; i < M; ++i) {
        const float* arow = a + i * K;
        float acc = 0.0f;
        for (std::size_t k = 0; k < K; ++k) acc += arow[k] * x[k];
        y[i] = acc;
    }
}

// Backward of one [M, K] x [K, N] block, mirroring matmul_block.
// g: [M, N]; a: [M, K]; bt: [N, K] (b's block transposed once, so that ga's rows are
// streamed); ga: [M, K] or null; gb: [K, N] or null. ga[i, k] gathers b[k, n] * g[i, n]
// over n in order, gb[k, n] gathers a[i, k] * g[i, n] over i in order; both add onto
// what earlier batches left.
void matmul_block_backward(const float* g, const float* a, const float* bt, float* ga, float* gb, std::size_t M,
                           std::size_t K, std::size_t N, simd::RowKernel kernel) {
    if (K == 0) return;
    for (std::size_t i = 0; i < M; ++i) {
        const float* grow = g + i * N;
        if (ga != nullptr) {
            float* garow = ga + i * K;
            for (std::size_t n = 0; n < N; ++n) kernel(garow, bt + n * K, grow[n], K);
        }
        if (gb != nullptr && N != 0) {
            const float* arow = a + i * K;
            for (std::size_t k = 0; k < K; ++k) kernel(gb + k * N, grow, arow[k], N);
        }
    }
}

// src: [rows, cols] -> dst: [cols, rows], in square tiles so that both sides stay in cache.
void transpose_tiled(const float* src, float* dst, std::size_t rows, std::size_t cols) {
    for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
        const std::size_t r1 = std::min(r0 + kTile, rows);
        for (std::size_t c0 = 0; c0 < cols; c0 += kTile) {
            const std::size_t c1 = std::min(c0 + kTile, cols);
            for (std::size_t c = c0; c < c1; ++c)
                for (std::size_t r = r0; r < r1; ++r) dst[c * rows + r] = src[r * cols + c];
        }
    }
}

Tensor scalar_times(float s, const Tensor& v) {
    Tensor out = Tensor::zeros(v.shape(), DType::Float32, v.device());
    const float* x = v.data_as<float>();
    float* y = out.data_as<float>();
    const std::size_t n = v.numel();
    for (std::size_t i = 0; i < n; ++i) y[i] = s * x[i];
    return out;
}

void matmul_batched_backward(const Tensor& a, const Tensor& b, const Tensor& g) {
    const auto& ad = a.shape().dimensions();
    const auto& bd = b.shape().dimensions();
    const std::size_t M = ad[ad.size() - 2];
    const std::size_t K = ad[ad.size() - 1];
    const std::size_t N = bd[bd.size() - 1];
    if (bd[bd.size() - 2] != K) throw std::runtime_error("matmul backward: incompatible matrix dimensions");

    const Shape batch_a = batch_shape_of(a);
    const Shape batch_b = batch_shape_of(b);
    const auto& xa = batch_a.dimensions();
    const auto& xb = batch_b.dimensions();
    const std::size_t R = std::max(xa.size(), xb.size());
    std::vector<std::size_t> batch_dims(R, 1);
    for (std::size_t d = R; d-- > 0;) {
        const std::size_t back = R - 1 - d;
        const std::size_t x = back < xa.size() ? xa[xa.size() - 1 - back] : 1;
        const std::size_t y = back < xb.size() ? xb[xb.size() - 1 - back] : 1;
        if (x != y && x != 1 && y != 1) throw std::runtime_error("matmul backward: incompatible batch dimensions");
        batch_dims[d] = x != 1 ? x : y;
    }
    const Shape batch(batch_dims);

    // The gradient must have the product's shape; anything else would be read out of bounds.
    std::vector<std::size_t> expected = batch_dims;
    expected.push_back(M);
    expected.push_back(N);
    if (g.shape() != Shape(expected)) throw std::runtime_error("matmul backward: gradient shape mismatch");
    require_float32_cpu(g, "matmul backward");

    const bool want_a = a.requires_grad();
    const bool want_b = b.requires_grad();
    Tensor ga;
    Tensor gb;
    if (want_a) ga = Tensor::zeros(a.shape(), DType::Float32, a.device());
    if (want_b) gb = Tensor::zeros(b.shape(), DType::Float32, b.device());

    const simd::RowKernel kernel = simd::row_kernel();
    const float* av = a.data_as<float>();
    const float* bv = b.data_as<float>();
    const float* gv = g.data_as<float>();
    detail::PooledVector<float> bt(want_a ? K * N : 0);
    std::size_t bt_block = static_cast<std::size_t>(-1);
    for_each_batch(batch, batch_a, batch_b, [&](std::size_t p, std::size_t block_a, std::size_t block_b) {
        const float* bblock = bv + block_b * K * N;
        if (want_a && bt_block != block_b) {
            transpose_tiled(bblock, bt.data(), K, N);
            bt_block = block_b;
        }
        matmul_block_backward(gv + p * M * N, av + block_a * M * K, bt.data(),
                              want_a ? ga.data_as<float>() + block_a * M * K : nullptr,
                              want_b ? gb.data_as<float>() + block_b * K * N : nullptr, M, K, N, kernel);
    });
    if (want_a) backward_tensor(a, ga);
    if (want_b) backward_tensor(b, gb);
}

void matmul_backward(const Tensor& a, const Tensor& b, const Tensor& g) {
    const std::size_t ra = a.ndim();
    const std::size_t rb = b.ndim();
    if (ra == 1 && rb == 1) {
        require_float32_cpu(g, "matmul backward");
        if (g.numel() == 0) throw std::runtime_error("matmul backward: gradient shape mismatch");
        const float s = *g.data_as<float>();
        if (a.requires_grad()) backward_tensor(a, scalar_times(s, b));
        if (b.requires_grad()) backward_tensor(b, scalar_times(s, a));
    } else if (ra == 2 && rb == 1) {
        if (a.requires_grad()) backward_tensor(a, matmul_outer_product(g, b));
        if (b.requires_grad()) backward_tensor(b, matmul(transpose(a), g));
    } else if (ra == 1 && rb == 2) {
        if (a.requires_grad()) backward_tensor(a, matmul(g, transpose(b)));
        if (b.requires_grad()) backward_tensor(b, matmul_outer_product(a, g));
    } else if (ra >= 2 && rb >= 2) {
        matmul_batched_backward(a, b, g);
    } else {
        throw std::runtime_error("matmul backward: unsupported rank combination");
    }
}

void transpose_backward(const Tensor& x, std::size_t dim0, std::size_t dim1, const Tensor& g) {
    std::vector<std::size_t> swapped = x.shape().dimensions();
    std::swap(swapped[dim0], swapped[dim1]);
    if (g.shape() != x.shape() && g.shape() != Shape(swapped)) {
        throw std::runtime_error("transpose backward: gradient shape mismatch");
    }
    if (!x.requires_grad()) return;
    backward_tensor(x, transpose(g, dim0, dim1));
}

}  // namespace

std::shared_ptr<AutogradNode> make_matmul_node(const Tensor& a, const Tensor& b) {
    if (!a.requires_grad() && !b.requires_grad()) return nullptr;
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {a, b};
    node->backward = [a, b](const Tensor& g) { matmul_backward(a, b, g); };
    return node;
}

std::shared_ptr<AutogradNode> make_transpose_node(const Tensor& input, std::size_t dim0, std::size_t dim1) {
    if (!input.requires_grad()) return nullptr;
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input};
    node->backward = [input, dim0, dim1](const Tensor& g) { transpose_backward(input, dim0, dim1, g); };
    return node;
}

Tensor dot(const Tensor& a, const Tensor& b) {
    require_float32_cpu_operands(a, b, "dot");
    if (a.ndim() != 1 || b.ndim() != 1) throw std::runtime_error("dot: both tensors must be 1D");
    if (a.numel() != b.numel()) throw std::runtime_error("dot: vector sizes must match");
    Tensor result = Tensor::zeros(Shape(), DType::Float32, a.device());
    const float* x = a.data_as<float>();
    const float* y = b.data_as<float>();
    const std::size_t n = a.numel();
    float acc = 0.0f;
    for (std::size_t i = 0; i < n; ++i) acc += x[i] * y[i];
    *result.data_as<float>() = acc;
    if (a.requires_grad() || b.requires_grad()) result.set_grad_fn(make_matmul_node(a, b));
    return result;
}

Tensor matmul(const Tensor& a, const Tensor& b) {
    require_float32_cpu_operands(a, b, "matmul");
    const std::size_t ra = a.ndim();
    const std::size_t rb = b.ndim();
    if (ra == 0 || rb == 0) throw std::runtime_error("matmul: scalar tensors are not supported");
    if (ra == 1 && rb == 1) return dot(a, b);

    const auto& ad = a.shape().dimensions();
    const auto& bd = b.shape().dimensions();
    const std::size_t M = ra == 1 ? 1 : ad[ra - 2];
    const std::size_t K = ad[ra - 1];
    const std::size_t Kb = rb == 1 ? bd[0] : bd[rb - 2];
    const std::size_t N = rb == 1 ? 1 : bd[rb - 1];
    if (K != Kb) {
        throw std::runtime_error("matmul: incompatible matrix dimensions " + a.shape().to_string() + " and " +
                                 b.shape().to_string());
    }
    const Shape batch_a = batch_shape_of(a);
    const Shape batch_b = batch_shape_of(b);
    const Shape batch = broadcast_shape(batch_a, batch_b);

    std::vector<std::size_t> out_dims = batch.dimensions();
    if (ra != 1) out_dims.push_back(M);
    if (rb != 1) out_dims.push_back(N);
    Tensor result = Tensor::zeros(Shape(out_dims), DType::Float32, a.device());

    const float* av = a.data_as<float>();
    const float* bv = b.data_as<float>();
    float* cv = result.data_as<float>();
    if (rb == 1) {
        for_each_batch(batch, batch_a, batch_b, [&](std::size_t p, std::size_t block_a, std::size_t) {
            matvec_block(av + block_a * M * K, bv, cv + p * M, M, K);
        });
    } else {
        const simd::RowKernel kernel = simd::row_kernel();
        for_each_batch(batch, batch_a, batch_b, [&](std::size_t p, std::size_t block_a, std::size_t block_b) {
            matmul_block(av + block_a * M * K, bv + block_b * K * N, cv + p * M * N, M, K, N, kernel);
        });
    }
    if (a.requires_grad() || b.requires_grad()) result.set_grad_fn(make_matmul_node(a, b));
    return result;
}

Tensor transpose(const Tensor& input, std::size_t dim0, std::size_t dim1) {
    require_float32_cpu(input, "transpose");
    const std::size_t R = input.ndim();
    if (std::max(dim0, dim1) >= R) throw std::out_of_range("transpose: dimension out of range");
    if (dim0 == dim1) return input;

    std::vector<std::size_t> out_dims = input.shape().dimensions();
    std::swap(out_dims[dim0], out_dims[dim1]);
    const Shape out_shape(out_dims);
    Tensor result = Tensor::zeros(out_shape, DType::Float32, input.device());

    const std::size_t n = input.numel();
    const float* x = input.data_as<float>();
    float* y = result.data_as<float>();
    if (n > 0 && std::min(dim0, dim1) == R - 2 && std::max(dim0, dim1) == R - 1) {
        // The last two dimensions: a stack of [rows, cols] -> [cols, rows] copies, tiled.
        const std::size_t rows = out_dims[R - 1];
        const std::size_t cols = out_dims[R - 2];
        for (std::size_t base = 0; base < n; base += rows * cols) transpose_tiled(x + base, y + base, rows, cols);
    } else if (n > 0) {
        // Input stride per output dimension: the two swapped dimensions exchange strides.
        std::vector<std::size_t> in_strides = input.stride().values();
        std::swap(in_strides[dim0], in_strides[dim1]);
        const std::size_t inner = out_dims[R - 1];
        const std::size_t step = in_strides[R - 1];
        std::vector<std::size_t> coords(R, 0);
        std::size_t pos = 0;
        for (std::size_t base = 0; base < n; base += inner) {
            const float* src = x + pos;
            float* dst = y + base;
            for (std::size_t j = 0; j < inner; ++j) dst[j] = src[j * step];
            for (std::size_t d = R - 1; d-- > 0;) {
                if (++coords[d] < out_dims[d]) {
                    pos += in_strides[d];
                    break;
                }
                pos -= in_strides[d] * (out_dims[d] - 1);
                coords[d] = 0;
            }
        }
    }
    if (input.requires_grad()) result.set_grad_fn(make_transpose_node(input, dim0, dim1));
    return result;
}

Tensor transpose(const Tensor& input) {
    require_float32_cpu(input, "transpose");
    const std::size_t R = input.ndim();
    if (R < 2) return input;
    return transpose(input, R - 2, R - 1);
}

Tensor matmul_outer_product(const Tensor& u, const Tensor& v) {
    if (u.ndim() != 1 || v.ndim() != 1) throw std::runtime_error("matmul_outer_product: both tensors must be 1D");
    require_float32_cpu(u, "matmul_outer_product");
    require_float32_cpu(v, "matmul_outer_product");
    const std::size_t m = u.numel();
    const std::size_t n = v.numel();
    Tensor result = Tensor::zeros(Shape{m, n}, DType::Float32, u.device());
    const float* x = u.data_as<float>();
    const float* y = v.data_as<float>();
    float* out = result.data_as<float>();
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) out[i * n + j] = x[i] * y[j];
    return result;
}

}  // namespace kavri
