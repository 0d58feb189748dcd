/*
 * Checks the compute kernels, the tensor operations built on them and the thread pool against
 * answers obtained another way. Kernel tests walk the available tables and compare each with the
 * reference table or the library log. Operation tests recompute the result in plain loops, mostly
 * in double, or compare with short written-out lists. Inputs come from fixed seeds, so a failure
 * repeats from run to run. Tolerances follow the arithmetic: zero where a result is a single
 * rounding or a copy, wider where sums may be taken in another order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "compute/gemm.h"
#include "compute/parallel.h"
#include "compute/kernels/dispatch.h"
#include "compute/ops.h"
#include "test_util.h"

namespace brintle::compute {
namespace {

using testing::maxAbs;
using testing::naiveLinear;
using testing::randomFloats;
using testing::randomTensor;

// Element-wise and row kernels of every table against the reference on
// lengths that are not multiples of any vector width.
TEST(Kernels, RowAndElementwiseTablesMatchReference) {
  const auto& ref = kernels::reference();
  for (int t = 0; t < kernels::availableCount(); ++t) {
    const auto& k = kernels::available(t);
    for (int64_t n : {1, 7, 8, 15, 17, 33, 1000, 1027}) {
      auto a = randomFloats(n, 1 + static_cast<uint32_t>(n), -6.f, 6.f);
      auto b = randomFloats(n, 2 + static_cast<uint32_t>(n), -6.f, 6.f);
      auto w = randomFloats(n, 3 + static_cast<uint32_t>(n), 0.5f, 1.5f);
      std::vector<float> yr(n), yk(n);
      // Reads yr and yk by reference, so both must be filled before each call. The bound is tol *
      // (1 + |reference|), which is absolute near zero and relative for large values, and a tol of
      // 0 demands equality. A failed ASSERT leaves only this lambda, so the next kernel is still
      // tested.
      auto same = [&](const char* what, double tol) {
        for (int64_t i = 0; i < n; ++i)
          ASSERT_NEAR(yk[i], yr[i], tol * (1.0 + std::fabs(yr[i]))) << k.name << " " << what << " n=" << n << " i=" << i;
      };
      // Tables may add the products in a different order, so the allowed error grows with the
      // length: 1e-4 at n = 1 and 0.1 at n = 1000.
      EXPECT_NEAR(k.dot(a.data(), b.data(), n), ref.dot(a.data(), b.data(), n), 1e-4 * n) << k.name;
      // A maximum is one of the inputs and involves no rounding, so equality is required.
      EXPECT_EQ(k.maxval(a.data(), n), ref.maxval(a.data(), n)) << k.name;
      ref.gelu(a.data(), yr.data(), n);
      k.gelu(a.data(), yk.data(), n);
      same("gelu", 2e-6);
      ref.silu(a.data(), yr.data(), n);
      k.silu(a.data(), yk.data(), n);
      same("silu", 2e-6);
      ref.swiglu(a.data(), b.data(), yr.data(), n);
      k.swiglu(a.data(), b.data(), yk.data(), n);
      same("swiglu", 2e-6);
      ref.add(a.data(), b.data(), yr.data(), n);
      k.add(a.data(), b.data(), yk.data(), n);
      same("add", 0);
      ref.mul(a.data(), b.data(), yr.data(), n);
      k.mul(a.data(), b.data(), yk.data(), n);
      same("mul", 0);
      ref.rmsNormRow(a.data(), w.data(), 1e-6f, yr.data(), n);
      k.rmsNormRow(a.data(), w.data(), 1e-6f, yk.data(), n);
      same("rmsNorm", 1e-5);
      ref.layerNormRow(a.data(), w.data(), b.data(), 1e-5f, yr.data(), n);
      k.layerNormRow(a.data(), w.data(), b.data(), 1e-5f, yk.data(), n);
      same("layerNorm", 1e-4);
      // expShiftSum overwrites its input, so both buffers are refilled from a. Both calls get the
      // same shift m, which leaves the exponential and the sum as the only sources of difference.
      yr = a;
      yk = a;
      float m = ref.maxval(a.data(), n);
      float sr = ref.expShiftSum(yr.data(), n, m);
      float sk = k.expShiftSum(yk.data(), n, m);
      EXPECT_NEAR(sk, sr, 1e-5 * sr) << k.name;
      same("exp", 2e-6);
      // axpy adds into its destination, so both tables must start from the same copy of b.
      yr = b;
      yk = b;
      ref.axpy(0.37f, a.data(), yr.data(), n);
      k.axpy(0.37f, a.data(), yk.data(), n);
      same("axpy", 1e-6);
      // half conversions are exact
      std::vector<uint16_t> hr(n), hk(n);
      ref.f32ToF16(a.data(), hr.data(), n);
      k.f32ToF16(a.data(), hk.data(), n);
      ASSERT_EQ(hr, hk) << k.name;
      // Both tables read the reference's half values, so an error in one table's f32ToF16 cannot
      // spread into this check.
      ref.f16ToF32(hr.data(), yr.data(), n);
      k.f16ToF32(hr.data(), yk.data(), n);
      same("f16", 0);
      // The half bit patterns are reused as bfloat16 input. Values up to 6 in magnitude have
      // patterns up to 0x4600 besides the sign, well below 0x7f80 where bfloat16 infinity begins,
      // so no NaN appears to upset the exact comparison.
      ref.bf16ToF32(hr.data(), yr.data(), n);
      k.bf16ToF32(hr.data(), yk.data(), n);
      same("bf16", 0);
      ref.bf16ToF16(hr.data(), hr.data(), n);
    }
  }
}

// The log step of the log-mel features, every table against the library log
// on lengths that are not multiples of the vector width, with 0, the clip
// value and 1 among the inputs.
TEST(Kernels, ClipLog10MaxOfEveryTableMatchesTheLibraryLog) {
  std::mt19937 rng(9);
  // Drawing the exponent evenly gives inputs from 1e-14 to 1e12, so some random values also fall
  // below the 1e-10 clip and must come out as -10.
  std::uniform_real_distribution<float> exponent(-14.0f, 12.0f);
  for (int t = 0; t < kernels::availableCount(); ++t) {
    const auto& k = kernels::available(t);
    for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{9}, int64_t{1003}}) {
      SCOPED_TRACE(std::string(k.name) + " n=" + std::to_string(n));
      std::vector<float> x(static_cast<size_t>(n));
      for (auto& v : x) v = std::pow(10.0f, exponent(rng));
      // The guard keeps the three writes inside the vector; lengths 0 and 1 have no room for them,
      // and length 1 stays purely random.
      if (n > 3) {
        x[0] = 0.0f;
        x[1] = 1e-10f;
        x[2] = 1.0f;
      }
      float wantMax = -INFINITY;
      std::vector<float> want(x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        // The clip comes before the logarithm, so an input of 0 gives -10 and not minus infinity.
        // The work is done in double and rounded to float once at the end.
        want[i] = static_cast<float>(std::log10(std::max(static_cast<double>(x[i]), 1e-10)));
        wantMax = std::max(wantMax, want[i]);
      }
      std::vector<float> got = x;
      const float gotMax = k.clipLog10Max(got.data(), n);
      // The maximum of no values is minus infinity. It is compared exactly because the difference
      // of two infinities is NaN, which no tolerance can judge.
      if (n == 0) {
        EXPECT_EQ(gotMax, -INFINITY);
      } else {
        EXPECT_NEAR(gotMax, wantMax, 2e-6f);
      }
      for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-6f) << x[i];
    }
  }
}

// The activation rounding of the integer GEMM tiles: every table gives the
// reference's codes exactly, rounds halves away from zero, and reports the
// largest magnitude and the sum of the group.
TEST(Kernels, RoundGroup64OfEveryTableMatchesReference) {
  const auto& ref = kernels::reference();
  struct Case {
    // The label is more than trace text: the check of exact rounded codes below runs only for the
    // case named "ties", so the two strings must stay the same.
    const char* what;
    std::vector<float> x;
  };
  std::vector<Case> cases{{"random", randomFloats(64, 17, -6.f, 6.f)}, {"zeros", std::vector<float>(64, 0.f)}};
  // With max|x| equal to the level count the step is 1: halves are exact.
  std::vector<float> ties(64, 0.f);
  const float tieValues[] = {127.f, 2.5f, -2.5f, -0.f, 0.5f, -0.5f, 1.49f, -126.5f};
  std::copy(std::begin(tieValues), std::end(tieValues), ties.begin());
  cases.push_back({"ties", ties});
  for (int t = 0; t < kernels::availableCount(); ++t) {
    const auto& k = kernels::available(t);
    for (int bytes : {1, 2}) {
      const float levels = bytes == 1 ? 127.f : 32767.f;
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + c.what + " bytes=" + std::to_string(bytes));
        int16_t want[64], got[64];
        int8_t want8[64], got8[64];
        // The maxima start at -1, which no magnitude can equal, so a kernel that fails to store
        // its maximum is caught even on the all-zero group.
        float wantMax = -1.f, wantSum = 0.f, gotMax = -1.f, gotSum = 0.f;
        // The code width picks the output buffer: int16_t for 2 bytes, int8_t for 1. The cast to
        // void* gives both branches of the conditional a common type.
        ref.roundGroup64(c.x.data(), levels, bytes, bytes == 2 ? static_cast<void*>(want) : want8, &wantMax, &wantSum);
        k.roundGroup64(c.x.data(), levels, bytes, bytes == 2 ? static_cast<void*>(got) : got8, &gotMax, &gotSum);
        double absSum = 0.0, plainSum = 0.0, plainMax = 0.0;
        for (float v : c.x) {
          absSum += std::fabs(v);
          plainSum += v;
          plainMax = std::max(plainMax, double(std::fabs(v)));
        }
        // Taking float magnitudes through double and back loses nothing, so the maximum must match
        // exactly.
        EXPECT_EQ(gotMax, float(plainMax));
        EXPECT_EQ(wantMax, float(plainMax));
        // Positive and negative values can cancel, leaving a small sum with a rounding error set
        // by the size of its terms. The bound therefore scales with the sum of magnitudes, and the
        // added 1e-6 keeps it above zero for the all-zero group.
        EXPECT_NEAR(gotSum, plainSum, 1e-6 * absSum + 1e-6);
        EXPECT_NEAR(wantSum, plainSum, 1e-6 * absSum + 1e-6);
        for (int i = 0; i < 64; ++i) {
          const int w = bytes == 2 ? want[i] : want8[i], g = bytes == 2 ? got[i] : got8[i];
          ASSERT_EQ(g, w) << "i=" << i;
          // Codes are symmetric: with 127 levels a code of -128 has magnitude 128 and fails,
          // although int8_t can hold it.
          ASSERT_LE(std::abs(g), int(levels));
          // A group of zeros has a maximum of 0 and so no usable step size; its codes must still
          // be 0.
          if (plainMax == 0.0) {
            ASSERT_EQ(g, 0);
          }
        }
        // Only the 1-byte case has a step of 1 here, since the group's maximum is 127. With 32767
        // levels the step is 127 / 32767 and these inputs are no longer halves.
        if (bytes == 1 && std::string(c.what) == "ties") {
          const int rounded[] = {127, 3, -3, 0, 1, -1, 1, -127};
          for (int i = 0; i < 8; ++i) EXPECT_EQ(got8[i], rounded[i]) << "value " << tieValues[i];
        }
      }
    }
  }
}

// Every transpose form, on odd sizes large enough to be split into tiles,
// with leading dimensions wider than the rows.
TEST(Gemm, EveryTransposeFormMatchesPlainLoops) {
  const int64_t M = 67, N = 130, K = 33, pad = 3;
  for (const bool transA : {false, true}) {
    for (const bool transB : {false, true}) {
      SCOPED_TRACE(std::string("transA=") + (transA ? "1" : "0") + " transB=" + (transB ? "1" : "0"));
      // Logical operands x [M, K] and w [N, K] (so C = x w^T), stored as asked.
      const auto x = randomFloats(M * K, 11), w = randomFloats(N * K, 12);
      // A leading dimension is the stored row length plus the padding: 33 + 3 = 36 for a plain a,
      // 67 + 3 = 70 for a transposed one. Code that stepped by the row length instead would read
      // shifted values.
      const int64_t lda = (transA ? M : K) + pad, ldb = (transB ? K : N) + pad;
      std::vector<float> a(static_cast<size_t>((transA ? K : M) * lda)), b(static_cast<size_t>((transB ? N : K) * ldb));
      for (int64_t m = 0; m < M; ++m)
        for (int64_t k = 0; k < K; ++k) a[transA ? k * lda + m : m * lda + k] = x[m * K + k];
      for (int64_t n = 0; n < N; ++n)
        for (int64_t k = 0; k < K; ++k) b[transB ? n * ldb + k : k * ldb + n] = w[n * K + k];
      // C starts at 1 and the call passes 0.5 as the factor for its old contents, so each expected
      // element is the product plus 0.5. Overwriting C or adding to it unscaled would both show
      // up.
      std::vector<float> c(static_cast<size_t>(M * N), 1.0f);
      sgemm(M, N, K, a.data(), lda, transA, b.data(), ldb, transB, c.data(), N, 0.5f);
      auto want = naiveLinear(x, w, M, N, K);
      for (auto& v : want) v += 0.5;
      EXPECT_LT(maxAbs(c, want), 1e-4);
    }
  }
}

TEST(Ops, LinearAndMatmulMatchPlainLoops) {
  for (auto [M, N, K] : {std::tuple<int64_t, int64_t, int64_t>{1, 7, 5}, {3, 129, 67}, {37, 300, 131}, {230, 200, 96}}) {
    Tensor x = randomTensor({M, K}, 1), w = randomTensor({N, K}, 2), b = randomTensor({N}, 3);
    auto want = naiveLinear(x.toFloats(), w.toFloats(), M, N, K);
    auto got = linear(x, w, &b).toFloats();
    auto bv = b.toFloats();
    // The result is row-major with N columns, so element i lies in column i % N and the N bias
    // values repeat on each row.
    for (int64_t i = 0; i < M * N; ++i) ASSERT_NEAR(got[i], want[i] + bv[i % N], 1e-4) << M << "x" << N << "x" << K;
    // matmul against w^T as a transposed view (no copy path) and as a copy
    Tensor wt = w.transpose({1, 0});
    EXPECT_LE(maxAbs(matmul(x, wt).toFloats(), want), 1e-4);
    EXPECT_LE(maxAbs(matmul(x, wt.contiguous()).toFloats(), want), 1e-4);
  }
  // batched: a [2, 3, M, K] x b [K, N] and a [2, M, K] x b [2, K, N]
  Tensor a = randomTensor({2, 3, 5, 9}, 4), b = randomTensor({9, 4}, 5);
  Tensor y = matmul(a, b);
  EXPECT_EQ(y.shape(), (Shape{2, 3, 5, 4}));
  // One b serves the whole batch, so the 2 * 3 * 5 leading entries of a act as 30 rows of a single
  // product. naiveLinear wants its weights as [N, K], hence the transpose of b from [9, 4] to [4,
  // 9].
  auto want = naiveLinear(a.toFloats(), b.transpose({1, 0}).contiguous().toFloats(), 30, 4, 9);
  EXPECT_LE(maxAbs(y.toFloats(), want), 1e-5);
  Tensor a2 = randomTensor({2, 5, 9}, 6), b2 = randomTensor({2, 9, 4}, 7);
  Tensor y2 = matmul(a2, b2);
  for (int i = 0; i < 2; ++i) {
    // Here each batch entry has its own b. A slice keeps the batch axis with length 1, so squeeze
    // removes it before the two-axis transpose.
    auto wi = naiveLinear(a2.slice(0, i, i + 1).toFloats(), b2.slice(0, i, i + 1).squeeze(0).transpose({1, 0}).contiguous().toFloats(), 5, 4, 9);
    EXPECT_LE(maxAbs(y2.slice(0, i, i + 1).toFloats(), wi), 1e-5);
  }
  EXPECT_THROW(linear(randomTensor({2, 4}, 1), randomTensor({3, 5}, 1)), std::invalid_argument);
}

TEST(Ops, NormsAndActivations) {
  const int64_t R = 5, D = 37;
  Tensor x = randomTensor({R, D}, 8, -3.f, 3.f), w = randomTensor({D}, 9), b = randomTensor({D}, 10);
  auto xv = x.toFloats(), wv = w.toFloats(), bv = b.toFloats();
  auto ln = layerNorm(x, w, b, 1e-5f).toFloats();
  auto rn = rmsNorm(x, w, 1e-6f).toFloats();
  for (int64_t r = 0; r < R; ++r) {
    double mean = 0, sq = 0;
    for (int64_t i = 0; i < D; ++i) mean += xv[r * D + i];
    mean /= D;
    double var = 0;
    for (int64_t i = 0; i < D; ++i) {
      var += (xv[r * D + i] - mean) * (xv[r * D + i] - mean);
      sq += static_cast<double>(xv[r * D + i]) * xv[r * D + i];
    }
    // The variance divides by D, not D - 1.
    var /= D;
    for (int64_t i = 0; i < D; ++i) {
      // Epsilon is added under the square root in both norms. Layer norm subtracts the mean and
      // adds a bias; RMS norm does neither.
      EXPECT_NEAR(ln[r * D + i], (xv[r * D + i] - mean) / std::sqrt(var + 1e-5) * wv[i] + bv[i], 1e-4);
      EXPECT_NEAR(rn[r * D + i], xv[r * D + i] / std::sqrt(sq / D + 1e-6) * wv[i], 1e-4);
    }
  }
  Tensor up = randomTensor({R, D}, 11);
  auto upv = up.toFloats();
  auto g = gelu(x).toFloats(), s = silu(x).toFloats(), sw = swiglu(x, up).toFloats();
  for (int64_t i = 0; i < R * D; ++i) {
    double v = xv[i];
    // This is the exact erf form of GELU. The tanh approximation would fail: at 1 it gives about
    // 0.84119 where the exact value is 0.84134, far outside 1e-5.
    EXPECT_NEAR(g[i], 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))), 1e-5);
    EXPECT_NEAR(s[i], v / (1 + std::exp(-v)), 1e-5);
    // The operands are not interchangeable: the first goes through SiLU and the second multiplies
    // the result.
    EXPECT_NEAR(sw[i], v / (1 + std::exp(-v)) * upv[i], 1e-5);
  }
  // b holds a single row of D values; swiglu requires matching shapes and does not broadcast.
  EXPECT_THROW(swiglu(x, b), std::invalid_argument);
  // halves of one [R, 2D] projection, passed as column slices (no copies)
  Tensor both = concatenate({x, up}, 1);
  auto sv = swiglu(both.slice(1, 0, D), both.slice(1, D, 2 * D)).toFloats();
  // The slices have rows of D values spaced 2 * D apart, and the result must equal the separate
  // tensors' result bit for bit.
  EXPECT_EQ(sv, sw);
  Tensor both3 = both.reshape({1, R, 2 * D});
  EXPECT_EQ(swiglu(both3.slice(2, 0, D), both3.slice(2, D, 2 * D)).toFloats(), sw);
  Tensor sm = softmax(x);
  auto smv = sm.toFloats();
  for (int64_t r = 0; r < R; ++r) {
    // Subtracting the row maximum makes the largest exponential 1, so nothing overflows and the
    // divisor is at least 1.
    double mx = -1e30, tot = 0;
    for (int64_t i = 0; i < D; ++i) mx = std::max<double>(mx, xv[r * D + i]);
    for (int64_t i = 0; i < D; ++i) tot += std::exp(xv[r * D + i] - mx);
    for (int64_t i = 0; i < D; ++i) EXPECT_NEAR(smv[r * D + i], std::exp(xv[r * D + i] - mx) / tot, 1e-6);
  }
  // float16 inputs are computed in float32
  EXPECT_LE(maxAbsDiff(rmsNorm(x.astype(DType::Float16), w.astype(DType::Float16), 1e-6f), rmsNorm(x, w, 1e-6f)), 3e-2);
}

TEST(Ops, RopePairsDimensionIWithIPlusHalf) {
  const int64_t B = 1, H = 3, L = 5, D = 10;
  const float base = 1000000.f;
  Tensor x = randomTensor({B, L, H, D}, 12).transpose({0, 2, 1, 3});  // strided view, as the network passes it
  // the second offset lies past the first table built, forcing a rebuild
  for (int64_t offset : {int64_t{7}, int64_t{5000}}) {
    Tensor y = rope(x, offset, base);
    auto xv = x.contiguous().toFloats(), yv = y.toFloats();
    for (int64_t h = 0; h < H; ++h)
      for (int64_t l = 0; l < L; ++l)
        for (int64_t i = 0; i < D / 2; ++i) {
          // float32 angle, as the network computes it
          float inv = static_cast<float>(std::pow(static_cast<double>(base), -2.0 * i / D));
          // The product is rounded to float before it is widened. At position 5003 with i = 1 the
          // angle is about 316, where neighbouring floats are 3e-5 apart, so an angle worked out
          // in double could miss the 2e-5 tolerance.
          double theta = static_cast<float>(offset + l) * inv;
          // Start of the row for head h and position l in the contiguous [B, H, L, D] layout; the
          // batch index drops out because B is 1.
          int64_t r = (h * L + l) * D;
          double a = xv[r + i], b = xv[r + i + D / 2];
          EXPECT_NEAR(yv[r + i], a * std::cos(theta) - b * std::sin(theta), 2e-5);
          EXPECT_NEAR(yv[r + i + D / 2], b * std::cos(theta) + a * std::sin(theta), 2e-5);
        }
  }
}

TEST(Ops, BroadcastingAddMul) {
  Tensor a = randomTensor({2, 3, 4}, 1);
  auto av = a.toFloats();
  struct Case {
    Shape bShape;
  };
  for (Shape bs : {Shape{4}, Shape{3, 4}, Shape{1, 3, 1}, Shape{2, 1, 4}, Shape{2, 3, 4}, Shape{1}}) {
    Tensor b = randomTensor(bs, 2);
    auto bv = b.toFloats();
    auto s = add(a, b).toFloats(), p = mul(a, b).toFloats();
    for (int64_t i = 0; i < 2; ++i)
      for (int64_t j = 0; j < 3; ++j)
        for (int64_t k = 0; k < 4; ++k) {
          // index of b under right-aligned broadcasting
          Shape full = {2, 3, 4};
          // Walks b's axes from the last to the first, and an axis of length 1 adds no offset. For
          // shape [2, 1, 4] at (1, 2, 3): the last axis gives 3, the middle one 0, and the first 1
          // * 4, so the offset is 7.
          int64_t idx[3] = {i, j, k}, off = 0, stride = 1;
          for (int d = static_cast<int>(bs.size()) - 1; d >= 0; --d) {
            int fd = d + 3 - static_cast<int>(bs.size());
            off += (bs[d] == 1 ? 0 : idx[fd]) * stride;
            stride *= bs[d];
          }
          int64_t ai = (i * 3 + j) * 4 + k;
          // Each result is one float operation on the same two inputs, so equality is expected.
          ASSERT_EQ(s[ai], av[ai] + bv[off]) << shapeString(bs);
          ASSERT_EQ(p[ai], av[ai] * bv[off]) << shapeString(bs);
        }
  }
  // a broadcast against a larger b
  EXPECT_EQ(add(Tensor::fromFloats({1, 2}, {2}), Tensor::fromFloats({10, 20, 30, 40}, {2, 2})).toFloats(), (std::vector<float>{11, 22, 31, 42}));
  EXPECT_THROW(add(a, randomTensor({3}, 1)), std::invalid_argument);
}

TEST(Ops, ShapeOperations) {
  Tensor a = Tensor::fromFloats({1, 2, 3, 4, 5, 6}, {2, 3});
  Tensor b = Tensor::fromFloats({7, 8}, {2, 1});
  EXPECT_EQ(concatenate({a, b}, 1).toFloats(), (std::vector<float>{1, 2, 3, 7, 4, 5, 6, 8}));
  EXPECT_EQ(concatenate({a, a.slice(0, 1, 2)}, 0).toFloats(), (std::vector<float>{1, 2, 3, 4, 5, 6, 4, 5, 6}));
  EXPECT_EQ(concatenate({a.transpose({1, 0}), b.transpose({1, 0})}, 0).shape(), (Shape{4, 2}));
  EXPECT_EQ(concatenate({a.transpose({1, 0}), b.transpose({1, 0})}, 0).toFloats(), (std::vector<float>{1, 4, 2, 5, 3, 6, 7, 8}));
  // Axes other than the joined one must agree, and here the column counts are 3 and 1.
  EXPECT_THROW(concatenate({a, b}, 0), std::invalid_argument);
  // Stacking adds a new axis at position 1, so two [2, 3] tensors become [2, 2, 3] and each row
  // appears twice in succession.
  Tensor st = stack({a, a}, 1);
  EXPECT_EQ(st.shape(), (Shape{2, 2, 3}));
  EXPECT_EQ(st.toFloats(), (std::vector<float>{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
  // Each pair gives the padding before and after one axis: one zero row on top and two zero
  // columns on the right turn [2, 3] into [3, 5].
  Tensor p = pad(a, {{1, 0}, {0, 2}});
  EXPECT_EQ(p.shape(), (Shape{3, 5}));
  EXPECT_EQ(p.toFloats(), (std::vector<float>{0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 0, 0}));
  Tensor pi = pad(Tensor::fromInts({1, 2}, {1, 2}), {{0, 0}, {1, 1}});
  EXPECT_EQ(pi.dtype(), DType::Int32);
  EXPECT_EQ(pi.toInts(), (std::vector<int32_t>{0, 1, 2, 0}));
  // The second row is all negative, so a search whose running maximum started at 0 would not find
  // index 2.
  Tensor m = Tensor::fromFloats({1, 5, 5, 2, -1, -3, -0.5f, -7}, {2, 4});
  EXPECT_EQ(argmax(m).toInts(), (std::vector<int32_t>{1, 2}));  // ties: first index
  // a vocabulary-sized row takes the split path
  std::vector<float> big(151936, 0.f);
  // Two equal maxima lie far apart, one of them in the last position. However the row is divided,
  // combining the parts must keep the lower index.
  big[123457] = 3.f;
  big[151935] = 3.f;
  EXPECT_EQ(argmax(Tensor::fromFloats(big, {1, 151936})).toInts(), (std::vector<int32_t>{123457}));
  EXPECT_EQ(scale(a, 2.f).toFloats(), (std::vector<float>{2, 4, 6, 8, 10, 12}));
}

TEST(Ops, Conv3x3Stride2MatchesDirectConvolution) {
  for (auto [B, H, W, Cin, Cout] : {std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t>{2, 9, 7, 1, 5}, {1, 8, 5, 3, 4}, {2, 5, 6, 17, 9}}) {
    Tensor x = randomTensor({B, H, W, Cin}, 31), w = randomTensor({Cout, 3, 3, Cin}, 32), bias = randomTensor({Cout}, 33);
    Tensor y = conv2d3x3s2(x, w, &bias);
    // Halving rounds up: height 9 gives 5 output rows and height 8 gives 4.
    const int64_t Ho = (H + 1) / 2, Wo = (W + 1) / 2;
    ASSERT_EQ(y.shape(), (Shape{B, Ho, Wo, Cout}));
    auto xv = x.toFloats(), wv = w.toFloats(), bv = bias.toFloats(), yv = y.toFloats();
    for (int64_t b = 0; b < B; ++b)
      for (int64_t i = 0; i < Ho; ++i)
        for (int64_t j = 0; j < Wo; ++j)
          for (int64_t o = 0; o < Cout; ++o) {
            double acc = bv[o];
            for (int r = 0; r < 3; ++r)
              for (int s = 0; s < 3; ++s) {
                // The window is centred on input row 2 * i and column 2 * j, which amounts to a
                // padding of 1. For i = 0 it covers rows -1, 0 and 1.
                int64_t hi = 2 * i - 1 + r, wj = 2 * j - 1 + s;
                // Skipping outside positions is the same as padding with zeros. With H = 9 the
                // last output row, i = 4, covers rows 7, 8 and 9, and row 9 is skipped.
                if (hi < 0 || hi >= H || wj < 0 || wj >= W) continue;
                for (int64_t c = 0; c < Cin; ++c) acc += xv[((b * H + hi) * W + wj) * Cin + c] * wv[((o * 3 + r) * 3 + s) * Cin + c];
              }
            ASSERT_NEAR(yv[((b * Ho + i) * Wo + j) * Cout + o], acc, 1e-4);
          }
  }
}

TEST(Ops, FusedLinearAndConvolutionMatchTheSeparateSteps) {
  // Odd shapes so tiles end mid-vector; 1 row and enough rows for a split.
  for (auto [M, N, K] : {std::tuple<int64_t, int64_t, int64_t>{1, 7, 5}, {37, 300, 131}, {181, 203, 97}}) {
    Tensor x = randomTensor({M, K}, 41), w = randomTensor({N, K}, 42), b = randomTensor({N}, 43);
    Tensor r = randomTensor({M, N}, 44);
    auto lin = naiveLinear(x.toFloats(), w.toFloats(), M, N, K);
    auto bv = b.toFloats(), rv = r.toFloats();
    auto g = linearGelu(x, w, &b).toFloats();
    auto res = linearResidual(x, w, &b, r).toFloats();
    // The bias is optional: a null pointer must leave just the product plus the residual.
    auto resNoBias = linearResidual(x, w, nullptr, r).toFloats();
    for (int64_t i = 0; i < M * N; ++i) {
      // The bias belongs inside the activation, so it is added to z before GELU is applied.
      const double z = lin[i] + bv[i % N];
      ASSERT_NEAR(g[i], 0.5 * z * (1.0 + std::erf(z / std::sqrt(2.0))), 1e-4) << M << "x" << N << "x" << K;
      ASSERT_NEAR(res[i], z + rv[i], 1e-4) << M << "x" << N << "x" << K;
      ASSERT_NEAR(resNoBias[i], lin[i] + rv[i], 1e-4) << M << "x" << N << "x" << K;
    }
  }
  // The product is [2, 3], so a residual of [2, 4] has to be rejected.
  EXPECT_THROW(linearResidual(randomTensor({2, 4}, 1), randomTensor({3, 4}, 1), nullptr, randomTensor({2, 4}, 1)),
               std::invalid_argument);
  for (auto [B, H, W, Cin, Cout] : {std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t>{2, 9, 7, 1, 5}, {2, 5, 6, 17, 9}}) {
    Tensor x = randomTensor({B, H, W, Cin}, 51), w = randomTensor({Cout, 3, 3, Cin}, 52), bias = randomTensor({Cout}, 53);
    // The expected values start from the separate convolution, so this test covers only the fused
    // activation; the direct-convolution test above covers the convolution itself.
    auto want = conv2d3x3s2(x, w, &bias).toFloats();
    auto got = conv2d3x3s2Gelu(x, w, &bias).toFloats();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const double z = want[i];
      ASSERT_NEAR(got[i], 0.5 * z * (1.0 + std::erf(z / std::sqrt(2.0))), 1e-5);
    }
  }
}

// The pool under concurrent callers, nesting and many tiny jobs.
TEST(ThreadPool, ConcurrentAndNestedParallelRegions) {
  // Atomic because nested regions running on several threads add to it at the same time.
  std::atomic<int64_t> total{0};
  auto job = [&] {
    for (int rep = 0; rep < 300; ++rep) {
      // Plain ints suffice because each index should be handed to exactly one range, so no two
      // threads write the same element. The counts are read after parallelFor, which must not
      // return before all ranges are done.
      std::vector<int> hits(1000, 0);
      parallelFor(1000, 7, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          ++hits[i];
          // a nested region runs inline on this thread
          parallelFor(3, 1, [&](int64_t nb, int64_t ne) { total += ne - nb; });
        }
      });
      for (int h : hits) ASSERT_EQ(h, 1);
    }
  };
  std::thread t1(job), t2(job);
  // The main thread runs the job as well, so three callers compete for the pool.
  job();
  t1.join();
  t2.join();
  // Three callers, 300 repetitions, 1000 indices and 3 nested steps make 2,700,000. Each nested
  // region adds 3 in total however it is split.
  EXPECT_EQ(total.load(), int64_t{3} * 300 * 1000 * 3);
}

}  // namespace
}  // namespace brintle::compute
