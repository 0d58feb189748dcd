/*
 * Exercises the stream converter, which turns capture buffers of many sample layouts into mono
 * float samples at a target rate. Small helpers describe a layout and encode plain doubles in it,
 * so the tests can compare the output with simple arithmetic. A converter keeps state between
 * calls, both filter history and output that did not fit, so the seam and capacity tests feed one
 * converter several buffers in order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/audio_services.h"
#include "platform/sample_rate_converter.h"

namespace brintle::platform {
namespace {

StreamDescription fmt(double rate, unsigned ch, bool isFloat, unsigned bits, bool nonInterleaved, bool bigEndian = false) {
  StreamDescription d;
  d.sampleRate = rate;
  d.channelsPerFrame = ch;
  d.isFloat = isFloat;
  d.isSignedInteger = !isFloat;
  d.bitsPerChannel = bits;
  d.isNonInterleaved = nonInterleaved;
  d.isBigEndian = bigEndian;
  return d;
}

// Appends v as one sample in the layout of f. Integer values have to stay below 1.0: at 16 bits,
// 1.0 would scale to 32768, whose low two bytes read back as -32768.
void putSample(std::vector<uint8_t>& out, double v, const StreamDescription& f) {
  uint8_t b[8];
  const unsigned n = f.bitsPerChannel / 8;
  if (f.isFloat && n == 4) {
    float x = static_cast<float>(v);
    std::memcpy(b, &x, 4);
  } else if (f.isFloat) {
    std::memcpy(b, &v, 8);
  } else {
    // Full scale is 2^(bits-1), so at 24 bits 0.5 becomes 4194304, or 0x400000, and is stored as
    // 00 00 40.
    const int64_t i = std::llround(v * std::ldexp(1.0, static_cast<int>(f.bitsPerChannel) - 1));
    for (unsigned k = 0; k < n; ++k) b[k] = static_cast<uint8_t>((static_cast<uint64_t>(i) >> (8 * k)) & 0xFF);
  }
  // Reversing gives big-endian order because the bytes were laid out lowest first: the integer
  // loop does so itself, the float copies rely on a little-endian machine.
  if (f.isBigEndian) std::reverse(b, b + n);
  out.insert(out.end(), b, b + n);
}

// channels[c][i] -> a SampleBuffer in the layout of `f`.
SampleBuffer pack(const std::vector<std::vector<double>>& channels, const StreamDescription& f) {
  SampleBuffer sb;
  sb.format = f;
  sb.frameCount = static_cast<int64_t>(channels[0].size());
  if (f.isNonInterleaved) {
    for (const auto& ch : channels) {
      sb.buffers.emplace_back();
      for (double v : ch) putSample(sb.buffers.back(), v, f);
    }
  } else {
    sb.buffers.emplace_back();
    for (size_t i = 0; i < channels[0].size(); ++i)
      for (const auto& ch : channels) putSample(sb.buffers.back(), ch[i], f);
  }
  return sb;
}

TEST(StreamConverter, ReadsEveryLayoutAndAveragesChannelsToMono) {
  const std::vector<double> left = {0.5, -0.25, 0.125, -1.0, 0.0, 0.75};
  const std::vector<double> right = {0.25, 0.25, -0.125, 0.5, 0.5, -0.75};
  const StreamDescription layouts[] = {
      fmt(16000, 2, true, 32, false),  fmt(16000, 2, true, 32, true),  fmt(16000, 2, true, 32, false, true),
      fmt(16000, 2, true, 64, false),  fmt(16000, 2, false, 16, false), fmt(16000, 2, false, 16, true, true),
      fmt(16000, 2, false, 24, false), fmt(16000, 2, false, 32, true),  fmt(16000, 2, false, 32, false, true),
  };
  for (const auto& f : layouts) {
    auto conv = makeStreamConverter(f, 16000);
    ASSERT_NE(conv, nullptr) << f.bitsPerChannel;
    auto out = conv->convert(pack({left, right}, f), 64);
    ASSERT_TRUE(out) << f.bitsPerChannel;
    ASSERT_EQ(out->size(), left.size());
    for (size_t i = 0; i < left.size(); ++i) {
      // The first frame gives (0.5 + 0.25) / 2 = 0.375. The inputs are multiples of 1/8 and so
      // exact even at 16 bits; the tolerance is about three 16-bit steps.
      EXPECT_NEAR((*out)[i], (left[i] + right[i]) / 2, 1e-4) << "bits " << f.bitsPerChannel << " i " << i;
    }
  }
  // A mono 16-bit stream passes its values straight through.
  auto mono = makeStreamConverter(fmt(16000, 1, false, 16, false), 16000);
  auto out = mono->convert(pack({{0.5, -0.5}}, fmt(16000, 1, false, 16, false)), 10);
  ASSERT_TRUE(out);
  // Exact equality holds because 0.5 is stored as 16384 and 16384 / 32768 is 0.5 again; a divisor
  // of 32767 would miss it.
  EXPECT_EQ(*out, (std::vector<float>{0.5f, -0.5f}));
}

// A null converter is the refusal: 8-bit integers, 16-bit floats, a zero rate, zero channels and
// unsigned integers are each turned down at creation, before a buffer is seen.
TEST(StreamConverter, RejectsLayoutsItCannotRead) {
  EXPECT_EQ(makeStreamConverter(fmt(16000, 1, false, 8, false), 16000), nullptr);
  EXPECT_EQ(makeStreamConverter(fmt(16000, 1, true, 16, false), 16000), nullptr);
  EXPECT_EQ(makeStreamConverter(fmt(0, 1, true, 32, false), 16000), nullptr);
  EXPECT_EQ(makeStreamConverter(fmt(16000, 0, true, 32, false), 16000), nullptr);
  StreamDescription unsignedInt = fmt(16000, 1, false, 16, false);
  unsignedInt.isSignedInteger = false;
  EXPECT_EQ(makeStreamConverter(unsignedInt, 16000), nullptr);
  // Too short a buffer list or no frames: that buffer fails, the next still works.
  auto conv = makeStreamConverter(fmt(16000, 2, true, 32, true), 16000);
  // The converter was made for two planar channels, and this pack call yields one buffer.
  SampleBuffer shortList = pack({{0.1, 0.2}}, fmt(16000, 1, true, 32, true));
  EXPECT_FALSE(conv->convert(shortList, 64));
  EXPECT_TRUE(conv->convert(pack({{0.1}, {0.3}}, fmt(16000, 2, true, 32, true)), 64));
}

// 48 kHz stereo in 1024-frame buffers gives the same samples as one
// conversion of the whole signal: no clicks or gaps at buffer seams.
TEST(StreamConverter, BufferSeamsMatchAOneShotConversion) {
  const StreamDescription f = fmt(48000, 2, true, 32, false);
  const size_t total = 48000;
  std::vector<double> l(total), r(total);
  std::vector<float> monoIn(total);
  for (size_t i = 0; i < total; ++i) {
    l[i] = 0.4 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0);
    r[i] = 0.3 * std::sin(2 * std::numbers::pi * 1250 * i / 48000.0);
    monoIn[i] = static_cast<float>((l[i] + r[i]) / 2);
  }
  auto oneShot = SampleRateConverter::create(48000, 16000, 1);
  std::vector<float> whole;
  ASSERT_TRUE(oneShot->process(monoIn.data(), monoIn.size(), whole));
  // Draining pushes out the tail the filter holds back; without it the reference would fall short
  // of its full length.
  ASSERT_TRUE(oneShot->drain(whole));
  ASSERT_NEAR(static_cast<double>(whole.size()), 16000.0, 1.0);

  auto conv = makeStreamConverter(f, 16000);
  std::vector<float> streamed;
  for (size_t at = 0; at < total; at += 1024) {
    const size_t n = std::min<size_t>(1024, total - at);
    std::vector<double> bl(l.begin() + at, l.begin() + at + n), br(r.begin() + at, r.begin() + at + n);
    // 1024 frames at a third of the rate need 341.33 output samples, rounded up to 342, and 16
    // spare ones make 358.
    const int64_t capacity = static_cast<int64_t>(std::ceil(16000.0 / 48000.0 * n)) + 16;
    if (n == 1024) {
      EXPECT_EQ(capacity, 358);
    }
    auto out = conv->convert(pack({bl, br}, f), capacity);
    ASSERT_TRUE(out);
    EXPECT_LE(out->size(), static_cast<size_t>(capacity));
    streamed.insert(streamed.end(), out->begin(), out->end());
  }
  // The stream is never ended, so the filter still holds its last few
  // samples (its look-ahead, tens of milliseconds); everything delivered
  // matches the one-shot result.
  ASSERT_GT(streamed.size(), whole.size() - 800);
  ASSERT_LE(streamed.size(), whole.size());
  double maxDiff = 0;
  // Samples are compared index by index, so one dropped or repeated at a seam would shift the rest
  // and show up as a large difference.
  for (size_t i = 0; i < streamed.size(); ++i) maxDiff = std::max(maxDiff, double(std::abs(streamed[i] - whole[i])));
  EXPECT_LT(maxDiff, 1e-6);
}

TEST(StreamConverter, OutputBeyondTheCapacityWaitsForTheNextCall) {
  const StreamDescription f = fmt(16000, 1, true, 32, true);
  auto conv = makeStreamConverter(f, 16000);
  std::vector<double> a(100), b(100);
  for (int i = 0; i < 100; ++i) a[i] = i / 1000.0, b[i] = (100 + i) / 1000.0;
  auto first = conv->convert(pack({a}, f), 60);
  auto second = conv->convert(pack({b}, f), 1000);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 60u);
  // 40 samples of a were left over, 0.060 to 0.099, and come out ahead of the 100 of b, so the
  // last index, 139, holds 0.199.
  ASSERT_EQ(second->size(), 140u);
  EXPECT_NEAR((*second)[0], 0.060f, 1e-6);
  EXPECT_NEAR((*second)[139], 0.199f, 1e-6);
}

TEST(RequestedCaptureFormat, IsFloat32Mono16kNonInterleavedLittleEndian) {
  auto f = requestedCaptureFormat();
  EXPECT_EQ(f.sampleRate, 16000.0);
  EXPECT_TRUE(f.isFloat);
  EXPECT_FALSE(f.isBigEndian);
  EXPECT_TRUE(f.isNonInterleaved);
  EXPECT_EQ(f.bitsPerChannel, 32u);
  EXPECT_EQ(f.channelsPerFrame, 1u);
}

}  // namespace
}  // namespace brintle::platform
