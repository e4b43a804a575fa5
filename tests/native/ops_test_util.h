/*
 * A double-precision reference used to check the engine's arithmetic and gradients. DT is a plain
 * row-major array with a shape, and an empty shape stands for a scalar. Elementwise operators
 * broadcast their operands by aligning shapes at the end and mapping each output coordinate back
 * to a position in each input. ref_matmul uses the same broadcasting for batch dimensions.
 * expect_gradients_match first runs the engine's forward and backward passes. It then evaluates
 * the reference at the same point, and at points nudged one element at a time, to compare the
 * forward value and every gradient element.
 */
#pragma once
// Test helpers for the arithmetic and autograd tests: a small double-precision reference
// evaluator (plain loops, independent of the engine's kernels) and a
// central-finite-difference gradient check built on it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "test_support.h"

namespace opstest {

using kavri::Shape;
using kavri::Tensor;

// ---- double-precision reference -------------------------------------------------

struct DT {
    std::vector<std::size_t> shape;
    std::vector<double> v;
    // The product over an empty shape is 1, so a scalar DT holds one value.
    std::size_t numel() const {
        std::size_t n = 1;
        for (std::size_t d : shape) n *= d;
        return n;
    }
};

// Reads the tensor's data as float and widens each value to double.
inline DT to_double(const Tensor& t) {
    DT d;
    d.shape = t.shape().dimensions();
    const float* p = t.data_as<float>();
    d.v.assign(p, p + t.numel());
    return d;
}

// Row-major: the last dimension varies fastest. For shape {2, 3} and i = 4 this gives {1, 1}.
inline std::vector<std::size_t> ref_unravel(std::size_t i, const std::vector<std::size_t>& shape) {
    std::vector<std::size_t> c(shape.size());
    for (std::size_t d = shape.size(); d-- > 0;) {
        c[d] = i % shape[d];
        i /= shape[d];
    }
    return c;
}

// Position in `shape` (aligned at the end, extent 1 broadcast) of output coordinates c.
inline std::size_t ref_source(const std::vector<std::size_t>& c, const std::vector<std::size_t>& shape) {
    std::size_t pos = 0;
    // The input is aligned to the trailing output dimensions, and any extent of 1 reads index 0.
    // For output coordinates {1, 2} and input shape {3}, off is 1 and the position is 2.
    const std::size_t off = c.size() - shape.size();
    for (std::size_t j = 0; j < shape.size(); ++j) pos = pos * shape[j] + (shape[j] == 1 ? 0 : c[off + j]);
    return pos;
}

inline std::vector<std::size_t> ref_broadcast(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
    const std::size_t R = std::max(a.size(), b.size());
    std::vector<std::size_t> out(R);
    for (std::size_t d = 0; d < R; ++d) {
        // A missing leading dimension counts as 1. The output takes a's extent unless it is 1,
        // otherwise b's; for {2, 1, 3} and {4, 1} the result is {2, 4, 3}.
        const std::size_t x = d + a.size() >= R ? a[d + a.size() - R] : 1;
        const std::size_t y = d + b.size() >= R ? b[d + b.size() - R] : 1;
        out[d] = x != 1 ? x : y;
    }
    return out;
}

template <typename F>
DT ref_binary(const DT& a, const DT& b, F f) {
    DT out;
    out.shape = ref_broadcast(a.shape, b.shape);
    out.v.resize(out.numel());
    for (std::size_t i = 0; i < out.v.size(); ++i) {
        // Each output element is computed on its own from its coordinates, which keeps the loop
        // simple at the cost of speed.
        const auto c = ref_unravel(i, out.shape);
        out.v[i] = f(a.v[ref_source(c, a.shape)], b.v[ref_source(c, b.shape)]);
    }
    return out;
}

inline DT operator+(const DT& a, const DT& b) { return ref_binary(a, b, [](double x, double y) { return x + y; }); }
inline DT operator-(const DT& a, const DT& b) { return ref_binary(a, b, [](double x, double y) { return x - y; }); }
inline DT operator*(const DT& a, const DT& b) { return ref_binary(a, b, [](double x, double y) { return x * y; }); }
inline DT operator/(const DT& a, const DT& b) { return ref_binary(a, b, [](double x, double y) { return x / y; }); }
inline DT operator-(const DT& a) {
    DT out = a;
    for (double& x : out.v) x = -x;
    return out;
}
inline double ref_sum(const DT& a) {
    double s = 0;
    for (double x : a.v) s += x;
    return s;
}
inline double ref_mean(const DT& a) { return ref_sum(a) / static_cast<double>(a.v.size()); }
inline double ref_max(const DT& a) { return *std::max_element(a.v.begin(), a.v.end()); }
inline double ref_min(const DT& a) { return *std::min_element(a.v.begin(), a.v.end()); }
// An empty shape makes this a scalar that broadcasts against any shape.
inline DT scalar(double x) { return DT{{}, {x}}; }

inline DT ref_transpose(const DT& a, std::size_t d0, std::size_t d1) {
    DT out;
    out.shape = a.shape;
    std::swap(out.shape[d0], out.shape[d1]);
    out.v.resize(a.v.size());
    for (std::size_t i = 0; i < out.v.size(); ++i) {
        auto c = ref_unravel(i, out.shape);
        // Swapping the output coordinates back gives the coordinates in the source, which are then
        // flattened with the source's shape.
        std::swap(c[d0], c[d1]);
        std::size_t pos = 0;
        for (std::size_t j = 0; j < c.size(); ++j) pos = pos * a.shape[j] + c[j];
        out.v[i] = a.v[pos];
    }
    return out;
}

// Batched matrix product with broadcast batches; vectors are promoted as usual.
inline DT ref_matmul(const DT& a, const DT& b) {
    const bool va = a.shape.size() == 1;
    const bool vb = b.shape.size() == 1;
    // A 1-D left operand becomes a 1-by-K row and a 1-D right operand a K-by-1 column. The
    // matching output dimension is then dropped (see the pushes below), so matrix times vector
    // yields a vector.
    std::vector<std::size_t> as = va ? std::vector<std::size_t>{1, a.shape[0]} : a.shape;
    std::vector<std::size_t> bs = vb ? std::vector<std::size_t>{b.shape[0], 1} : b.shape;
    const std::size_t M = as[as.size() - 2], K = as.back(), N = bs.back();
    std::vector<std::size_t> ba(as.begin(), as.end() - 2), bb(bs.begin(), bs.end() - 2);
    const std::vector<std::size_t> batch = ref_broadcast(ba, bb);
    std::size_t count = 1;
    for (std::size_t d : batch) count *= d;
    DT out;
    out.shape = batch;
    if (!va) out.shape.push_back(M);
    if (!vb) out.shape.push_back(N);
    out.v.assign(count * M * N, 0.0);
    for (std::size_t p = 0; p < count; ++p) {
        const auto c = ref_unravel(p, batch);
        // Batch offsets index whole M-by-K or K-by-N blocks. With a of shape {2, 3, 4} and b of
        // shape {4, 5}, b has no batch dimensions, so pb stays 0 and the output is {2, 3, 5}.
        const std::size_t pa = ba.empty() ? 0 : ref_source(c, ba);
        const std::size_t pb = bb.empty() ? 0 : ref_source(c, bb);
        for (std::size_t i = 0; i < M; ++i)
            for (std::size_t j = 0; j < N; ++j) {
                double s = 0;
                for (std::size_t k = 0; k < K; ++k) s += a.v[pa * M * K + i * K + k] * b.v[pb * K * N + k * N + j];
                out.v[p * M * N + i * N + j] = s;
            }
    }
    return out;
}

// Compares the engine's gradients of every leaf with central finite differences of
// the double-precision reference. `loss` builds the scalar loss from the leaves with
// the engine; `ref` computes the same expression in double precision.
inline void expect_gradients_match(std::vector<Tensor> leaves, const std::function<Tensor(std::vector<Tensor>&)>& loss,
                                   const std::function<double(const std::vector<DT>&)>& ref, double h = 1e-4,
                                   double rtol = 2e-3, double atol = 2e-4) {
    // Gradients are cleared before the forward pass so that backward leaves only this loss's
    // gradient in each leaf.
    for (Tensor& t : leaves) {
        t.requires_grad_(true);
        t.zero_grad();
    }
    Tensor out = loss(leaves);
    ASSERT_EQ(out.numel(), 1u);
    out.backward();

    std::vector<DT> point;
    for (const Tensor& t : leaves) point.push_back(to_double(t));
    const double f0 = ref(point);
    // The forward tolerance grows with the size of the value: 1e-3 absolute near zero, and about
    // 1e-3 relative for large values.
    EXPECT_NEAR(*out.data_as<float>(), f0, 1e-3 * (1.0 + std::fabs(f0))) << "forward value differs from reference";

    for (std::size_t l = 0; l < leaves.size(); ++l) {
        ASSERT_TRUE(leaves[l].has_grad()) << "leaf " << l << " received no gradient";
        const std::vector<float> analytic = testsupport::values_of(leaves[l].grad());
        double largest = 0.0;
        std::size_t worst = 0;
        bool ok = true;
        for (std::size_t i = 0; i < point[l].v.size(); ++i) {
            // Only one element of one leaf is nudged per evaluation, so the reference runs twice
            // per element plus once at the start.
            std::vector<DT> plus = point, minus = point;
            plus[l].v[i] += h;
            minus[l].v[i] -= h;
            const double numeric = (ref(plus) - ref(minus)) / (2 * h);
            const double diff = std::fabs(analytic[i] - numeric);
            // Every element is checked and the test fails if any exceeds atol + rtol times the
            // numeric value, but only the largest difference is reported.
            if (diff > atol + rtol * std::fabs(numeric)) ok = false;
            // Using >= means that among equal differences the last element is reported.
            if (diff >= largest) {
                largest = diff;
                worst = i;
            }
        }
        EXPECT_TRUE(ok) << "leaf " << l << ": largest gradient difference " << largest << " at element " << worst
                        << " (analytic " << analytic[worst] << ")";
    }
}

}  // namespace opstest
