/*
 * Checks group-wise weight quantization from the packed bits up to whole matrix products. Random
 * or hand-made weights go through quantize, and the results are compared with values unpacked by
 * hand, with dequantize, or with a plain loop over the dequantized weights. The kernel tables are
 * driven directly through a QuantView, while the later tests use the tensor-level calls built
 * around QuantizedMatrix. Groups are 64 columns wide throughout, so a row of K columns has K / 64
 * scales and biases. Seeds are fixed, so a failure repeats with the same data.
 */
#include <gtest/gtest.h>

#include "compute/kernels/dispatch.h"
#include "compute/ops.h"
#include "test_util.h"

namespace brintle::compute {
namespace {

using testing::maxAbs;
using testing::naiveLinear;
using testing::randomFloats;
using testing::randomTensor;

TEST(Quantized, PackingIsALittleEndianBitStream) {
  // Row of 64 values (one group) with value j = j mod 2^bits.
  for (int bits : {4, 5, 8}) {
    std::vector<float> w(64);
    for (int j = 0; j < 64; ++j) w[j] = static_cast<float>(j % (1 << bits));
    // Matters for 8 bits, where j % 256 stops at 63 and the group would not span 0..255. For 4 and
    // 5 bits the last value is already 15 or 31.
    w[63] = static_cast<float>((1 << bits) - 1);  // full range: scale 1, bias 0
    QuantizedMatrix q = quantize(Tensor::fromFloats(w, {1, 64}), bits);
    ASSERT_EQ(q.weight.dim(1), 64 * bits / 32);
    // scale 1, bias 0 are exact here, so the packed codes are the values
    EXPECT_FLOAT_EQ(q.scales.toFloats()[0], 1.0f) << bits;
    EXPECT_FLOAT_EQ(q.biases.toFloats()[0], 0.0f) << bits;
    const uint32_t* words = q.weight.data<uint32_t>();
    for (int j = 0; j < 64; ++j) {
      // Value j starts at bit j * bits of the row. With 5 bits, value 6 starts at bit 30: word 0
      // shifted right by 30 yields its two low bits, and since 30 + 5 > 32, word 1 shifted left by
      // 2 supplies the other three. The mask below drops the neighbours' bits. Widths 4 and 8
      // divide 32, so they never take the second read.
      uint64_t bit = static_cast<uint64_t>(j) * bits;
      uint64_t v = words[bit / 32] >> (bit % 32);
      if (bit % 32 + bits > 32) v |= static_cast<uint64_t>(words[bit / 32 + 1]) << (32 - bit % 32);
      EXPECT_EQ(v & ((1u << bits) - 1), static_cast<uint64_t>(w[j])) << bits << " bits, value " << j;
    }
  }
  // explicit words: 4 bits, lowest nibble first; 8 bits, lowest byte first
  std::vector<float> w4(64, 0.f);
  w4[0] = 1;
  w4[1] = 2;
  w4[7] = 15;
  w4[63] = 15;
  QuantizedMatrix q4 = quantize(Tensor::fromFloats(w4, {1, 64}), 4);
  // Value 0 fills bits 0..3 with 1, value 1 fills bits 4..7 with 2, and value 7 fills bits 28..31
  // with 15.
  EXPECT_EQ(q4.weight.data<uint32_t>()[0], 0xF0000021u);
  // 5 bits: value 6 straddles words 0 and 1 (bits 30..34)
  std::vector<float> w5(64, 0.f);
  w5[6] = 31;
  w5[63] = 31;
  QuantizedMatrix q5 = quantize(Tensor::fromFloats(w5, {1, 64}), 5);
  // The low two bits of 31 land in bits 30 and 31 here; the remaining three open the next word,
  // hence the 0x7 mask.
  EXPECT_EQ(q5.weight.data<uint32_t>()[0], 0xC0000000u);
  EXPECT_EQ(q5.weight.data<uint32_t>()[1] & 0x7u, 0x7u);
}

// Rounding to the nearest code can miss by at most half a scale, and 1e-6 absorbs float rounding.
// The 192 columns form three groups per row, so column 130 of row 2 is judged by scale 2 * 3 + 2 =
// 8.
TEST(Quantized, QuantizeDequantizeErrorWithinHalfStep) {
  for (int bits : {4, 5, 8}) {
    Tensor w = randomTensor({7, 192}, 11 + bits);
    QuantizedMatrix q = quantize(w, bits);
    Tensor d = dequantize(q);
    auto wv = w.toFloats(), dv = d.toFloats(), sv = q.scales.toFloats();
    for (int64_t n = 0; n < 7; ++n)
      for (int64_t k = 0; k < 192; ++k)
        ASSERT_LE(std::fabs(wv[n * 192 + k] - dv[n * 192 + k]), sv[n * 3 + k / 64] * 0.5f + 1e-6f);
  }
}

// The two fields must name the same format: the tensor is cast to dt, but the kernel sees an
// untyped pointer and relies on st to read it.
struct ScaleCase {
  DType dt;
  kernels::ScaleType st;
};

// Every kernel table against the reference loop: odd row counts, several
// groups, 1..4 input rows, every scale element type.
TEST(Quantized, KernelTablesMatchReference) {
  const auto& ref = kernels::reference();
  const ScaleCase scaleCases[] = {{DType::Float32, kernels::ScaleType::F32},
                                  {DType::Float16, kernels::ScaleType::F16},
                                  {DType::BFloat16, kernels::ScaleType::BF16}};
  for (int t = 0; t < kernels::availableCount(); ++t) {
    const auto& kt = kernels::available(t);
    for (int bits : {4, 5, 8}) {
      // 4480: more groups than the integer path forms factors for at once
      for (int64_t K : {64, 192, 1024 + 64, 4480}) {
        const int64_t N = 37;
        QuantizedMatrix q = quantize(randomTensor({N, K}, 100 + bits + static_cast<uint32_t>(K)), bits);
        for (const ScaleCase& sc : scaleCases) {
          // The view below borrows raw pointers into these tensors, so they have to stay alive for
          // as long as v is used.
          Tensor s = q.scales.astype(sc.dt), b = q.biases.astype(sc.dt);
          kernels::QuantView v;
          v.w = q.weight.data<uint32_t>();
          v.scales = s.raw();
          v.biases = b.raw();
          v.scaleType = sc.st;
          v.bits = bits;
          v.groupSize = 64;
          v.K = K;
          // Strides count elements, not bytes: K = 192 at 5 bits gives 30 words and 3 scales per
          // row.
          v.wordStride = q.weight.dim(1);
          v.scaleStride = K / 64;
          // dequantize: exact agreement expected (same float operations)
          std::vector<float> dr(static_cast<size_t>(N * K)), dk(static_cast<size_t>(N * K));
          ref.qdequant(v, 0, N, dr.data(), K);
          kt.qdequant(v, 0, N, dk.data(), K);
          ASSERT_LE(maxAbs(dr, dk), 1e-6) << kt.name << " bits " << bits << " K " << K;
          for (int M = 1; M <= 4; ++M) {
            auto x = randomFloats(M * K, 7 + M);
            // Per-group input sums. With w = scale * code + bias, a group's dot product is scale *
            // sum(code * x) + bias * sum(x), and the second sum does not depend on the weight row.
            std::vector<float> xs(static_cast<size_t>(M * (K / 64)));
            for (int m = 0; m < M; ++m)
              for (int64_t g = 0; g < K / 64; ++g) {
                float sum = 0;
                for (int i = 0; i < 64; ++i) sum += x[m * K + g * 64 + i];
                xs[m * (K / 64) + g] = sum;
              }
            // -7 marks outputs that must stay untouched. The range [1, N - 2) covers rows 1..34,
            // leaving 0, 35 and 36; row 35 has no check of its own but is covered when the whole
            // vectors are compared.
            std::vector<float> yr(static_cast<size_t>(M * N), -7.f), yk(static_cast<size_t>(M * N), -7.f);
            ref.qgemv(v, x.data(), K, M, xs.data(), 1, N - 2, yr.data(), N);
            kt.qgemv(v, x.data(), K, M, xs.data(), 1, N - 2, yk.data(), N);
            for (int m = 0; m < M; ++m) {
              EXPECT_EQ(yk[m * N + 0], -7.f) << "wrote outside [n0, n1)";
              EXPECT_EQ(yk[m * N + N - 1], -7.f) << "wrote outside [n0, n1)";
            }
            ASSERT_LE(maxAbs(yr, yk), 2e-3) << kt.name << " bits " << bits << " K " << K << " M " << M;
            // the integer-activation path, where the table has one
            if (kt.qxSupported && kt.qxSupported(v)) {
              std::vector<std::vector<uint8_t>> scratch(static_cast<size_t>(M));
              std::vector<const void*> rows(static_cast<size_t>(M));
              for (int m = 0; m < M; ++m) {
                // Each buffer gets its final size before its address goes into rows, since a later
                // resize could move it and leave a dangling pointer.
                scratch[m].resize(kt.qxBytes(v));
                kt.qxPrepare(v, x.data() + m * K, scratch[m].data());
                rows[m] = scratch[m].data();
              }
              std::vector<float> yq(static_cast<size_t>(M * N), -7.f);
              kt.qxGemv(v, rows.data(), M, 1, N - 2, yq.data(), N);
              for (int m = 0; m < M; ++m) {
                EXPECT_EQ(yq[m * N + 0], -7.f);
                EXPECT_EQ(yq[m * N + N - 1], -7.f);
                for (int64_t n = 1; n < N - 2; ++n) {
                  // int16 activations: error well below 1e-4 of the dot's magnitude
                  double mag = 0;
                  // The tolerance scales with the sum of absolute terms, not with the result,
                  // because terms can cancel: +100 and -100 add up to 0 but give a magnitude of
                  // 200, allowing an error of about 0.02.
                  for (int64_t kk = 0; kk < K; ++kk) mag += std::fabs(x[m * K + kk] * dr[n * K + kk]);
                  ASSERT_NEAR(yq[m * N + n], yr[m * N + n], 1e-4 * mag + 1e-5) << kt.name << " int path, bits " << bits << " K " << K << " M " << M << " n " << n;
                }
              }
            }
          }
        }
      }
    }
  }
}

// quantizedLinear over both paths (few rows: packed kernel; many rows:
// dequantize + sgemm), with bias, against dequantize + a plain loop.
TEST(Quantized, LinearMatchesDequantizedProduct) {
  for (int bits : {4, 5, 8}) {
    const int64_t N = 75, K = 320;
    QuantizedMatrix q = quantize(randomTensor({N, K}, 3 + bits), bits);
    auto wd = dequantize(q).toFloats();
    Tensor bias = randomTensor({N}, 99);
    auto bv = bias.toFloats();
    for (int64_t M : {1, 3, 5, 13, 40}) {
      Tensor x = randomTensor({M, K}, 50 + static_cast<uint32_t>(M));
      // The plain loop knows nothing of the bias, so bv[n] is added in the comparison.
      auto want = naiveLinear(x.toFloats(), wd, M, N, K);
      Tensor y = quantizedLinear(x, q, &bias);
      ASSERT_EQ(y.shape(), (Shape{M, N}));
      auto got = y.toFloats();
      for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < N; ++n) ASSERT_NEAR(got[m * N + n], want[m * N + n] + bv[n], 2e-3) << bits << " " << M;
    }
    // leading axes are kept; float16 scales give the same result as float32
    Tensor x3 = randomTensor({2, 3, K}, 5);
    QuantizedMatrix qh = q;
    qh.scales = q.scales.astype(DType::Float16);
    qh.biases = q.biases.astype(DType::Float16);
    Tensor yh = quantizedLinear(x3, qh);
    EXPECT_EQ(yh.shape(), (Shape{2, 3, N}));
    // The reference is rebuilt from qh because rounding scales and biases to half precision shifts
    // the weights slightly; wd would mix that shift into the kernel's error.
    auto wdh = dequantize(qh).toFloats();
    auto want = naiveLinear(x3.toFloats(), wdh, 6, N, K);
    EXPECT_LE(maxAbs(yh.toFloats(), want), 2e-3);
  }
}

TEST(Quantized, GatherDequantizesSelectedRows) {
  QuantizedMatrix q = quantize(randomTensor({300, 128}, 21), 4);
  Tensor full = dequantize(q);
  // Covers the first row, the last row and a repeated one, out of order. The output shape is the
  // shape of ids followed by the row width.
  Tensor ids = Tensor::fromInts({5, 299, 0, 5, 17, 42}, {2, 3});
  Tensor g = quantizedGather(q, ids);
  ASSERT_EQ(g.shape(), (Shape{2, 3, 128}));
  auto fv = full.toFloats(), gv = g.toFloats();
  const int rows[] = {5, 299, 0, 5, 17, 42};
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 128; ++k) ASSERT_EQ(gv[i * 128 + k], fv[rows[i] * 128 + k]);
  // 300 is one past the last row, and -1 must be refused instead of counting from the end.
  EXPECT_THROW(quantizedGather(q, Tensor::fromInts({300}, {1})), std::invalid_argument);
  EXPECT_THROW(quantizedGather(q, Tensor::fromInts({-1}, {1})), std::invalid_argument);
}

