/*
 * Runs the audio encoder with a tiny, randomly filled network and compares it with tables, with
 * direct calculations and with its own results along other paths. The fixture tests share one
 * theme: mel frames become tokens, tokens attend inside windows of 104, and the encoding of the
 * first 800 frames is kept and reused under a numeric id. That makes call order matter, because
 * each encoder call can change the id the next check reads. The remaining tests exercise the
 * static building steps without a network.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "qwen3asr/audio_encoder.h"
#include "tiny_network.h"

namespace brintle::qwen3asr {
namespace {

using testing::randomMel;

// GoogleTest builds a new fixture for every test, so each one starts with an empty window cache,
// with block ids counting from 1, and with the same weights and random sequence thanks to the
// fixed seeds.
class EncoderTest : public ::testing::Test {
 protected:
  EncoderTest() : enc(testing::tinyAudioConfig()) { testing::randomizeEncoder(enc, 3); }
  Qwen3AudioEncoder enc;
  std::mt19937 rng{11};
};

// A shape mismatch is recorded as a failure but does not return early, so the comparison below
// still runs.
float maxDiff(const Tensor& a, const Tensor& b) {
  EXPECT_EQ(a.shape(), b.shape());
  return compute::maxAbsDiff(a, b);
}

TEST_F(EncoderTest, OutputLengthTable) {
  struct Row {
    int64_t frames, tokens;
  };
  // Each full 100 frames give 13 tokens, and the rest is halved three times, rounding up. For 150
  // frames the rest of 50 goes 25, 13, 7, so the total is 13 + 7 = 20.
  for (const Row& r : {Row{0, 0}, Row{1, 1}, Row{8, 1}, Row{9, 2}, Row{99, 13}, Row{100, 13}, Row{150, 20},
                       Row{799, 104}, Row{800, 104}, Row{801, 105}, Row{1000, 130}, Row{1800, 234}}) {
    EXPECT_EQ(enc.getOutputLength(r.frames), r.tokens) << r.frames;
  }
}

TEST_F(EncoderTest, OutputShapesFollowTheOutputLength) {
  for (int64_t frames : {0, 1, 7, 50, 150, 799, 800, 1000}) {
    Tensor y = enc(randomMel(rng, frames));
    ASSERT_EQ(y.shape(), (Shape{enc.getOutputLength(frames), 64})) << frames;
    for (float v : y.toFloats()) ASSERT_TRUE(std::isfinite(v)) << frames;
  }
  // Without a batch axis the input gives zero rows of the usual width, although 300 frames would
  // otherwise make 39 tokens.
  Tensor twoAxes = Tensor::zeros(DType::Float32, {128, 300});
  EXPECT_EQ(enc(twoAxes).shape(), (Shape{0, 64}));
  // The loop ended with 1000 frames, which sets an id, so the malformed call must have cleared it.
  EXPECT_FALSE(enc.lastLeadingBlockCacheId().has_value());
}

TEST_F(EncoderTest, LeadingBlockIdentities) {
  Tensor base = randomMel(rng, 1000);
  // One frame short of a full block: nothing is cached and no id is reported.
  enc(randomMel(rng, 799));
  EXPECT_FALSE(enc.lastLeadingBlockCacheId().has_value());

  Tensor first = enc(base);
  EXPECT_EQ(enc.lastLeadingBlockCacheId(), std::optional<uint64_t>(1));
  // Exactly 800 frames already count as a block, and since they equal the start of the longer
  // input they find the same entry.
  enc(base.slice(2, 0, 800));
  EXPECT_EQ(enc.lastLeadingBlockCacheId(), std::optional<uint64_t>(1));

  // Within 0.02 of the cached block: the cached tokens are reused unchanged.
  Tensor nudged = base.copy();
  // Data is laid out by mel bin, then frame, so this is bin 5, frame 17, inside the leading block.
  nudged.data<float>()[5 * 1000 + 17] += 0.015f;
  Tensor again = enc(nudged);
  EXPECT_EQ(enc.lastLeadingBlockCacheId(), std::optional<uint64_t>(1));
  // The difference must be exactly zero: encoding the nudged frames afresh would move the tokens
  // slightly.
  EXPECT_EQ(maxDiff(again.slice(0, 0, 104), first.slice(0, 0, 104)), 0.0f);

  // 0.05 away: a new block.
  Tensor changed = base.copy();
  changed.data<float>()[5 * 1000 + 17] += 0.05f;
  enc(changed);
  EXPECT_EQ(enc.lastLeadingBlockCacheId(), std::optional<uint64_t>(2));

  // A frame after the block does not matter.
  Tensor tail = changed.copy();
  tail.data<float>()[5 * 1000 + 900] += 3.0f;
  enc(tail);
  EXPECT_EQ(enc.lastLeadingBlockCacheId(), std::optional<uint64_t>(2));

  // Clearing drops the block and the reported id but not the counter, so the same input gets 3
  // next rather than 1 or 2 again.
  enc.clearWindowCache();
  EXPECT_FALSE(enc.lastLeadingBlockCacheId().has_value());
  enc(changed);
  EXPECT_EQ(enc.lastLeadingBlockCacheId(), std::optional<uint64_t>(3));
  enc(randomMel(rng, 10));
  EXPECT_FALSE(enc.lastLeadingBlockCacheId().has_value());
}

TEST_F(EncoderTest, LongInputIsLeadingBlockPlusSeparateSpan) {
  // A cold call encodes both spans in one pass; the result must equal the two
  // spans encoded on their own: a rest shorter than a chunk (its own padding),
  // whole chunks, and a rest with several windows of its own.
  for (int64_t frames : {850, 1000, 1950}) {
    Tensor mel = randomMel(rng, frames);
    // Makes the next call a cold one, so that both spans go through the network together.
    enc.clearWindowCache();
    Tensor y = enc(mel);
    ASSERT_EQ(y.dim(0), enc.getOutputLength(frames));
    Tensor head = enc.encodeContiguous(mel.slice(2, 0, 800), DType::Float32);
    // The rests are 50, 200 and 1150 frames, or 7, 26 and 150 tokens; the last splits into windows
    // of 104 and 46.
    Tensor rest = enc.encodeContiguous(mel.slice(2, 800, frames), DType::Float32);
    EXPECT_LT(maxDiff(y.slice(0, 0, 104), head), 1e-5f) << frames;
    EXPECT_LT(maxDiff(y.slice(0, 104, y.dim(0)), rest), 1e-5f) << frames;
    // The cached block is the leading span's own encoding.
    Tensor again = enc(mel);
    EXPECT_EQ(maxDiff(again.slice(0, 0, 104), y.slice(0, 0, 104)), 0.0f) << frames;
    // Only a tolerance is asked here, because the second call encodes the rest without the leading
    // span beside it.
    EXPECT_LT(maxDiff(again, y), 1e-5f) << frames;
  }
}

TEST_F(EncoderTest, WindowedLayerMatchesTheMaskedLayer) {
  // 61 tokens in windows of 26, 26 and 9 rows.
  const int64_t n = 61, d = enc.config().dModel;
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(n * d));
  for (auto& x : v) x = nd(rng);
  Tensor x = Tensor::fromFloats(v, {n, d});
  const std::vector<int64_t> cu{0, 26, 52, 61};
  Tensor mask = Qwen3AudioEncoder::createBlockAttentionMask(n, cu);
  for (const auto& layer : enc.layers) {
    Tensor want = layer(x.reshape({1, n, d}), &mask).reshape({n, d});
    // The mask is built from boundaries that include the leading 0, whereas this call takes just
    // the window ends.
    Tensor got = layer.forwardWindows(x, {26, 52, 61});
    EXPECT_LT(maxDiff(got, want), 1e-5f);
  }
}

TEST_F(EncoderTest, TokensAttendOnlyWithinTheirWindow) {
  // 1800 frames: windows of 104, 104 and 26 tokens.
  Tensor mel = randomMel(rng, 1800);
  Tensor y = enc.encodeContiguous(mel, DType::Float32);
  ASSERT_EQ(y.dim(0), 234);
  Tensor third = mel.copy();
  // Frames 1600 to 1799 are the third window's input, tokens 208 to 233; every mel bin of them is
  // overwritten.
  for (int64_t b = 0; b < 128; ++b)
    for (int64_t t = 1600; t < 1800; ++t) third.data<float>()[b * 1800 + t] = 0.5f;
  Tensor z = enc.encodeContiguous(third, DType::Float32);
  EXPECT_EQ(maxDiff(y.slice(0, 0, 208), z.slice(0, 0, 208)), 0.0f);
  EXPECT_GT(maxDiff(y.slice(0, 208, 234), z.slice(0, 208, 234)), 1e-3f);
  // Within one window a change anywhere moves every token of it.
  Tensor second = mel.copy();
  // Bin 3, frame 1500 belongs to the second window (frames 800 to 1599). Token 104, checked below,
  // starts about 700 frames earlier, so only attention can carry the change there.
  second.data<float>()[3 * 1800 + 1500] += 1.0f;
  Tensor w = enc.encodeContiguous(second, DType::Float32);
  EXPECT_GT(maxDiff(y.slice(0, 104, 105), w.slice(0, 104, 105)), 0.0f);
  EXPECT_EQ(maxDiff(y.slice(0, 0, 104), w.slice(0, 0, 104)), 0.0f);
}

TEST(EncoderSteps, BlockAttentionMask) {
  Tensor m = Qwen3AudioEncoder::createBlockAttentionMask(5, {0, 2, 5});
  ASSERT_EQ(m.shape(), (Shape{1, 1, 5, 5}));
  const auto v = m.toFloats();
  // Tokens 0 and 1 form one window, 2 to 4 the other. Pair (1, 2) crosses the boundary and gets
  // -1e9, while (3, 4) stays at 0.
  for (int p = 0; p < 5; ++p)
    for (int q = 0; q < 5; ++q) EXPECT_EQ(v[p * 5 + q], ((p < 2) == (q < 2)) ? 0.0f : -1e9f) << p << "," << q;
}

TEST(EncoderSteps, SinusoidalPositions) {
  Tensor t = Qwen3AudioEncoder::createSinusoidalPositionEmbeddings(4, 8);
  ASSERT_EQ(t.shape(), (Shape{1, 4, 8}));
  const auto v = t.toFloats();
  // Position 0 has angle 0 in every column: the first half holds sines, the second half cosines.
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(v[j], 0.0f);
    EXPECT_EQ(v[4 + j], 1.0f);
  }
  // p = 3, j = 1: inv = exp(-ln(10000) / 3).
  const double a = 3.0 * std::exp(-std::log(10000.0) / 3.0);
  // Row 3 starts at index 24. The divisor is 8 / 2 - 1 = 3, which makes the angle about 0.139.
  EXPECT_NEAR(v[3 * 8 + 1], std::sin(a), 1e-5);
  EXPECT_NEAR(v[3 * 8 + 4 + 1], std::cos(a), 1e-5);
}

TEST(EncoderSteps, StridedConvolutionMatchesDirectConvolution) {
  std::mt19937 rng(5);
  for (auto [b, h, w, cin, cout] : {std::array<int64_t, 5>{2, 7, 5, 3, 4}, {1, 8, 6, 1, 5}, {1, 1, 1, 2, 3}}) {
    Conv2d conv(cin, cout);
    conv.weight = testing::randomTensor(rng, {cout, 3, 3, cin}, 0.5f);
    conv.bias = testing::randomTensor(rng, {cout}, 0.5f);
    Tensor x = testing::randomTensor(rng, {b, h, w, cin}, 1.0f);
    Tensor cached;
    Tensor y = Qwen3AudioEncoder::conv3x3Stride2Pad1(x, conv, cached);
    // Kernel 3, stride 2 and padding 1 halve each side rounding up: 7 gives 4, 8 gives 4, 1 gives
    // 1.
    const int64_t ho = (h + 1) / 2, wo = (w + 1) / 2;
    ASSERT_EQ(y.shape(), (Shape{b, ho, wo, cout}));
    const auto xv = x.toFloats(), wv = conv.weight.toFloats(), bv = conv.bias.toFloats(), yv = y.toFloats();
    for (int64_t n = 0; n < b; ++n)
      for (int64_t i = 0; i < ho; ++i)
        for (int64_t j = 0; j < wo; ++j)
          for (int64_t o = 0; o < cout; ++o) {
            double s = bv[o];
            for (int64_t r = 0; r < 3; ++r)
              for (int64_t c = 0; c < 3; ++c) {
                const int64_t yy = 2 * i - 1 + r, xx = 2 * j - 1 + c;
                // Skipping a cell equals zero padding. With h = 7, output row 3 reads rows 5, 6
                // and 7, and 7 lies outside.
                if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;
                for (int64_t ci = 0; ci < cin; ++ci)
                  s += double(xv[((n * h + yy) * w + xx) * cin + ci]) * wv[((o * 3 + r) * 3 + c) * cin + ci];
              }
            EXPECT_NEAR(yv[((n * ho + i) * wo + j) * cout + o], s, 1e-4);
          }
    // The matrix is built once and reused.
    EXPECT_EQ(cached.shape(), (Shape{9 * cin, cout}));
    const void* before = cached.raw();
    Qwen3AudioEncoder::conv3x3Stride2Pad1(x, conv, cached);
    // An unchanged address shows that the second call did not build the matrix again.
    EXPECT_EQ(cached.raw(), before);
  }
}

TEST_F(EncoderTest, ParameterMemoryAndClearing) {
  const auto& c = enc.config();
  const int64_t C = c.downsampleHiddenSize, D = c.dModel, F = c.encoderFFNDim, O = c.outputDim;
  const int64_t perLayer = 4 * (D * D + D) + 4 * D + F * D + F + D * F + D;
  // The first convolution has one input channel, the next two have C. The projection from
  // convOutInputDim is counted without a bias.
  const int64_t total = C * 9 + C + 2 * (C * 9 * C + C) + D * c.convOutInputDim + 2 * D + D * D + D + O * D + O +
                        c.encoderLayers * perLayer;
  // Four bytes for each float32 value.
  EXPECT_EQ(enc.parameterMemoryBytes(), static_cast<size_t>(total) * 4);
  enc.clearParameters();
  EXPECT_EQ(enc.parameterMemoryBytes(), 0u);
}

}  // namespace
}  // namespace brintle::qwen3asr
