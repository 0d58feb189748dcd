// Row-major float32 GEMM over raw pointers: C = op(A) op(B) + beta * C, where
// op(A) is A [M, K] (lda between rows), or A^T when transA (A stored [K, M]),
// and op(B) is B [K, N], or B^T when transB (B stored [N, K]). Parallel across
// the worker pool unless called from inside it.
#pragma once

#include <cstdint>
#include <functional>

namespace brintle::compute {

void sgemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, bool transA, const float* b,
           int64_t ldb, bool transB, float* c, int64_t ldc, float beta = 0.f);

// Called once for every finished tile of C (rows [m0, m1), columns [n0, n1)),
// on the thread that computed it, while the tile is still in its cache: the
// place for bias, activation or residual work on the result. Tiles do not
// overlap and together cover C.
using GemmEpilogue = std::function<void(int64_t m0, int64_t m1, int64_t n0, int64_t n1)>;

void sgemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, bool transA, const float* b,
           int64_t ldb, bool transB, float* c, int64_t ldc, float beta, const GemmEpilogue& epilogue);

}  // namespace brintle::compute