TEST(Quantized, RejectsInconsistentMatrices) {
  QuantizedMatrix q = quantize(randomTensor({8, 128}, 1), 4);
  QuantizedMatrix wrongBits = q;
  // The words are still packed for 4 bits: 128 columns take 16 words, whereas 8 bits would need
  // 32.
  wrongBits.bits = 8;
  EXPECT_THROW(quantizedLinear(randomTensor({1, 128}, 2), wrongBits), std::invalid_argument);
  EXPECT_THROW(quantizedLinear(randomTensor({1, 64}, 2), q), std::invalid_argument);
  QuantizedMatrix badScales = q;
  // Four rows of biases against eight rows of scales and weights.
  badScales.biases = q.biases.slice(0, 0, 4);
  EXPECT_THROW(dequantize(badScales), std::invalid_argument);
}

}  // namespace
}  // namespace brintle::compute

namespace brintle::compute {
namespace {

// The parts' rows become 37 + 20 + 9 = 66 output columns. Their boundaries at 37 and 57 fall
// inside the panels 32..47 and 48..63, so one panel has to draw on two matrices.
TEST(Quantized, StackedProductEqualsTheProductsSideBySide) {
  // Part sizes off the 16-column panels, so panels straddle parts; mixed scale types.
  QuantizedMatrix a = quantize(testing::randomTensor({37, 128}, 21), 4);
  QuantizedMatrix b = quantize(testing::randomTensor({20, 128}, 22), 4);
  QuantizedMatrix c = quantize(testing::randomTensor({9, 128}, 23), 4);
  // Cast before either product is computed, so both sides use the same rounded scales and the
  // tight tolerance holds.
  b.scales = b.scales.astype(DType::BFloat16);
  b.biases = b.biases.astype(DType::BFloat16);
  const QuantizedMatrix* parts[] = {&a, &b, &c};
  ASSERT_TRUE(quantizedStackable(parts));
  for (int64_t rows : {1, 3, 12, 13, 40}) {
    Tensor x = testing::randomTensor({rows, 128}, 24);
    Tensor want = concatenate({quantizedLinear(x, a), quantizedLinear(x, b), quantizedLinear(x, c)}, 1);
    Tensor got = quantizedLinearStacked(x, parts);
    ASSERT_EQ(got.shape(), want.shape());
    EXPECT_LT(maxAbsDiff(got, want), 1e-5f) << rows << " rows";
  }
  // Each partner differs from a in one respect, d in bit width and e in column count, so each
  // refusal has a single cause.
  QuantizedMatrix d = quantize(testing::randomTensor({16, 128}, 25), 8);
  QuantizedMatrix e = quantize(testing::randomTensor({16, 192}, 26), 4);
  const QuantizedMatrix* otherBits[] = {&a, &d};
  const QuantizedMatrix* otherWidth[] = {&a, &e};
  EXPECT_FALSE(quantizedStackable(otherBits));
  EXPECT_FALSE(quantizedStackable(otherWidth));
  EXPECT_THROW(quantizedLinearStacked(testing::randomTensor({1, 128}, 1), otherBits), std::invalid_argument);
}

}  // namespace
}  // namespace brintle::compute
