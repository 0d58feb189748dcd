#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace brintle::audio {
namespace {

std::vector<float> sine(double freq, double rate, size_t n, double amp = 0.5) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
  return v;
}

double rms(const std::vector<float>& v, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += double(v[i]) * v[i];
  return std::sqrt(s / double(to - from));
}

TEST(Resample, OutputLengthIsRoundedRatioTimesInput) {
  struct Case {
    size_t n;
    int from, to;
    size_t expected;
  } cases[] = {
      {480, 48000, 16000, 160},  {441, 44100, 16000, 160}, {1, 48000, 16000, 0 /* round(1/3) = 0: input back */},
      {1000, 8000, 16000, 2000}, {7, 22050, 16000, 5},     {16000, 16000, 48000, 48000},
  };
  for (const auto& c : cases) {
    auto in = sine(440, c.from, c.n);
    auto out = resample(in, c.from, c.to);
    if (c.expected == 0) {
      EXPECT_EQ(out, in) << c.n << " @ " << c.from;
    } else {
      EXPECT_EQ(out.size(), c.expected) << c.n << " @ " << c.from << " -> " << c.to;
    }
    EXPECT_EQ(resample(in, c.from, c.to, ResampleQuality::mastering).size(), out.size());
  }
}

TEST(Resample, EqualRatesEmptyInputAndBadRatesReturnTheInput) {
  auto in = sine(300, 16000, 100);
  EXPECT_EQ(resample(in, 16000, 16000), in);
  EXPECT_TRUE(resample({}, 48000, 16000).empty());
  EXPECT_EQ(resample(in, 0, 16000), in);
  EXPECT_EQ(resample(in, 16000, -8000), in);
}

TEST(Resample, KeepsAToneInPlaceAndRemovesContentAboveTheNewNyquist) {
  for (auto q : {ResampleQuality::standard, ResampleQuality::mastering}) {
    auto out = resample(sine(1000, 48000, 48000), 48000, 16000, q);
    ASSERT_EQ(out.size(), 16000u);
    auto want = sine(1000, 16000, 16000);
    double maxErr = 0;
    for (size_t i = 200; i < 15800; ++i) maxErr = std::max(maxErr, std::abs(double(out[i]) - want[i]));
    EXPECT_LT(maxErr, 1e-3);  // aligned in time, amplitude kept

    auto alias = resample(sine(10000, 48000, 48000), 48000, 16000, q);
    EXPECT_LT(rms(alias, 200, 15800), 0.005);  // 10 kHz would alias to 6 kHz
  }
}

TEST(FitToExpectedLength, PadsWithZerosOrCutsAtTheEnd) {
  auto padded = fitToExpectedLength({1, 2, 3}, 0.5, 10);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, (std::vector<float>{1, 2, 3, 0, 0}));
  auto cut = fitToExpectedLength({1, 2, 3, 4, 5, 6}, 0.5, 8);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_FALSE(fitToExpectedLength({}, 0.5, 10));
  EXPECT_FALSE(fitToExpectedLength({1}, 0.1, 4));  // round(0.4) = 0
}

TEST(Resample, AudioFileLoaderSpellingIsTheSameOperation) {
  auto in = sine(200, 44100, 441);
  EXPECT_EQ(AudioFileLoader::resample(in, 44100, 16000), resample(in, 44100, 16000));
}

}  // namespace
}  // namespace brintle::audio
