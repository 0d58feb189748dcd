#include "qwen3asr/features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace brintle::qwen3asr {
namespace {

const WhisperFeatureExtractor& extractor() {
  static const WhisperFeatureExtractor e;
  return e;
}

std::vector<float> tone(int64_t n, double hz, double amplitude) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / 16000.0));
  }
  return x;
}

std::vector<float> noise(int64_t n, float amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> x(static_cast<size_t>(n));
  for (auto& v : x) v = d(rng);
  return x;
}

TEST(WhisperFeatureExtractor, FrameCountFollowsTheSampleCount) {
  struct Case {
    int64_t samples;
    int64_t frames;
  };
  const Case cases[] = {{0, 0},     {1, 0},     {159, 0},   {160, 1},     {199, 1},
                        {200, 1},   {201, 1},   {319, 1},   {320, 2},     {400, 2},
                        {16000, 100}, {16159, 100}, {216000, 1350}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> x = noise(c.samples, 0.3f, 1);
    const MelFeatures raw = extractor().extractFeaturesRaw(x);
    EXPECT_EQ(raw.melBins, 128);
    EXPECT_EQ(raw.timeFrames, c.frames);
    EXPECT_EQ(static_cast<int64_t>(raw.data.size()), 128 * c.frames);
    const compute::Tensor t = extractor().extractFeatures(x);
    ASSERT_EQ(t.ndim(), 2);
    EXPECT_EQ(t.dtype(), compute::DType::Float32);
    EXPECT_EQ(t.dim(0), 128);
    EXPECT_EQ(t.dim(1), c.frames);
    if (c.frames > 0) {
      EXPECT_EQ(t.toFloats(), raw.data);
    }
  }
}

TEST(WhisperFeatureExtractor, SilenceIsMinusOneAndAHalfEverywhere) {
  const std::vector<float> silence(16000, 0.0f);
  const MelFeatures raw = extractor().extractFeaturesRaw(silence);
  ASSERT_EQ(raw.timeFrames, 100);
  for (float v : raw.data) ASSERT_FLOAT_EQ(v, -1.5f);
}

TEST(WhisperFeatureExtractor, DftTablesAreTheWindowedTransformAndMirrorAboutTheCentre) {
  const auto& c = extractor().dftCos();
  const auto& s = extractor().dftSin();
  ASSERT_EQ(c.size(), 400u * 201u);
  ASSERT_EQ(s.size(), 400u * 201u);
  for (int n = 0; n < 400; ++n) {
    const double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * n / 400.0));
    for (int k = 0; k < 201; ++k) {
      const double a = 2.0 * std::numbers::pi * n * k / 400.0;
      ASSERT_NEAR(c[n * 201 + k], w * std::cos(a), 1e-6) << n << " " << k;
      ASSERT_NEAR(s[n * 201 + k], w * std::sin(a), 1e-6) << n << " " << k;
    }
  }
  // The extraction folds each frame about sample 200; that relies on these
  // (exact up to the ~1e-16 that double cos/sin leave where the true value is 0).
  for (int k = 0; k < 201; ++k) {
    EXPECT_EQ(c[k], 0.0f);
    EXPECT_EQ(s[k], 0.0f);
    EXPECT_NEAR(s[200 * 201 + k], 0.0f, 1e-15f);
    for (int n = 1; n < 200; ++n) {
      ASSERT_NEAR(c[(400 - n) * 201 + k], c[n * 201 + k], 1e-15f) << n << " " << k;
      ASSERT_NEAR(s[(400 - n) * 201 + k], -s[n * 201 + k], 1e-15f) << n << " " << k;
    }
  }
}

TEST(WhisperFeatureExtractor, PowerSpectrumOfAConstantFrameIsTheHannSpectrum) {
  // A constant frame of ones under the periodic Hann window of 400 points:
  // bin 0 sums the window (200), bin 1 is -400/4; every other bin is zero.
  const std::vector<float> padded(400, 1.0f);
  const std::vector<float> p = extractor().powerSpectrum(padded, 1);
  ASSERT_EQ(p.size(), 201u);
  EXPECT_NEAR(p[0], 40000.0f, 0.05f);
  EXPECT_NEAR(p[1], 10000.0f, 0.02f);
  for (int k = 2; k < 201; ++k) EXPECT_NEAR(p[k], 0.0f, 1e-3f) << "bin " << k;
}

