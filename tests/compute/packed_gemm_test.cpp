// The packed GEMM: every tile/packing table against the portable loops on odd
// sizes, and the whole product (dense and quantized panels, beta, epilogue
// coverage) against double-precision loops.
#include "compute/packed_gemm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "compute/ops.h"
#include "runtime/cpu_features.h"
#include "test_util.h"

namespace brintle::compute {
namespace {

using kernels::GemmKernels;
using testing::randomFloats;

// Tile and packing loops of one table against the portable loops of its shape.
void expectMatchesPortableLoops(const GemmKernels& g) {
  const GemmKernels* ref = kernels::gemmReferenceFor(g.MR, g.NR);
  ASSERT_NE(ref, nullptr) << g.name << " " << g.MR << "x" << g.NR;
  const int MR = g.MR, NR = g.NR;
  for (int64_t kc : {1, 7, 8, 17, 64, 65, 256, 257}) {
    const auto src = randomFloats(80 * 300, 11 + static_cast<uint32_t>(kc));
    // 16-bit rows of scattered bit patterns, bit 14 clear: no infinity or NaN
    // as float16 or bfloat16 (float16 subnormals included).
    std::vector<uint16_t> half(src.size());
    for (size_t i = 0; i < half.size(); ++i) half[i] = static_cast<uint16_t>((i * 2654435761u >> 7) & 0xbbff);
    // Packing: rows of A, rows of B^T, rows of B; partial edges zero-filled.
    for (int n : {1, 5, 9, 15, 17, 31, MR - 1, MR, NR - 1, NR}) {
      if (n < 1) continue;
      const int mr = std::min(n, MR);
      std::vector<float> want(static_cast<size_t>(kc * NR), -7.f), got = want;
      ref->packA(src.data(), 300, mr, kc, want.data());
      g.packA(src.data(), 300, mr, kc, got.data());
      EXPECT_EQ(want, got) << g.name << " packA mr " << mr << " kc " << kc;
      if (n > NR) continue;
      ref->packRows(src.data(), 300, n, kc, want.data());
      g.packRows(src.data(), 300, n, kc, got.data());
      EXPECT_EQ(want, got) << g.name << " packRows nr " << n << " kc " << kc;
      ref->packCols(src.data(), 77, n, kc, want.data());
      g.packCols(src.data(), 77, n, kc, got.data());
      EXPECT_EQ(want, got) << g.name << " packCols nr " << n << " kc " << kc;
      for (bool bf16 : {false, true}) {
        ref->packRowsHalf(half.data(), 300, bf16, n, kc, want.data());
        g.packRowsHalf(half.data(), 300, bf16, n, kc, got.data());
        EXPECT_EQ(want, got) << g.name << " packRowsHalf bf16 " << bf16 << " nr " << n << " kc " << kc;
      }
    }
    // The integer tile: int16 pairs, per-group steps, sums, scales and biases.
    if (g.tileQ16 && kc % 64 == 0) {
      const auto tq = kernels::gemmReferenceTileQ16(g.QMR, NR);
      ASSERT_NE(tq, nullptr) << g.name;
      const int64_t groups = kc / 64;
      std::vector<int16_t> qa(static_cast<size_t>(kc * g.QMR)), qb(static_cast<size_t>(kc * NR));
      for (size_t i = 0; i < qa.size(); ++i) qa[i] = static_cast<int16_t>(static_cast<int>(i * 2654435761u % 65535) - 32767);
      for (size_t i = 0; i < qb.size(); ++i) qb[i] = static_cast<int16_t>(i * 40503u % 256);
      const auto st = randomFloats(groups * g.QMR, 6, 0.f, 1e-4f), sm = randomFloats(groups * g.QMR, 7);
      const auto sc = randomFloats(groups * NR, 8, 0.f, 0.01f), bi = randomFloats(groups * NR, 9);
      for (int mr : {1, g.QMR - 1, g.QMR})
        for (int nr : {1, NR / 2 + 1, NR})
          for (bool acc : {false, true}) {
            const int64_t ldc = NR + 3;
            std::vector<float> want = randomFloats(g.QMR * ldc, 5), got = want;
            tq(kc, qa.data(), st.data(), sm.data(), qb.data(), sc.data(), bi.data(), want.data(), ldc, mr, nr, acc);
            g.tileQ16(kc, qa.data(), st.data(), sm.data(), qb.data(), sc.data(), bi.data(), got.data(), ldc, mr, nr, acc);
            for (size_t i = 0; i < want.size(); ++i)
              ASSERT_NEAR(want[i], got[i], 1e-4 * (1 + std::fabs(want[i])))
                  << g.name << " tileQ16 kc " << kc << " mr " << mr << " nr " << nr << " acc " << acc << " at " << i;
          }
    }
    // The byte tile: int8 quads (|q| <= 127), codes up to 31 (the most for
    // which the tile's int16 sums cannot saturate), per-group factors.
    if (g.tileQ8 && kc % 64 == 0) {
      const auto tq = kernels::gemmReferenceTileQ8(g.Q8MR, NR);
      ASSERT_NE(tq, nullptr) << g.name;
      const int64_t groups = kc / 64;
      std::vector<int8_t> qa(static_cast<size_t>(kc * g.Q8MR));
      std::vector<uint8_t> qb(static_cast<size_t>(kc * NR));
      for (size_t i = 0; i < qa.size(); ++i) qa[i] = static_cast<int8_t>(static_cast<int>(i * 2654435761u % 255) - 127);
      for (size_t i = 0; i < qb.size(); ++i) qb[i] = static_cast<uint8_t>(i * 40503u % 32);
      // The extremes, where int16 sums would saturate first: codes 31 against
      // activations of one sign over a whole row.
      for (int64_t k = 0; k < kc; ++k) {
        qb[static_cast<size_t>((k / 4 * NR + 3) * 4 + k % 4)] = 31;
        qa[static_cast<size_t>((k / 4 * g.Q8MR + 0) * 4 + k % 4)] = 127;
        qa[static_cast<size_t>((k / 4 * g.Q8MR + 1) * 4 + k % 4)] = -127;
      }
      const auto st = randomFloats(groups * g.Q8MR, 6, 0.f, 1e-2f), sm = randomFloats(groups * g.Q8MR, 7);
      const auto sc = randomFloats(groups * NR, 8, 0.f, 0.01f), bi = randomFloats(groups * NR, 9);
      for (int mr : {1, g.Q8MR - 1, g.Q8MR})
        for (int nr : {1, 9, NR - 1, NR})
          for (bool acc : {false, true}) {
            const int64_t ldc = NR + 3;
            std::vector<float> want = randomFloats(g.Q8MR * ldc, 5), got = want;
            tq(kc, qa.data(), st.data(), sm.data(), qb.data(), sc.data(), bi.data(), want.data(), ldc, mr, nr, acc);
            g.tileQ8(kc, qa.data(), st.data(), sm.data(), qb.data(), sc.data(), bi.data(), got.data(), ldc, mr, nr, acc);
            for (size_t i = 0; i < want.size(); ++i)
              ASSERT_NEAR(want[i], got[i], 1e-4 * (1 + std::fabs(want[i])))
                  << g.name << " tileQ8 kc " << kc << " mr " << mr << " nr " << nr << " acc " << acc << " at " << i;
          }
    }
    // Tiles: every partial shape, overwrite and accumulate; the rest of C untouched.
    const auto a = randomFloats(kc * MR, 3), b = randomFloats(kc * NR, 4);
    for (int mr : {1, 4, MR - 1, MR})
      for (int nr : {1, 7, 8, 15, 16, 17, NR - 1, NR}) {
        if (nr > NR) continue;
        for (bool acc : {false, true}) {
          const int64_t ldc = NR + 3;
          std::vector<float> want = randomFloats(MR * ldc, 5), got = want;
          ref->tile(kc, a.data(), b.data(), want.data(), ldc, mr, nr, acc);
          g.tile(kc, a.data(), b.data(), got.data(), ldc, mr, nr, acc);
          for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(want[i], got[i], 1e-5 * (1 + std::sqrt(static_cast<double>(kc))))
                << g.name << " kc " << kc << " mr " << mr << " nr " << nr << " acc " << acc << " at " << i;
        }
      }
  }
}

TEST(GemmKernels, EveryTableMatchesThePortableLoopsOnOddSizes) {
  ASSERT_GE(kernels::gemmAvailableCount(), 1);
  EXPECT_STREQ(kernels::gemmAvailable(0).name, "reference");
  for (int t = 0; t < kernels::gemmAvailableCount(); ++t) expectMatchesPortableLoops(kernels::gemmAvailable(t));
}

// The wide tables by name, so a CPU that lacks one reports a skip rather than
// passing with the reference alone.
const GemmKernels* availableTable(const char* name) {
  for (int t = 0; t < kernels::gemmAvailableCount(); ++t)
    if (std::strcmp(kernels::gemmAvailable(t).name, name) == 0) return &kernels::gemmAvailable(t);
  return nullptr;
}

TEST(GemmKernels, Avx2TableIsAvailableAndChosenWhereTheCpuHasIt) {
  if (!runtime::cpuFeatures().avx2 || !kernels::gemmAvx2()) {
    GTEST_SKIP() << "this CPU or build has no AVX2/FMA";
  }
  ASSERT_NE(availableTable("avx2"), nullptr);
  if (!runtime::cpuFeatures().avx512 && !std::getenv("BRINTLE_KERNELS")) {
    EXPECT_STREQ(kernels::gemmActive().name, "avx2");
  }
}

TEST(GemmKernels, Avx512TableIsAvailableAndChosenWhereTheCpuHasIt) {
  if (!runtime::cpuFeatures().avx512 || !kernels::gemmAvx512()) {
    GTEST_SKIP() << "this CPU or build has no AVX-512 (F/DQ/BW/VL with OS support): the AVX-512 tile is not tested";
  }
  const GemmKernels* g = availableTable("avx512");
  ASSERT_NE(g, nullptr);
  EXPECT_GT(g->NR, 16);
  if (!std::getenv("BRINTLE_KERNELS")) {
    EXPECT_STREQ(kernels::gemmActive().name, "avx512");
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
  } shapes[] = {{1, 1, 1}, {7, 17, 300}, {13, 33, 513}, {61, 70, 64}, {5, 200, 1}, {2, 5, 3}, {17, 97, 257}, {9, 49, 130}};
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

// A deep product whose packed A exceeds one row block (8 MiB): the blocks'
// results, beta and epilogue rows land where they belong.
TEST(PackedGemm, RowBlocksOfADeepProductMatchPlainLoops) {
  const int64_t M = 300, N = 37, K = 8200;
  const auto a = randomFloats(M * K, 31), bt = randomFloats(N * K, 32), c0 = randomFloats(M * N, 33);
  const auto want = naive(a, bt, c0, 0.5f, M, N, K);
  for (int t = 0; t < kernels::gemmAvailableCount(); ++t) {
    const GemmKernels& g = kernels::gemmAvailable(t);
    std::vector<float> c = c0;
    std::vector<int> covered(c.size(), 0);
    GemmEpilogue epi = [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
      for (int64_t i = m0; i < m1; ++i)
        for (int64_t j = n0; j < n1; ++j) ++covered[i * N + j];
    };
    packedGemm(M, N, K, a.data(), K, DensePanels(bt.data(), K, true, K), c.data(), N, 0.5f, &epi, &g);
    EXPECT_LT(testing::maxAbs(c, want), 1e-4 * std::sqrt(static_cast<double>(K))) << g.name;
    EXPECT_EQ(covered, std::vector<int>(c.size(), 1)) << g.name;
  }
}

TEST(PackedGemm, HalfPanelsMatchTheWidenedMatrix) {
  const int64_t M = 19, N = 71, K = 523;  // widened in depth blocks of 256: two and a tail
  const auto a = randomFloats(M * K, 21);
  for (DType t : {DType::Float16, DType::BFloat16}) {
    const Tensor w = testing::randomTensor({N, K}, 22).astype(t);
    const auto bt = w.astype(DType::Float32).toFloats();
    for (int i = 0; i < kernels::gemmAvailableCount(); ++i) {
      const GemmKernels& g = kernels::gemmAvailable(i);
      std::vector<float> c(static_cast<size_t>(M * N), 99.f);
      packedGemm(M, N, K, a.data(), K, Half16Panels(static_cast<const uint16_t*>(w.raw()), K, t == DType::BFloat16, K),
                 c.data(), N, 0.f, nullptr, &g);
      EXPECT_LT(testing::maxAbs(c, naive(a, bt, c, 0.f, M, N, K)), 1e-4 * std::sqrt(static_cast<double>(K)))
          << g.name << " " << (t == DType::BFloat16 ? "bfloat16" : "float16");
    }
  }
}

kernels::QuantView viewOf(const QuantizedMatrix& q) {
  kernels::QuantView v;
  v.w = q.weight.data<uint32_t>();
  v.scales = q.scales.raw();
  v.biases = q.biases.raw();
  v.scaleType = kernels::ScaleType::BF16;
  v.bits = q.bits;
  v.groupSize = q.groupSize;
  v.K = q.cols();
  v.wordStride = q.weight.strides()[0];
  v.scaleStride = q.scales.strides()[0];
  return v;
}

// What the byte tile computes: each activation row rounded to int8 per group
// of 64 (step = max|x| / 127, half away from zero), the weights' codes exact,
// and the bias term from the unrounded sums: the product of the rounded rows
// with the dequantized matrix plus bias * (sum x - sum rounded x) per group.
std::vector<double> roundedRowsProduct(const std::vector<float>& a, const std::vector<float>& bt,
                                       const std::vector<float>& biases, int64_t M, int64_t N, int64_t K) {
  const int64_t groups = K / 64;
  std::vector<float> r(a.size());
  std::vector<double> rest(static_cast<size_t>(M * groups));
  for (int64_t m = 0; m < M; ++m)
    for (int64_t gi = 0; gi < groups; ++gi) {
      const float* x = a.data() + m * K + gi * 64;
      float amax = 0.f;
      for (int k = 0; k < 64; ++k) amax = std::max(amax, std::fabs(x[k]));
      const float inv = amax > 0.f ? 127.f / amax : 0.f, step = amax / 127.f;
      double d = 0;
      for (int k = 0; k < 64; ++k) {
        const float q = std::round(x[k] * inv);
        r[static_cast<size_t>(m * K + gi * 64 + k)] = q * step;
        d += static_cast<double>(x[k]) - static_cast<double>(q) * step;
      }
      rest[static_cast<size_t>(m * groups + gi)] = d;
    }
  std::vector<double> y = testing::naiveLinear(r, bt, M, N, K);
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n = 0; n < N; ++n)
      for (int64_t gi = 0; gi < groups; ++gi)
        y[static_cast<size_t>(m * N + n)] +=
            static_cast<double>(biases[static_cast<size_t>(n * groups + gi)]) * rest[static_cast<size_t>(m * groups + gi)];
  return y;
}

// One matrix, and three stacked matrices whose boundaries fall inside panels
// of every tile width; groups of 64 (the integer tile where a table has one)
// and of 32 (always the float tile).
TEST(PackedGemm, QuantizedPanelsMatchTheDequantizedMatrix) {
  for (auto [bits, group] : {std::pair{4, 64}, {5, 64}, {8, 64}, {4, 32}}) {
    const int64_t M = 23, K = 320;  // dequantized in depth blocks of 256: one and a tail
    const int64_t rows[] = {37, 13, 20};
    std::vector<QuantizedMatrix> qs;
    std::vector<float> bt, biases;
    for (int64_t n : rows) {
      QuantizedMatrix q = quantize(testing::randomTensor({n, K}, 9 + static_cast<uint32_t>(n)), bits, group);
      q.scales = q.scales.astype(DType::BFloat16);
      q.biases = q.biases.astype(DType::BFloat16);
      const auto d = dequantize(q).toFloats();
      bt.insert(bt.end(), d.begin(), d.end());
      const auto bs = q.biases.toFloats();
      biases.insert(biases.end(), bs.begin(), bs.end());
      qs.push_back(std::move(q));
    }
    const auto a = randomFloats(M * K, 8);
    for (int t = 0; t < kernels::gemmAvailableCount(); ++t) {
      const GemmKernels& g = kernels::gemmAvailable(t);
      for (int integer : {kFloatTile, kInt16Tile, kByteTile}) {
        // Which product runs: the tile asked for where the table has it and
        // the codes fit (the byte tile: at most 5 bits), else the float tile.
        const bool int16 = integer == kInt16Tile && g.tileQ16 && group == 64;
        const bool int8 = integer == kByteTile && g.tileQ8 && group == 64 && bits <= 5;
        const int64_t N1 = rows[0];
        std::vector<float> c(static_cast<size_t>(M * N1), 99.f);
        packedGemm(M, N1, K, a.data(), K, QuantPanels(viewOf(qs[0]), N1), c.data(), N1, 0.f, nullptr, &g, integer);
        const std::vector<float> bt1(bt.begin(), bt.begin() + N1 * K);
        // The int16 tile rounds the activations to int16 per group of 64
        // (~1.5e-5 of the group's largest value each); the byte tile is
        // compared with its rounding done here.
        const double tol = int16 ? 2e-3 : 1e-4;
        const auto want1 = int8 ? roundedRowsProduct(a, bt1, biases, M, N1, K) : naive(a, bt1, c, 0.f, M, N1, K);
        EXPECT_LT(testing::maxAbs(c, want1), tol)
            << g.name << " " << bits << " bits, groups of " << group << ", integer " << integer;
        if (int8) {
          // And against the float product: the rounding moves the result.
          EXPECT_GT(testing::maxAbs(c, naive(a, bt1, c, 0.f, M, N1, K)), 1e-3) << g.name << " " << bits << " bits";
        }

        const int64_t N = rows[0] + rows[1] + rows[2];
        std::vector<float> cs(static_cast<size_t>(M * N), 99.f);
        const QuantPanels stacked({viewOf(qs[0]), viewOf(qs[1]), viewOf(qs[2])}, {0, rows[0], rows[0] + rows[1], N});
        packedGemm(M, N, K, a.data(), K, stacked, cs.data(), N, 0.f, nullptr, &g, integer);
        const auto want = int8 ? roundedRowsProduct(a, bt, biases, M, N, K) : naive(a, bt, cs, 0.f, M, N, K);
        EXPECT_LT(testing::maxAbs(cs, want), tol)
            << g.name << " " << bits << " bits, groups of " << group << ", integer " << integer << ", stacked";
      }
    }
  }
}

// Without settings a quantized product runs on the tile its table names:
// the int16 tile where q16ByDefault holds (AVX2), else the float tile. The
// results are those of the tile asked for by name, bit for bit.
TEST(PackedGemm, QuantizedProductsRunOnTheTablesDefaultTile) {
  if (std::getenv("BRINTLE_GEMM_INT16") || std::getenv("BRINTLE_GEMM_INT8")) {
    GTEST_SKIP() << "a BRINTLE_GEMM_* setting overrides the default";
  }
  const int64_t M = 29, N = 40, K = 256;
  QuantizedMatrix q = quantize(testing::randomTensor({N, K}, 21), 4, 64);
  q.scales = q.scales.astype(DType::BFloat16);
  q.biases = q.biases.astype(DType::BFloat16);
  const auto a = randomFloats(M * K, 22);
  for (int t = 0; t < kernels::gemmAvailableCount(); ++t) {
    const GemmKernels& g = kernels::gemmAvailable(t);
    std::vector<float> byDefault(static_cast<size_t>(M * N)), onFloat = byDefault, onInt16 = byDefault;
    const QuantPanels panels(viewOf(q), N);
    packedGemm(M, N, K, a.data(), K, panels, byDefault.data(), N, 0.f, nullptr, &g, -1);
    packedGemm(M, N, K, a.data(), K, panels, onFloat.data(), N, 0.f, nullptr, &g, kFloatTile);
    packedGemm(M, N, K, a.data(), K, panels, onInt16.data(), N, 0.f, nullptr, &g, kInt16Tile);
    const bool int16 = g.q16ByDefault && g.tileQ16;
    EXPECT_EQ(byDefault, int16 ? onInt16 : onFloat) << g.name << " default int16 " << int16;
    if (g.tileQ16) {
      EXPECT_NE(onFloat, onInt16) << g.name << ": the int16 tile rounds the activations";
    }
  }
}

}  // namespace
}  // namespace brintle::compute
