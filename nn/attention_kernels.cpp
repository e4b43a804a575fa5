#include "nn/attention_kernels.h"

#include <immintrin.h>

#include "simd/simd.h"

namespace kavri {
namespace attention_kernels {

// See Note [attention summation order]. The scalar loops walk the inner index in the
// middle loop and the output columns in the innermost one, so that the compiler can
// vectorise them across columns (SSE2) without touching any element's order.

namespace {

void matmul_f64_scalar(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b,
                       std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    for (std::size_t i = 0; i < m; ++i) {
        double* crow = c + i * ldc;
        for (std::size_t j = 0; j < n; ++j) crow[j] = 0.0;
        const double* arow = a + i * lda;
        for (std::size_t q = 0; q < p; ++q) {
            const double av = arow[q];
            const double* brow = b + q * ldb;
            for (std::size_t j = 0; j < n; ++j) crow[j] += av * brow[j];
        }
    }
}

void matmul_acc_f32_scalar(float* c, std::size_t ldc, const float* a, std::size_t lda, const float* b,
                           std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    for (std::size_t i = 0; i < m; ++i) {
        float* crow = c + i * ldc;
        const float* arow = a + i * lda;
        for (std::size_t q = 0; q < p; ++q) {
            const float av = arow[q];
            const float* brow = b + q * ldb;
            for (std::size_t j = 0; j < n; ++j) crow[j] += av * brow[j];
        }
    }
}

// The vector paths keep a block of 4 rows x (8 or 16) columns in registers while the
// inner index runs; one loaded row of b serves all 4 rows of a.

__attribute__((target("avx2"))) void matmul_f64_avx2(double* c, std::size_t ldc, const double* a, std::size_t lda,
                                                     const double* b, std::size_t ldb, std::size_t m, std::size_t n,
                                                     std::size_t p) {
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        const double* a0 = a + i * lda;
        const double* a1 = a0 + lda;
        const double* a2 = a1 + lda;
        const double* a3 = a2 + lda;
        double* c0 = c + i * ldc;
        double* c1 = c0 + ldc;
        double* c2 = c1 + ldc;
        double* c3 = c2 + ldc;
        std::size_t j = 0;
        for (; j + 8 <= n; j += 8) {
            __m256d s00 = _mm256_setzero_pd(), s01 = _mm256_setzero_pd();
            __m256d s10 = _mm256_setzero_pd(), s11 = _mm256_setzero_pd();
            __m256d s20 = _mm256_setzero_pd(), s21 = _mm256_setzero_pd();
            __m256d s30 = _mm256_setzero_pd(), s31 = _mm256_setzero_pd();
            const double* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                const __m256d b0 = _mm256_loadu_pd(bp);
                const __m256d b1 = _mm256_loadu_pd(bp + 4);
                __m256d x = _mm256_broadcast_sd(a0 + q);
                s00 = _mm256_add_pd(s00, _mm256_mul_pd(x, b0));
                s01 = _mm256_add_pd(s01, _mm256_mul_pd(x, b1));
                x = _mm256_broadcast_sd(a1 + q);
                s10 = _mm256_add_pd(s10, _mm256_mul_pd(x, b0));
                s11 = _mm256_add_pd(s11, _mm256_mul_pd(x, b1));
                x = _mm256_broadcast_sd(a2 + q);
                s20 = _mm256_add_pd(s20, _mm256_mul_pd(x, b0));
                s21 = _mm256_add_pd(s21, _mm256_mul_pd(x, b1));
                x = _mm256_broadcast_sd(a3 + q);
                s30 = _mm256_add_pd(s30, _mm256_mul_pd(x, b0));
                s31 = _mm256_add_pd(s31, _mm256_mul_pd(x, b1));
            }
            _mm256_storeu_pd(c0 + j, s00);
            _mm256_storeu_pd(c0 + j + 4, s01);
            _mm256_storeu_pd(c1 + j, s10);
            _mm256_storeu_pd(c1 + j + 4, s11);
            _mm256_storeu_pd(c2 + j, s20);
            _mm256_storeu_pd(c2 + j + 4, s21);
            _mm256_storeu_pd(c3 + j, s30);
            _mm256_storeu_pd(c3 + j + 4, s31);
        }
        for (; j + 4 <= n; j += 4) {
            __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
            __m256d s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
            const double* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                const __m256d b0 = _mm256_loadu_pd(bp);
                s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_broadcast_sd(a0 + q), b0));
                s1 = _mm256_add_pd(s1, _mm256_mul_pd(_mm256_broadcast_sd(a1 + q), b0));
                s2 = _mm256_add_pd(s2, _mm256_mul_pd(_mm256_broadcast_sd(a2 + q), b0));
                s3 = _mm256_add_pd(s3, _mm256_mul_pd(_mm256_broadcast_sd(a3 + q), b0));
            }
            _mm256_storeu_pd(c0 + j, s0);
            _mm256_storeu_pd(c1 + j, s1);
            _mm256_storeu_pd(c2 + j, s2);
            _mm256_storeu_pd(c3 + j, s3);
        }
        for (; j < n; ++j) {
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            const double* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                s0 += a0[q] * *bp;
                s1 += a1[q] * *bp;
                s2 += a2[q] * *bp;
                s3 += a3[q] * *bp;
            }
            c0[j] = s0;
            c1[j] = s1;
            c2[j] = s2;
            c3[j] = s3;
        }
    }
    for (; i < m; ++i) {
        const double* a0 = a + i * lda;
        double* c0 = c + i * ldc;
        std::size_t j = 0;
        for (; j + 8 <= n; j += 8) {
            __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
            const double* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                const __m256d x = _mm256_broadcast_sd(a0 + q);
                s0 = _mm256_add_pd(s0, _mm256_mul_pd(x, _mm256_loadu_pd(bp)));
                s1 = _mm256_add_pd(s1, _mm256_mul_pd(x, _mm256_loadu_pd(bp + 4)));
            }
            _mm256_storeu_pd(c0 + j, s0);
            _mm256_storeu_pd(c0 + j + 4, s1);
        }
        for (; j + 4 <= n; j += 4) {
            __m256d s0 = _mm256_setzero_pd();
            const double* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_broadcast_sd(a0 + q), _mm256_loadu_pd(bp)));
            }
            _mm256_storeu_pd(c0 + j, s0);
        }
        for (; j < n; ++j) {
            double s0 = 0.0;
            const double* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) s0 += a0[q] * *bp;
            c0[j] = s0;
        }
    }
}