TEST(WhisperFeatureExtractor, PowerSpectrumPeaksAtTheToneBin) {
  // Bin k is k * 40 Hz. Frames of several batches (300 frames > 256).
  for (int bin : {3, 25, 100, 199}) {
    SCOPED_TRACE(bin);
    const int64_t frames = 300;
    const std::vector<float> x = tone((frames - 1) * 160 + 400, bin * 40.0, 0.5);
    const std::vector<float> p = extractor().powerSpectrum(x, frames);
    ASSERT_EQ(p.size(), static_cast<size_t>(frames * 201));
    for (int64_t f : {int64_t{0}, int64_t{255}, int64_t{256}, frames - 1}) {
      const float* row = p.data() + f * 201;
      EXPECT_EQ(std::max_element(row, row + 201) - row, bin) << "frame " << f;
      // A sine of amplitude A gives |X| = A * sum(w) / 2 = 0.5 * 100.
      EXPECT_NEAR(row[bin], 2500.0f, 2500.0f * 1e-3f) << "frame " << f;
    }
  }
}

TEST(WhisperFeatureExtractor, FilterbankIsSlaneyNormalisedTriangles) {
  const auto& fb = extractor().melFilterbank();
  const auto& fbT = extractor().melFilterbankT();
  ASSERT_TRUE(fb.has_value());
  ASSERT_TRUE(fbT.has_value());
  ASSERT_EQ(fb->size(), 128u * 201u);
  ASSERT_EQ(fbT->size(), 201u * 128u);
  for (int b = 0; b < 128; ++b) {
    const float* w = fb->data() + b * 201;
    double area = 0;
    int peak = 0;
    for (int k = 0; k < 201; ++k) {
      ASSERT_GE(w[k], 0.0f);
      EXPECT_EQ(w[k], (*fbT)[k * 128 + b]);
      area += w[k] * 40.0;  // bins are 40 Hz apart
      if (w[k] > w[peak]) peak = k;
    }
    // Each triangle has unit area in Hz; the top bands (about 9 bins wide)
    // sample it finely enough for 2.5 %.
    if (b >= 100) {
      EXPECT_NEAR(area, 1.0, 0.025) << "band " << b;
    }
    EXPECT_GT(area, 0.0) << "band " << b;
    // Bands rise with frequency.
    if (b > 0) {
      const float* prev = fb->data() + (b - 1) * 201;
      EXPECT_GE(peak, std::max_element(prev, prev + 201) - prev) << "band " << b;
    }
  }
  // The linear part of the scale: band 0 spans 0 .. 2 * 45.24564 / 129 * 200 / 3 Hz,
  // peaking at 23.38 Hz with height 2 / 46.77; bin 0 (0 Hz) is its lower corner.
  const double hz1 = 45.24564 / 129.0 * 200.0 / 3.0;
  EXPECT_FLOAT_EQ((*fb)[0], 0.0f);
  EXPECT_NEAR((*fb)[1], (2.0 * hz1 - 40.0) / hz1 * (2.0 / (2.0 * hz1)), 1e-6);
  // The top band ends exactly at 8000 Hz: the last bin carries no weight.
  EXPECT_EQ((*fb)[127 * 201 + 200], 0.0f);
  EXPECT_GT((*fb)[127 * 201 + 199], 0.0f);
}

TEST(WhisperFeatureExtractor, ValuesAreBandMajorAndFollowTheTone) {
  // A 1 kHz tone: in every frame the band containing 1 kHz is the loudest and
  // reaches the global maximum, (M + 4) / 4.
  const std::vector<float> x = tone(48000, 1000.0, 0.5);
  const MelFeatures f = extractor().extractFeaturesRaw(x);
  ASSERT_EQ(f.timeFrames, 300);
  // Band with the largest weight at bin 25 (1000 Hz).
  const auto& fb = *extractor().melFilterbank();
  int expectedBand = 0;
  for (int b = 0; b < 128; ++b) {
    if (fb[b * 201 + 25] > fb[expectedBand * 201 + 25]) expectedBand = b;
  }
  const float top = *std::max_element(f.data.begin(), f.data.end());
  for (int t = 2; t < f.timeFrames - 2; ++t) {
    int best = 0;
    for (int m = 0; m < 128; ++m) {
      if (f.data[m * f.timeFrames + t] > f.data[best * f.timeFrames + t]) best = m;
    }
    ASSERT_EQ(best, expectedBand) << "frame " << t;
    EXPECT_NEAR(f.data[best * f.timeFrames + t], top, 1e-3f) << "frame " << t;
  }
  // Everything is clipped 8 decades (2 rescaled units) below the maximum.
  const float bottom = *std::min_element(f.data.begin(), f.data.end());
  EXPECT_NEAR(top - bottom, 2.0f, 1e-5f);
}

