// Row-major float32 GEMM over raw pointers: C = A B (or A B^T when transB),
// plus beta * C. Parallel across the worker pool unless called from inside it.
#pragma once

#include <cstdint>

namespace brintle::compute {

void sgemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, const float* b, int64_t ldb,
           bool transB, float* c, int64_t ldc, float beta = 0.f);

}  // namespace brintle::compute