__attribute__((target("avx2"))) void matmul_acc_f32_avx2(float* c, std::size_t ldc, const float* a, std::size_t lda,
                                                         const float* b, std::size_t ldb, std::size_t m, std::size_t n,
                                                         std::size_t p) {
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        const float* a0 = a + i * lda;
        const float* a1 = a0 + lda;
        const float* a2 = a1 + lda;
        const float* a3 = a2 + lda;
        float* c0 = c + i * ldc;
        float* c1 = c0 + ldc;
        float* c2 = c1 + ldc;
        float* c3 = c2 + ldc;
        std::size_t j = 0;
        for (; j + 16 <= n; j += 16) {
            __m256 s00 = _mm256_loadu_ps(c0 + j), s01 = _mm256_loadu_ps(c0 + j + 8);
            __m256 s10 = _mm256_loadu_ps(c1 + j), s11 = _mm256_loadu_ps(c1 + j + 8);
            __m256 s20 = _mm256_loadu_ps(c2 + j), s21 = _mm256_loadu_ps(c2 + j + 8);
            __m256 s30 = _mm256_loadu_ps(c3 + j), s31 = _mm256_loadu_ps(c3 + j + 8);
            const float* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                const __m256 b0 = _mm256_loadu_ps(bp);
                const __m256 b1 = _mm256_loadu_ps(bp + 8);
                __m256 x = _mm256_broadcast_ss(a0 + q);
                s00 = _mm256_add_ps(s00, _mm256_mul_ps(x, b0));
                s01 = _mm256_add_ps(s01, _mm256_mul_ps(x, b1));
                x = _mm256_broadcast_ss(a1 + q);
                s10 = _mm256_add_ps(s10, _mm256_mul_ps(x, b0));
                s11 = _mm256_add_ps(s11, _mm256_mul_ps(x, b1));
                x = _mm256_broadcast_ss(a2 + q);
                s20 = _mm256_add_ps(s20, _mm256_mul_ps(x, b0));
                s21 = _mm256_add_ps(s21, _mm256_mul_ps(x, b1));
                x = _mm256_broadcast_ss(a3 + q);
                s30 = _mm256_add_ps(s30, _mm256_mul_ps(x, b0));
                s31 = _mm256_add_ps(s31, _mm256_mul_ps(x, b1));
            }
            _mm256_storeu_ps(c0 + j, s00);
            _mm256_storeu_ps(c0 + j + 8, s01);
            _mm256_storeu_ps(c1 + j, s10);
            _mm256_storeu_ps(c1 + j + 8, s11);
            _mm256_storeu_ps(c2 + j, s20);
            _mm256_storeu_ps(c2 + j + 8, s21);
            _mm256_storeu_ps(c3 + j, s30);
            _mm256_storeu_ps(c3 + j + 8, s31);
        }
        for (; j + 8 <= n; j += 8) {
            __m256 s0 = _mm256_loadu_ps(c0 + j), s1 = _mm256_loadu_ps(c1 + j);
            __m256 s2 = _mm256_loadu_ps(c2 + j), s3 = _mm256_loadu_ps(c3 + j);
            const float* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                const __m256 b0 = _mm256_loadu_ps(bp);
                s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_broadcast_ss(a0 + q), b0));
                s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_broadcast_ss(a1 + q), b0));
                s2 = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_broadcast_ss(a2 + q), b0));
                s3 = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_broadcast_ss(a3 + q), b0));
            }
            _mm256_storeu_ps(c0 + j, s0);
            _mm256_storeu_ps(c1 + j, s1);
            _mm256_storeu_ps(c2 + j, s2);
            _mm256_storeu_ps(c3 + j, s3);
        }
        for (; j < n; ++j) {
            float s0 = c0[j], s1 = c1[j], s2 = c2[j], s3 = c3[j];
            const float* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                s0 += a0[q] * *bp;
                s1 += a1[q] * *bp;
                s2 += a2[q] * *bp;
                s3 += a3[q] * *bp;
            }
            c0[j] = s0;
            c1[j] = s1;
            c2[j] = s2;
            c3[j] = s3;
        }
    }
    for (; i < m; ++i) {
        const float* a0 = a + i * lda;
        float* c0 = c + i * ldc;
        std::size_t j = 0;
        for (; j + 16 <= n; j += 16) {
            __m256 s0 = _mm256_loadu_ps(c0 + j), s1 = _mm256_loadu_ps(c0 + j + 8);
            const float* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                const __m256 x = _mm256_broadcast_ss(a0 + q);
                s0 = _mm256_add_ps(s0, _mm256_mul_ps(x, _mm256_loadu_ps(bp)));
                s1 = _mm256_add_ps(s1, _mm256_mul_ps(x, _mm256_loadu_ps(bp + 8)));
            }
            _mm256_storeu_ps(c0 + j, s0);
            _mm256_storeu_ps(c0 + j + 8, s1);
        }
        for (; j + 8 <= n; j += 8) {
            __m256 s0 = _mm256_loadu_ps(c0 + j);
            const float* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) {
                s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_broadcast_ss(a0 + q), _mm256_loadu_ps(bp)));
            }
            _mm256_storeu_ps(c0 + j, s0);
        }
        for (; j < n; ++j) {
            float s0 = c0[j];
            const float* bp = b + j;
            for (std::size_t q = 0; q < p; ++q, bp += ldb) s0 += a0[q] * *bp;
            c0[j] = s0;
        }
    }
}

}  // namespace

