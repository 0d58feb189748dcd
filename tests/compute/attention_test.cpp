#include <gtest/gtest.h>

#include "compute/ops.h"
#include "test_util.h"

namespace brintle::compute {
namespace {

using testing::randomTensor;

// Plain loops: q [B, Hq, L, D], k/v [B, Hkv, S, D], mask (full [B, Hq, L, S]
// floats, or empty).
std::vector<double> naiveAttention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, MaskMode mode,
                                   const std::vector<float>& mask) {
  const int64_t B = q.dim(0), Hq = q.dim(1), L = q.dim(2), D = q.dim(3), Hkv = k.dim(1), S = k.dim(2);
  auto qv = q.contiguous().toFloats(), kv = k.contiguous().toFloats(), vv = v.contiguous().toFloats();
  std::vector<double> out(static_cast<size_t>(B * Hq * L * D), 0.0);
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < Hq; ++h) {
      int64_t hk = h / (Hq / Hkv);
      for (int64_t i = 0; i < L; ++i) {
        std::vector<double> sc(static_cast<size_t>(S));
        double mx = -INFINITY;
        for (int64_t s = 0; s < S; ++s) {
          double acc = 0;
          for (int64_t d = 0; d < D; ++d) acc += static_cast<double>(qv[((b * Hq + h) * L + i) * D + d]) * kv[((b * Hkv + hk) * S + s) * D + d];
          acc *= scale;
          if (mode == MaskMode::Causal && s > S - L + i) acc = -INFINITY;
          if (mode == MaskMode::Additive) acc += mask[((b * Hq + h) * L + i) * S + s];
          sc[s] = acc;
          mx = std::max(mx, acc);
        }
        double tot = 0;
        for (auto& x : sc) tot += (x = std::exp(x - mx));
        for (int64_t s = 0; s < S; ++s)
          for (int64_t d = 0; d < D; ++d) out[((b * Hq + h) * L + i) * D + d] += sc[s] / tot * vv[((b * Hkv + hk) * S + s) * D + d];
      }
    }
  return out;
}

struct Case {
  int64_t B, Hq, Hkv, L, S, D;
  MaskMode mode;
};

TEST(Attention, MatchesPlainLoops) {
  const Case cases[] = {
      {1, 16, 8, 1, 37, 128, MaskMode::None},     // one decode step, grouped heads
      {1, 16, 8, 1, 37, 128, MaskMode::Causal},   // causal with L = 1 sees everything
      {1, 4, 2, 45, 45, 24, MaskMode::Causal},    // prefill, several query blocks
      {2, 4, 1, 13, 70, 16, MaskMode::Causal},    // prefix in the cache: query i at S - L + i
      {1, 3, 3, 70, 70, 20, MaskMode::None},      // encoder-like, no mask
      {2, 6, 3, 33, 33, 8, MaskMode::Additive},   // additive block mask
      {1, 2, 2, 100, 100, 16, MaskMode::Additive}, // windows narrower than a query block: keys skipped
  };
  for (const Case& c : cases) {
    // build q/k/v as the network does: [B, L, H, D] transposed to head-major views
    Tensor q = randomTensor({c.B, c.L, c.Hq, c.D}, 1).transpose({0, 2, 1, 3});
    Tensor k = randomTensor({c.B, c.S, c.Hkv, c.D}, 2).transpose({0, 2, 1, 3});
    Tensor v = randomTensor({c.B, c.S, c.Hkv, c.D}, 3).transpose({0, 2, 1, 3});
    float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
    std::vector<float> full;
    Tensor mask;
    if (c.mode == MaskMode::Additive) {
      // [1, 1, L, S] block mask (windows of 10 tokens), broadcast over B and heads
      std::vector<float> m(static_cast<size_t>(c.L * c.S));
      for (int64_t i = 0; i < c.L; ++i)
        for (int64_t s = 0; s < c.S; ++s) m[i * c.S + s] = (i / 10 == s / 10) ? 0.f : -1e9f;
      mask = Tensor::fromFloats(m, {1, 1, c.L, c.S});
      for (int64_t r = 0; r < c.B * c.Hq; ++r) full.insert(full.end(), m.begin(), m.end());
    }
    Tensor y = attention(q, k, v, scale, c.mode, c.mode == MaskMode::Additive ? &mask : nullptr);
    ASSERT_EQ(y.shape(), (Shape{c.B, c.Hq, c.L, c.D}));
    auto want = naiveAttention(q, k, v, scale, c.mode, full);
    EXPECT_LE(testing::maxAbs(y.toFloats(), want), 2e-5) << "B" << c.B << " Hq" << c.Hq << " L" << c.L << " S" << c.S;
  }
}

