// Dense float32 products: the packed GEMM (compute/packed_gemm.h) for
// products of many rows on CPUs with its AVX-512 tile; otherwise OpenBLAS,
// split across the worker pool (OpenBLAS itself runs single-threaded inside
// each part; see parallel.cpp).
#include "compute/gemm.h"

#include "compute/internal.h"
#include "compute/packed_gemm.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>

#include "compute/parallel.h"

namespace brintle::compute {

namespace {

// From this many rows of A on, the packed GEMM with the AVX-512 tile outruns
// OpenBLAS; with the AVX2 tile it does not (see compute/README.md), so other
// CPUs (and BRINTLE_KERNELS=avx2 or reference) keep OpenBLAS here.
constexpr int64_t kPackedMinRows = 16;

bool packedOutrunsBlas() {
  static const bool wide = std::strcmp(kernels::gemmActive().name, "avx512") == 0;
  return wide;
}

void gemmTiles(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, bool transA, const float* b,
               int64_t ldb, bool transB, float* c, int64_t ldc, float beta, const GemmEpilogue* epilogue) {
  if (M <= 0 || N <= 0) return;
  if (!transA && M >= kPackedMinRows && packedOutrunsBlas()) {
    packedGemm(M, N, K, a, lda, DensePanels(b, ldb, transB, K), c, ldc, beta, epilogue);
    return;
  }
  auto finish = [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
    if (epilogue && *epilogue) (*epilogue)(m0, m1, n0, n1);
  };
  if (K <= 0) {
    scaleOutputWithoutInnerTerms(M, N, c, ldc, beta);
    finish(0, M, 0, N);
    return;
  }
  auto part = [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
    const float* ap = transA ? a + m0 : a + m0 * lda;
    const float* bp = transB ? b + n0 * ldb : b + n0;
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                static_cast<int>(m1 - m0), static_cast<int>(n1 - n0), static_cast<int>(K), 1.0f, ap,
                static_cast<int>(lda), bp, static_cast<int>(ldb), beta, c + m0 * ldc + n0, static_cast<int>(ldc));
    finish(m0, m1, n0, n1);
  };
  double flops = 2.0 * static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
  int threads = inParallelRegion() ? 1 : computeThreads();
  if (threads == 1 || flops < 2e5) {
    part(0, M, 0, N);
    return;
  }
  // Tiles of at least 64 columns / 32 rows, a couple per thread; split the
  // longer side first so each tile keeps a reasonable shape.
  int64_t tilesWanted = threads * 2;
  int64_t mt = 1, nt = 1;
  while (mt * nt < tilesWanted) {
    bool canN = (N / (nt * 2)) >= 64;
    bool canM = (M / (mt * 2)) >= 32;
    if (canN && (!canM || N / nt >= M / mt)) nt *= 2;
    else if (canM) mt *= 2;
    else break;
  }
  int64_t tiles = mt * nt;
  if (tiles == 1) {
    part(0, M, 0, N);
    return;
  }
  parallelFor(tiles, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      int64_t i = t / nt, j = t % nt;
      int64_t m0 = M * i / mt, m1 = M * (i + 1) / mt;
      int64_t n0 = N * j / nt, n1 = N * (j + 1) / nt;
      // Keep column tiles on multiples of 16 so stores stay aligned-ish.
      if (nt > 1) {
        n0 = j == 0 ? 0 : std::min(N, (n0 + 15) / 16 * 16);
        n1 = j == nt - 1 ? N : std::min(N, (n1 + 15) / 16 * 16);
      }
      if (m0 < m1 && n0 < n1) part(m0, m1, n0, n1);
    }
  });
}

}  // namespace

void sgemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, bool transA, const float* b,
           int64_t ldb, bool transB, float* c, int64_t ldc, float beta) {
  gemmTiles(M, N, K, a, lda, transA, b, ldb, transB, c, ldc, beta, nullptr);
}

void sgemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, bool transA, const float* b,
           int64_t ldb, bool transB, float* c, int64_t ldc, float beta, const GemmEpilogue& epilogue) {
  gemmTiles(M, N, K, a, lda, transA, b, ldb, transB, c, ldc, beta, &epilogue);
}

}  // namespace brintle::compute
