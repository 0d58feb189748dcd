/*
 * Checks sample-rate conversion on generated sine waves. One-shot results are compared with a tone
 * computed directly at the target rate, and streamed results with the one-shot result for the same
 * input. The streaming tests push input through process in uneven pieces and then call finish,
 * which delivers the samples still held back. Output lengths are held to the rounded ratio of the
 * rates throughout.
 */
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

// Covers the half-open range [from, to), which must not be empty because its length is the
// divisor.
double rms(const std::vector<float>& v, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += double(v[i]) * v[i];
  return std::sqrt(s / double(to - from));
}

// For 7 samples from 22050 to 16000 Hz the length is 7 * 16000 / 22050 = 5.08, rounded to 5.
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
    // Here 0 is a marker, not the real length: the single input sample is expected back unchanged.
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
    // The first and last 200 samples are left out, because the tone starts and stops abruptly
    // there.
    for (size_t i = 200; i < 15800; ++i) maxErr = std::max(maxErr, std::abs(double(out[i]) - want[i]));
    EXPECT_LT(maxErr, 1e-3);  // aligned in time, amplitude kept

    auto alias = resample(sine(10000, 48000, 48000), 48000, 16000, q);
    // A 0.5 amplitude sine has an RMS of about 0.354, so this bound asks for roughly 37 dB of
    // attenuation.
    EXPECT_LT(rms(alias, 200, 15800), 0.005);  // 10 kHz would alias to 6 kHz
  }
}

TEST(FitToExpectedLength, PadsWithZerosOrCutsAtTheEnd) {
  auto padded = fitToExpectedLength({1, 2, 3}, 0.5, 10);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, (std::vector<float>{1, 2, 3, 0, 0}));
  // 0.5 s at 8 Hz is 4 samples, so the last two of the six are dropped.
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

// Pieces of a fixed cycle of sizes, the way a file reader hands them over.
std::vector<float> streamed(StreamingResampler& r, const std::vector<float>& in, double ratio) {
  // Pieces of 1 and 7 samples can imply less than one new output sample, while the large ones
  // cover many at once.
  static constexpr size_t kPieces[] = {1, 4096, 333, 16384, 7, 2048};
  std::vector<float> out;
  size_t at = 0;
  for (size_t k = 0; at < in.size(); ++k) {
    const size_t n = std::min(kPieces[k % std::size(kPieces)], in.size() - at);
    EXPECT_TRUE(r.process(std::span<const float>(in).subspan(at, n), out));
    at += n;
    // Never ahead of what the input so far implies.
    EXPECT_LE(out.size(), static_cast<size_t>(std::floor(ratio * double(at))));
    // Holds after every piece because process appends to out and the counter runs over the whole
    // stream.
    EXPECT_EQ(out.size(), r.outputCount());
  }
  EXPECT_TRUE(r.finish(out));
  return out;
}

TEST(StreamingResampler, PiecesGiveTheOneShotResultAndLength) {
  struct Case {
    int from;
    size_t n;
  } cases[] = {{8000, 8000 * 3 + 1}, {22050, 22050 * 2}, {44100, 44100 + 7}, {48000, 48000 * 2 + 5},
               {96000, 96000 + 3},   {192000, 192000 + 11}, {1000, 1001},      {768000, 768000}};
  for (const auto& c : cases) {
    const auto in = sine(300, c.from, c.n);
    auto r = StreamingResampler::create(c.from, 16000);
    ASSERT_TRUE(r) << c.from;
    const auto got = streamed(*r, in, 16000.0 / c.from);
    const auto oneShot = resample(in, c.from, 16000);
    // For 44107 samples at 44100 Hz this is 16002.54, rounded to 16003. The floor bound in
    // streamed allows at most 16002 before finish, so finish has to add the last sample.
    const auto expected = static_cast<size_t>(std::llround(16000.0 * double(c.n) / c.from));
    ASSERT_EQ(got.size(), expected) << c.from;
    ASSERT_EQ(oneShot.size(), expected) << c.from;
    EXPECT_EQ(r->inputCount(), c.n);
    EXPECT_EQ(r->outputCount(), expected);
    double maxDiff = 0;
    for (size_t i = 0; i < expected; ++i) maxDiff = std::max(maxDiff, std::abs(double(got[i]) - oneShot[i]));
    EXPECT_LE(maxDiff, 1e-6) << c.from;
  }
}

TEST(StreamingResampler, EqualRatesPassThroughAndUnusableRatesAreRefused) {
  const auto in = sine(300, 16000, 5000);
  auto same = StreamingResampler::create(16000, 16000);
  ASSERT_TRUE(same);
  // With equal rates the samples must match exactly, without the 1e-6 tolerance used above.
  EXPECT_EQ(streamed(*same, in, 1.0), in);
  for (auto [from, to] : {std::pair{0, 16000}, {-8000, 16000}, {16000, 0}}) EXPECT_FALSE(StreamingResampler::create(from, to)) << from << " -> " << to;
}

TEST(StreamingResampler, AnInputTooShortForOneOutputSampleFails) {
  auto r = StreamingResampler::create(48000, 16000);
  ASSERT_TRUE(r);
  std::vector<float> out;
  const float one = 0.5f;
  // Accepting the sample is not yet an error, since more input could follow; only finish can tell
  // that the total is too short.
  EXPECT_TRUE(r->process({&one, 1}, out));
  EXPECT_FALSE(r->finish(out));  // round(1/3) = 0 samples
  EXPECT_FALSE(r->process({&one, 1}, out));  // no input after the end
}

}  // namespace
}  // namespace brintle::audio