TEST(Attention, AdditiveMaskPerHeadAndFloat16) {
  const int64_t B = 1, H = 2, L = 5, S = 6, D = 8;
  Tensor q = randomTensor({B, H, L, D}, 4), k = randomTensor({B, H, S, D}, 5), v = randomTensor({B, H, S, D}, 6);
  Tensor m = randomTensor({H, L, S}, 7, -3.f, 0.f);  // broadcast over the batch axis
  Tensor y = attention(q, k, v, 0.5f, MaskMode::Additive, &m);
  auto want = naiveAttention(q, k, v, 0.5f, MaskMode::Additive, m.toFloats());
  EXPECT_LE(testing::maxAbs(y.toFloats(), want), 1e-5);
  // a float16 mask and inputs are promoted
  Tensor yh = attention(q.astype(DType::Float16), k, v, 0.5f, MaskMode::Additive, &(m = m.astype(DType::Float16)));
  EXPECT_LE(maxAbsDiff(yh, y), 1e-2);
  EXPECT_THROW(attention(q, k, v, 0.5f, MaskMode::Additive, nullptr), std::invalid_argument);
  Tensor badMask = randomTensor({3, L, S}, 1);
  EXPECT_THROW(attention(q, k, v, 0.5f, MaskMode::Additive, &badMask), std::invalid_argument);
  EXPECT_THROW(attention(q, randomTensor({B, 3, S, D}, 1), randomTensor({B, 3, S, D}, 1), 0.5f, MaskMode::None), std::invalid_argument);
}

// Masks that defeat the key-window narrowing must give the full result:
// a row with no visible key (uniform over all keys) and values between the
// visible and masked levels.
TEST(Attention, BlockMaskNarrowingFallsBackWhenUnsafe) {
  const int64_t L = 40, S = 40, D = 8;
  Tensor q = randomTensor({1, 1, L, D}, 1), k = randomTensor({1, 1, S, D}, 2), v = randomTensor({1, 1, S, D}, 3);
  for (int variant = 0; variant < 3; ++variant) {
    std::vector<float> m(static_cast<size_t>(L * S));
    for (int64_t i = 0; i < L; ++i)
      for (int64_t s = 0; s < S; ++s) m[i * S + s] = (i / 10 == s / 10) ? 0.f : -1e9f;
    if (variant == 1)
      for (int64_t s = 0; s < S; ++s) m[3 * S + s] = -1e9f;  // row 3 sees nothing: uniform weights
    if (variant == 2) m[5 * S + 39] = -1e6f;                  // between visible and masked
    if (variant == 0) m[7 * S + 39] = -INFINITY;               // -inf counts as masked
    Tensor mask = Tensor::fromFloats(m, {1, 1, L, S});
    Tensor y = attention(q, k, v, 0.3f, MaskMode::Additive, &mask);
    auto want = naiveAttention(q, k, v, 0.3f, MaskMode::Additive, m);
    if (variant == 1) {
      // in float32, score - 1e9 is -1e9 for every key: the weights are uniform
      auto vv = v.toFloats();
      for (int64_t d = 0; d < D; ++d) {
        double mean = 0;
        for (int64_t s = 0; s < S; ++s) mean += vv[s * D + d];
        want[3 * D + d] = mean / S;
      }
    }
    EXPECT_LE(testing::maxAbs(y.toFloats(), want), 2e-5) << "variant " << variant;
  }
}

