// Row-major float32 GEMM over raw pointers: C = A B (or A B^T when transB),
// plus beta * C. Parallel across the worker pool unless called from inside it.
#pragma once

#include <cstdint>
#include <functional>

namespace brintle::compute {

void sgemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, const float* b, int64_t ldb,
           bool transB, float* c, int64_t ldc, float beta = 0.f);

// Called once for every finished tile of C (rows [m0, m1), columns [n0, n1)),
// on the thread that computed it, while the tile is still in its cache: the
// place for bias, activation or residual work on the result. Tiles do not
// overlap and together cover C.
using GemmEpilogue = std::function<void(int64_t m0, int64_t m1, int64_t n0, int64_t n1)>;

void sgemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, const float* b, int64_t ldb,
           bool transB, float* c, int64_t ldc, float beta, const GemmEpilogue& epilogue);

}  // namespace brintle::compute
