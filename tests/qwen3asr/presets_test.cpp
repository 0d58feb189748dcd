/*
 * Pins the preset tables for the audio encoder and the text decoder at both model sizes, along
 * with the relations between fields that must hold when a number is edited. The last test levels
 * the fields that may differ and compares whole structs, so a difference in another compared field
 * shows up too.
 */
#include <gtest/gtest.h>

#include "qwen3asr/config.h"

namespace brintle::qwen3asr {
namespace {

TEST(Presets, AudioConfigTable) {
  struct Row {
    ASRModelSize size;
    int64_t dModel, heads, ffn, layers, outputDim;
  };
  for (const Row& r : {Row{ASRModelSize::small, 896, 14, 3584, 18, 1024},
                       Row{ASRModelSize::large, 1024, 16, 4096, 24, 2048}}) {
    const auto c = audioConfig(r.size);
    EXPECT_EQ(c.dModel, r.dModel);
    EXPECT_EQ(c.encoderAttentionHeads, r.heads);
    EXPECT_EQ(c.encoderFFNDim, r.ffn);
    EXPECT_EQ(c.encoderLayers, r.layers);
    EXPECT_EQ(c.outputDim, r.outputDim);
    // Shared by both sizes.
    EXPECT_EQ(c.numMelBins, 128);
    EXPECT_EQ(c.maxSourcePositions, 1500);
    EXPECT_EQ(c.downsampleHiddenSize, 480);
    EXPECT_EQ(c.convChunksize, 500);
    EXPECT_EQ(c.nWindow, 50);
    EXPECT_EQ(c.nWindowInfer, 800);
    EXPECT_EQ(c.dropout, 0.0f);
    EXPECT_EQ(c.attentionDropout, 0.0f);
    EXPECT_EQ(c.activationDropout, 0.0f);
    EXPECT_FLOAT_EQ(c.layerNormEps, 1e-5f);
    // Three halvings take 128 mel bins to 16, and 480 channels * 16 = 7680.
    EXPECT_EQ(c.convOutInputDim, 7680);
    // Invariants the encoder relies on.
    EXPECT_EQ(c.convOutInputDim, c.downsampleHiddenSize * (c.numMelBins / 8));
    // 896 / 14 and 1024 / 16 both give 64.
    EXPECT_EQ(c.dModel / c.encoderAttentionHeads, 64);
    // Audio tokens must be as wide as the decoder's hidden state for the two to share one
    // sequence.
    EXPECT_EQ(c.outputDim, textConfig(r.size).hiddenSize);
  }
}

TEST(Presets, TextConfigTable) {
  for (auto size : {ASRModelSize::small, ASRModelSize::large}) {
    const auto c = textConfig(size, 8);
    EXPECT_EQ(c.vocabSize, 151936);
    EXPECT_EQ(c.hiddenSize, size == ASRModelSize::small ? 1024 : 2048);
    EXPECT_EQ(c.intermediateSize, size == ASRModelSize::small ? 3072 : 6144);
    EXPECT_EQ(c.numLayers, 28);
    EXPECT_EQ(c.numHeads, 16);
    EXPECT_EQ(c.numKVHeads, 8);
    EXPECT_EQ(c.headDim, 128);
    // The attention width is 2048 at both sizes, twice the small model's hidden size, so headDim
    // cannot be derived as hiddenSize / numHeads.
    EXPECT_EQ(c.numHeads * c.headDim, 2048);
    EXPECT_EQ(c.maxPositionEmbeddings, 65536);
    EXPECT_FLOAT_EQ(c.rmsNormEps, 1e-6f);
    EXPECT_FLOAT_EQ(c.ropeTheta, 1000000.0f);
    EXPECT_FALSE(c.ropeScaling.has_value());
    EXPECT_TRUE(c.tieWordEmbeddings);
    EXPECT_EQ(c.groupSize, 64);
  }
}

TEST(Presets, BitsOtherThanFiveAndEightGiveFour) {
  struct Row {
    int64_t in, out;
  };
  // Unsupported widths, including zero and negative ones, fall back to 4 instead of failing.
  for (const Row& r : {Row{4, 4}, Row{5, 5}, Row{8, 8}, Row{3, 4}, Row{6, 4}, Row{0, 4}, Row{-8, 4}, Row{16, 4}}) {
    EXPECT_EQ(textConfig(ASRModelSize::small, r.in).bits, r.out) << r.in;
    EXPECT_EQ(textConfig(ASRModelSize::large, r.in).bits, r.out) << r.in;
  }
  // The default argument also ends up at 4 bits.
  EXPECT_EQ(textConfig(ASRModelSize::large).bits, 4);
}

TEST(Presets, SizesDifferOnlyInTheListedFields) {
  auto a = audioConfig(ASRModelSize::small);
  auto b = audioConfig(ASRModelSize::large);
  b.dModel = a.dModel;
  b.encoderAttentionHeads = a.encoderAttentionHeads;
  b.encoderFFNDim = a.encoderFFNDim;
  b.encoderLayers = a.encoderLayers;
  b.outputDim = a.outputDim;
  EXPECT_EQ(a, b);

  // Different bit widths are requested on purpose; bits is then levelled with the other two
  // fields.
  auto t = textConfig(ASRModelSize::small, 4);
  auto u = textConfig(ASRModelSize::large, 8);
  u.hiddenSize = t.hiddenSize;
  u.intermediateSize = t.intermediateSize;
  u.bits = t.bits;
  EXPECT_EQ(t, u);
}

}  // namespace
}  // namespace brintle::qwen3asr
