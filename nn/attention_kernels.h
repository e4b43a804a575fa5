#pragma once

#include <cstddef>

namespace kavri {
namespace attention_kernels {

// Note [attention summation order]
// Every product sum of the attention layer runs over its inner index in increasing
// order, starting from +0, without fused multiply-add. The kernels below are matrix
// products only in the loop nest: each output element still sees exactly the scalar
// sequence `sum = sum + a[i][p] * b[p][j]` for p = 0, 1, ..., so results do not depend
// on the vector width or the blocking. Speed comes from vectorising across output
// columns and keeping a 4-row block of accumulators in registers.

enum class Path { Scalar, Avx2 };

// The path the dispatching functions use: AVX2 when the engine's vector backend
// (simd::backend()) is AVX2, scalar loops otherwise. The overloads taking a Path exist
// for tests; they fall back to scalar code when the processor lacks AVX2.
Path preferred_path();

// c: [m, n] (row stride ldc) = a: [m, p] (lda) . b: [p, n] (ldb), in double precision.
void matmul_f64(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b, std::size_t ldb,
                std::size_t m, std::size_t n, std::size_t p);
void matmul_f64(Path path, double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b,
                std::size_t ldb, std::size_t m, std::size_t n, std::size_t p);

// c: [m, n] (ldc) += a: [m, p] (lda) . b: [p, n] (ldb), in single precision: each
// product is rounded to float, then added to the running element of c.
void matmul_acc_f32(float* c, std::size_t ldc, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                    std::size_t m, std::size_t n, std::size_t p);
void matmul_acc_f32(Path path, float* c, std::size_t ldc, const float* a, std::size_t lda, const float* b,
                    std::size_t ldb, std::size_t m, std::size_t n, std::size_t p);

}  // namespace attention_kernels
}  // namespace kavri
