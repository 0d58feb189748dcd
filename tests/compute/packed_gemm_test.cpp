// The packed GEMM: every tile/packing table against the portable loops on odd
// sizes, and the whole product (dense and quantized panels, beta, epilogue
// coverage) against double-precision loops.
#include "compute/packed_gemm.h"

#include <gtest/gtest.h>

#include "compute/ops.h"
#include "test_util.h"

namespace brintle::compute {
namespace {

using kernels::GemmKernels;
using kernels::kGemmMR;
using kernels::kGemmNR;
using testing::randomFloats;

TEST(GemmKernels, EveryTableMatchesTheReferenceOnOddSizes) {
  const GemmKernels& ref = kernels::gemmReference();
  ASSERT_GE(kernels::gemmAvailableCount(), 1);
  for (int t = 0; t < kernels::gemmAvailableCount(); ++t) {
    const GemmKernels& g = kernels::gemmAvailable(t);
    for (int64_t kc : {1, 7, 8, 65, 257}) {
      const auto src = randomFloats(40 * 300, 11 + static_cast<uint32_t>(kc));
      // Packing: rows of A, rows of B^T, rows of B; partial edges zero-filled.
      for (int n : {1, 5, kGemmMR, 9, kGemmNR}) {
        const int mr = std::min(n, kGemmMR);
        std::vector<float> want(static_cast<size_t>(kc * kGemmNR), -7.f), got = want;
        ref.packA(src.data(), 300, mr, kc, want.data());
        g.packA(src.data(), 300, mr, kc, got.data());
        EXPECT_EQ(want, got) << g.name << " packA mr " << mr << " kc " << kc;
        ref.packRows(src.data(), 300, n, kc, want.data());
        g.packRows(src.data(), 300, n, kc, got.data());
        EXPECT_EQ(want, got) << g.name << " packRows nr " << n << " kc " << kc;
        ref.packCols(src.data(), 37, n, kc, want.data());
        g.packCols(src.data(), 37, n, kc, got.data());
        EXPECT_EQ(want, got) << g.name << " packCols nr " << n << " kc " << kc;
      }
      // Tiles: every partial shape, overwrite and accumulate; the rest of C untouched.
      const auto a = randomFloats(kc * kGemmMR, 3), b = randomFloats(kc * kGemmNR, 4);
      for (int mr : {1, 4, kGemmMR})
        for (int nr : {1, 7, 8, 15, kGemmNR})
          for (bool acc : {false, true}) {
            const int64_t ldc = 19;
            std::vector<float> want = randomFloats(kGemmMR * ldc, 5), got = want;
            ref.tile(kc, a.data(), b.data(), want.data(), ldc, mr, nr, acc);
            g.tile(kc, a.data(), b.data(), got.data(), ldc, mr, nr, acc);
            for (size_t i = 0; i < want.size(); ++i)
              ASSERT_NEAR(want[i], got[i], 1e-5 * (1 + std::sqrt(static_cast<double>(kc))))
                  << g.name << " kc " << kc << " mr " << mr << " nr " << nr << " acc " << acc << " at " << i;
          }
    }
  }
}

// C = A B (+ beta C0) in double precision; B given as B^T [N, K].
std::vector<double> naive(const std::vector<float>& a, const std::vector<float>& bt, const std::vector<float>& c0,
                          float beta, int64_t M, int64_t N, int64_t K) {
  std::vector<double> y = testing::naiveLinear(a, bt, M, N, K);
  for (size_t i = 0; i < y.size(); ++i) y[i] += beta == 0.f ? 0.0 : static_cast<double>(beta) * c0[i];
  return y;
}

TEST(PackedGemm, DenseProductsMatchPlainLoops) {
  struct Shape3 {
    int64_t M, N, K;
  } shapes[] = {{1, 1, 1}, {7, 17, 300}, {13, 33, 513}, {61, 70, 64}, {5, 200, 1}, {2, 5, 3}};
  for (int t = 0; t < kernels::gemmAvailableCount(); ++t) {
    const GemmKernels& g = kernels::gemmAvailable(t);
    for (const auto& s : shapes)
      for (float beta : {0.f, 1.f, 0.5f})
        for (bool transB : {true, false}) {
          const auto a = randomFloats(s.M * s.K, 1), bt = randomFloats(s.N * s.K, 2), c0 = randomFloats(s.M * s.N, 3);
          std::vector<float> b(bt.size());  // B [K, N]
          for (int64_t n = 0; n < s.N; ++n)
            for (int64_t k = 0; k < s.K; ++k) b[k * s.N + n] = bt[n * s.K + k];
          std::vector<float> c = c0;
          std::vector<int> covered(c.size(), 0);
          GemmEpilogue epi = [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
            for (int64_t i = m0; i < m1; ++i)
              for (int64_t j = n0; j < n1; ++j) ++covered[i * s.N + j];
          };
          DensePanels panels(transB ? bt.data() : b.data(), transB ? s.K : s.N, transB, s.K);
          packedGemm(s.M, s.N, s.K, a.data(), s.K, panels, c.data(), s.N, beta, &epi, &g);
          const auto want = naive(a, bt, c0, beta, s.M, s.N, s.K);
          EXPECT_LT(testing::maxAbs(c, want), 1e-4 * std::sqrt(static_cast<double>(s.K)))
              << g.name << " " << s.M << "x" << s.N << "x" << s.K << " beta " << beta << " transB " << transB;
          EXPECT_EQ(covered, std::vector<int>(c.size(), 1)) << s.M << "x" << s.N << "x" << s.K;
        }
  }
}

TEST(PackedGemm, QuantizedPanelsMatchTheDequantizedMatrix) {
  for (int bits : {4, 5, 8}) {
    const int64_t M = 23, N = 37, K = 192;
    QuantizedMatrix q = quantize(testing::randomTensor({N, K}, 9), bits, 64);
    q.scales = q.scales.astype(DType::BFloat16);
    q.biases = q.biases.astype(DType::BFloat16);
    const auto bt = dequantize(q).toFloats();
    const auto a = randomFloats(M * K, 8);
    kernels::QuantView v;
    v.w = q.weight.data<uint32_t>();
    v.scales = q.scales.raw();
    v.biases = q.biases.raw();
    v.scaleType = kernels::ScaleType::BF16;
    v.bits = bits;
    v.groupSize = 64;
    v.K = K;
    v.wordStride = q.weight.strides()[0];
    v.scaleStride = q.scales.strides()[0];
    for (int t = 0; t < kernels::gemmAvailableCount(); ++t) {
      std::vector<float> c(static_cast<size_t>(M * N), 99.f);
      packedGemm(M, N, K, a.data(), K, QuantPanels(v, N), c.data(), N, 0.f, nullptr, &kernels::gemmAvailable(t));
      EXPECT_LT(testing::maxAbs(c, naive(a, bt, c, 0.f, M, N, K)), 1e-4) << bits << " bits";
    }
  }
}

}  // namespace
}  // namespace brintle::compute