TEST(WhisperFeatureExtractor, DiscardedLastFrameStillSetsTheClippingFloor) {
  // 16 159 samples: T = 100. Kept frame 99 reads samples up to 16 039; the
  // discarded frame 100 reads 15 800 onwards. A loud click in samples
  // 16 040 .. 16 158 reaches only the discarded frame, yet its maximum still
  // lifts the clipping floor above every kept value.
  const std::vector<float> quietInput = noise(16159, 1e-4f, 2);
  std::vector<float> x = quietInput;
  for (int i = 16040; i < 16159; ++i) x[i] = (i % 2 ? 1000.0f : -1000.0f);
  const MelFeatures f = extractor().extractFeaturesRaw(x);
  ASSERT_EQ(f.timeFrames, 100);
  const float floor = f.data[0];
  for (float v : f.data) ASSERT_EQ(v, floor);
  // Without the click the same frames are not flat, and all lie below the
  // floor the click sets.
  const MelFeatures quiet = extractor().extractFeaturesRaw(quietInput);
  const auto [lo, hi] = std::minmax_element(quiet.data.begin(), quiet.data.end());
  EXPECT_GT(*hi - *lo, 0.5f);
  EXPECT_GT(floor, *hi);
}

TEST(WhisperFeatureExtractor, TwentyMinutesAtMost) {
  // 19 200 160 samples are 120 001 frames; 120 000 are kept.
  const compute::Tensor t = extractor().extractFeatures(tone(19200160, 440.0, 0.1));
  ASSERT_EQ(t.ndim(), 2);
  EXPECT_EQ(t.dim(0), 128);
  EXPECT_EQ(t.dim(1), 120000);
  EXPECT_EQ(melFrameCount(19200159), 120000);
  EXPECT_EQ(melFrameCount(19200160), 120000);
  EXPECT_EQ(melFrameCount(1LL << 40), 120000);
}

TEST(WhisperFeatureExtractor, ProcessResamplesOtherRatesTo16k) {
  // 2 s of a 1 kHz tone at 48 kHz and the same tone made at 16 kHz give the
  // same features away from the edges (where the converter's filter settles).
  const std::vector<float> at16k = tone(32000, 1000.0, 0.3);
  std::vector<float> at48k(96000);
  for (int i = 0; i < 96000; ++i) {
    at48k[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0));
  }
  const MelFeatures direct = extractor().extractFeaturesRaw(at16k);
  const MelFeatures resampled = extractor().processRaw(at48k, 48000);
  ASSERT_EQ(resampled.melBins, 128);
  ASSERT_EQ(resampled.timeFrames, 200);
  ASSERT_EQ(direct.timeFrames, 200);
  const compute::Tensor t = extractor().process(at48k, 48000);
  EXPECT_EQ(t.toFloats(), resampled.data);
  // Loud bands (within 3 decades, 0.75 rescaled units, of the maximum) agree
  // to a few hundredths.
  const float top = *std::max_element(direct.data.begin(), direct.data.end());
  int compared = 0;
  for (int m = 0; m < 128; ++m) {
    for (int f = 10; f < 190; ++f) {
      const float want = direct.data[m * 200 + f];
      if (want < top - 0.75f) continue;
      ++compared;
      EXPECT_NEAR(resampled.data[m * 200 + f], want, 0.02f) << "band " << m << " frame " << f;
    }
  }
  EXPECT_GE(compared, 180);
  // At 16 kHz nothing is resampled.
  EXPECT_EQ(extractor().processRaw(at16k, 16000).data, direct.data);
}

TEST(WhisperFeatureExtractor, ConcurrentCallsAgree) {
  const std::vector<float> x = noise(40000, 0.2f, 3);
  const MelFeatures expected = extractor().extractFeaturesRaw(x);
  std::vector<MelFeatures> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { got[i] = extractor().extractFeaturesRaw(x); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g.data, expected.data);
}

TEST(WhisperFeatureExtractorDeathTest, MissingFilterbankIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WhisperFeatureExtractor e;
        e.dropMelFilterbankForTesting();
        e.extractFeaturesRaw(std::vector<float>(16000, 0.0f));
      },
      "Mel filterbank not initialized");
}

}  // namespace
}  // namespace brintle::qwen3asr