TEST(Attention, WindowedMatchesPlainLoopsUnderTheBlockMask) {
  struct W {
    int64_t heads, D;
    std::vector<int64_t> ends;
  };
  // Windows shorter and longer than a query block, a one-row window, one window.
  for (const W& c : {W{3, 8, {5, 45, 46, 83}}, W{2, 16, {104, 157}}, W{1, 4, {1}}, W{4, 12, {70}}}) {
    const int64_t N = c.ends.back(), HD = c.heads * c.D;
    // q, k, v as column slices of one stacked projection [N, 3 * HD].
    Tensor qkv = randomTensor({N, 3 * HD}, 61, -2.f, 2.f);
    Tensor q = qkv.slice(1, 0, HD), k = qkv.slice(1, HD, 2 * HD), v = qkv.slice(1, 2 * HD, 3 * HD);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
    Tensor got = windowedAttention(q, k, v, c.heads, scale, c.ends);
    ASSERT_EQ(got.shape(), (Shape{N, HD}));
    std::vector<float> mask(static_cast<size_t>(c.heads * N * N));
    std::vector<int64_t> block(static_cast<size_t>(N));
    for (size_t w = 0, p = 0; w < c.ends.size(); ++w)
      for (; static_cast<int64_t>(p) < c.ends[w]; ++p) block[p] = static_cast<int64_t>(w);
    for (int64_t h = 0; h < c.heads; ++h)
      for (int64_t i = 0; i < N; ++i)
        for (int64_t j = 0; j < N; ++j) mask[(h * N + i) * N + j] = block[i] == block[j] ? 0.f : -1e9f;
    auto heads = [&](const Tensor& t) { return t.reshape({1, N, c.heads, c.D}).transpose({0, 2, 1, 3}); };
    auto want = naiveAttention(heads(q), heads(k), heads(v), scale, MaskMode::Additive, mask);
    auto gotHeads = heads(got).contiguous().toFloats();
    EXPECT_LE(testing::maxAbs(gotHeads, want), 1e-5) << N;
  }
  Tensor x = randomTensor({10, 8}, 1);
  EXPECT_THROW(windowedAttention(x, x, x, 2, 1.f, {4, 9}), std::invalid_argument);   // does not end at N
  EXPECT_THROW(windowedAttention(x, x, x, 2, 1.f, {6, 4, 10}), std::invalid_argument);  // not increasing
  EXPECT_THROW(windowedAttention(x, x, x, 3, 1.f, {10}), std::invalid_argument);     // 8 is not 3 heads
}

TEST(Attention, RowsThatSeeNothingGiveZeros) {
  // causal with more queries than keys: the first rows see no key at all
  Tensor q = randomTensor({1, 1, 4, 4}, 1), k = randomTensor({1, 1, 2, 4}, 2), v = randomTensor({1, 1, 2, 4}, 3);
  auto y = attention(q, k, v, 1.0f, MaskMode::Causal).toFloats();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(y[i], 0.f);
  for (int i = 8; i < 16; ++i) EXPECT_TRUE(std::isfinite(y[i]));
  // an additive mask of -inf over a whole row
  Tensor m = Tensor::fromFloats({-INFINITY, -INFINITY, 0.f, 0.f}, {1, 1, 2, 2});
  Tensor q2 = randomTensor({1, 1, 2, 4}, 4);
  auto y2 = attention(q2, k, v, 1.0f, MaskMode::Additive, &m).toFloats();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(y2[i], 0.f);
  for (int i = 4; i < 8; ++i) EXPECT_TRUE(std::isfinite(y2[i]));
}

}  // namespace
}  // namespace brintle::compute