// The engine's one backend choice decides here too (see simd/simd.h).
Path preferred_path() { return simd::backend() == simd::Backend::AVX2 ? Path::Avx2 : Path::Scalar; }

void matmul_f64(Path path, double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b,
                std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    if (path == Path::Avx2 && simd::processor_supports(simd::Backend::AVX2)) {
        matmul_f64_avx2(c, ldc, a, lda, b, ldb, m, n, p);
    } else {
        matmul_f64_scalar(c, ldc, a, lda, b, ldb, m, n, p);
    }
}

void matmul_f64(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b, std::size_t ldb,
                std::size_t m, std::size_t n, std::size_t p) {
    matmul_f64(preferred_path(), c, ldc, a, lda, b, ldb, m, n, p);
}

void matmul_acc_f32(Path path, float* c, std::size_t ldc, const float* a, std::size_t lda, const float* b,
                    std::size_t ldb, std::size_t m, std::size_t n, std::size_t p) {
    if (path == Path::Avx2 && simd::processor_supports(simd::Backend::AVX2)) {
        matmul_acc_f32_avx2(c, ldc, a, lda, b, ldb, m, n, p);
    } else {
        matmul_acc_f32_scalar(c, ldc, a, lda, b, ldb, m, n, p);
    }
}

void matmul_acc_f32(float* c, std::size_t ldc, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                    std::size_t m, std::size_t n, std::size_t p) {
    matmul_acc_f32(preferred_path(), c, ldc, a, lda, b, ldb, m, n, p);
}

}  // namespace attention_kernels
}  // namespace kavri
