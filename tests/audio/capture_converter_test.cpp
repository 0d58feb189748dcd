/*
 * Checks how captured sample buffers of many layouts and rates become 16 kHz mono floats, and how
 * base64 PCM16 text is decoded. Tests describe a signal once as doubles per channel, and the
 * helpers encode it into the bytes of whatever layout is under test. Converters keep state between
 * calls: samples held by the filter or left over by the capacity come out of a later call. Buffers
 * of one stream must therefore go to the same converter in order, and tests that compare signals
 * use a fresh converter for each.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include "audio/capture_converter.h"
#include "platform/audio_services.h"
#include "platform/sample_rate_converter.h"

namespace brintle::audio {
namespace {

using platform::SampleBuffer;
using platform::SampleRateConverter;
using platform::StreamDescription;

// The signed flag is derived as the opposite of isFloat, so an unsigned integer layout can only be
// made by clearing the flag on the result, as the rejection test does.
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

// Appends one sample of bitsPerChannel / 8 bytes, at most eight. Integer formats need v below 1.0,
// as nothing is clamped: 1.0 at 16 bits becomes 32768, whose two low bytes read back as -1.0.
void putSample(std::vector<uint8_t>& out, double v, const StreamDescription& f) {
  uint8_t b[8];
  const unsigned n = f.bitsPerChannel / 8;
  if (f.isFloat && n == 4) {
    float x = static_cast<float>(v);
    std::memcpy(b, &x, 4);
  } else if (f.isFloat) {
    std::memcpy(b, &v, 8);
  } else {
    // Full scale is 2^(bits-1): at 16 bits 0.5 becomes 16384, and at 24 bits -0.25 becomes
    // -2097152, stored low byte first as 00 00 E0.
    const int64_t i = std::llround(v * std::ldexp(1.0, static_cast<int>(f.bitsPerChannel) - 1));
    for (unsigned k = 0; k < n; ++k) b[k] = static_cast<uint8_t>((static_cast<uint64_t>(i) >> (8 * k)) & 0xFF);
  }
  // The integer branch writes the low byte first, while the float branches copy the host's own
  // byte order, so this swap relies on a little-endian host.
  if (f.isBigEndian) std::reverse(b, b + n);
  out.insert(out.end(), b, b + n);
}

// channels[c][i] -> a SampleBuffer in the layout of `f`.
SampleBuffer pack(const std::vector<std::vector<double>>& channels, const StreamDescription& f) {
  SampleBuffer sb;
  sb.format = f;
  // The first channel sets the frame count, so there must be at least one channel and the others
  // must be as long. The number of channels is not checked against the format, which lets a test
  // build a buffer list that is too short.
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

// Input and output rates are equal, so output frame i must be the average of input frame i: frame
// 3 gives (-1.0 + 0.5) / 2 = -0.25. The values are multiples of 1/8, which 16 bits hold exactly,
// and they include the lowest integer value but not +1.0, which would wrap.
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
      EXPECT_NEAR((*out)[i], (left[i] + right[i]) / 2, 1e-4) << "bits " << f.bitsPerChannel << " i " << i;
    }
  }
  // A mono 16-bit stream passes its values straight through.
  auto mono = makeStreamConverter(fmt(16000, 1, false, 16, false), 16000);
  auto out = mono->convert(pack({{0.5, -0.5}}, fmt(16000, 1, false, 16, false)), 10);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<float>{0.5f, -0.5f}));
}

// The factory reports an unusable format with a null pointer, so callers must test the result
// before using it. Here 8-bit integers, 16-bit floats, a zero rate, zero channels and unsigned
// integers are refused.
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
  // One packed channel gives one buffer, while a converter for two non-interleaved channels needs
  // two.
  SampleBuffer shortList = pack({{0.1, 0.2}}, fmt(16000, 1, true, 32, true));
  EXPECT_FALSE(conv->convert(shortList, 64));
  EXPECT_TRUE(conv->convert(pack({{0.1}, {0.3}}, fmt(16000, 2, true, 32, true)), 64));
}

// 48 kHz stereo in 1024-frame buffers gives the same samples as one
// conversion of the whole signal: no clicks or gaps at buffer seams.
TEST(StreamConverter, BufferSeamsMatchAOneShotConversion) {
  const StreamDescription f = fmt(48000, 2, true, 32, false);
  // One second of input. It is no multiple of 1024, so the last of the 47 buffers holds only 896
  // frames and a short buffer is covered too.
  const size_t total = 48000;
  std::vector<double> l(total), r(total);
  std::vector<float> monoIn(total);
  for (size_t i = 0; i < total; ++i) {
    l[i] = 0.4 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0);
    r[i] = 0.3 * std::sin(2 * std::numbers::pi * 1250 * i / 48000.0);
    // The reference is mixed by hand and skips the layout reader. The channels carry different
    // tones, so losing one of them would show.
    monoIn[i] = static_cast<float>((l[i] + r[i]) / 2);
  }
  auto oneShot = SampleRateConverter::create(48000, 16000, 1);
  std::vector<float> whole;
  ASSERT_TRUE(oneShot->process(monoIn.data(), monoIn.size(), whole));
  // Draining appends the tail that the filter still holds; without it the reference would fall
  // short of 16000 samples.
  ASSERT_TRUE(oneShot->drain(whole));
  ASSERT_NEAR(static_cast<double>(whole.size()), 16000.0, 1.0);

  auto conv = makeStreamConverter(f, 16000);
  std::vector<float> streamed;
  for (size_t at = 0; at < total; at += 1024) {
    const size_t n = std::min<size_t>(1024, total - at);
    std::vector<double> bl(l.begin() + at, l.begin() + at + n), br(r.begin() + at, r.begin() + at + n);
    // The expected output rounded up, plus 16 spare: 1024 / 3 gives 342 and so 358, and the last
    // 896 frames give 299 + 16 = 315.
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
  // Also keeps the loop below from reading past the end of the reference.
  ASSERT_LE(streamed.size(), whole.size());
  double maxDiff = 0;
  for (size_t i = 0; i < streamed.size(); ++i) maxDiff = std::max(maxDiff, double(std::abs(streamed[i] - whole[i])));
  EXPECT_LT(maxDiff, 1e-6);
}

TEST(StreamConverter, OutputBeyondTheCapacityWaitsForTheNextCall) {
  const StreamDescription f = fmt(16000, 1, true, 32, true);
  auto conv = makeStreamConverter(f, 16000);
  std::vector<double> a(100), b(100);
  // A ramp, so each value tells its place in the stream. The first call delivers 60 samples and
  // keeps 40; the second delivers those 40 and then its own 100, running from a[60] = 0.060 to
  // b[99] = 0.199.
  for (int i = 0; i < 100; ++i) a[i] = i / 1000.0, b[i] = (100 + i) / 1000.0;
  auto first = conv->convert(pack({a}, f), 60);
  auto second = conv->convert(pack({b}, f), 1000);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 60u);
  ASSERT_EQ(second->size(), 140u);
  EXPECT_NEAR((*second)[0], 0.060f, 1e-6);
  EXPECT_NEAR((*second)[139], 0.199f, 1e-6);
}

// Every layout and rate the capture may deliver, through the session's
// converter in 1024-frame buffers: a 440 Hz tone (0.5 left, 0.3 right) comes
// out as the 16 kHz mono tone of amplitude 0.4.
TEST(CaptureConverter, EveryLayoutAndRateGivesThe16kMonoSine) {
  struct Case {
    const char* name;
    StreamDescription format;
  };
  const Case cases[] = {
      {"int16 48k interleaved", fmt(48000, 2, false, 16, false)},
      {"int16 44.1k big-endian", fmt(44100, 2, false, 16, false, true)},
      {"int24 48k non-interleaved", fmt(48000, 2, false, 24, true)},
      {"int24 44.1k big-endian non-interleaved", fmt(44100, 2, false, 24, true, true)},
      {"int32 44.1k interleaved", fmt(44100, 2, false, 32, false)},
      {"int32 16k big-endian", fmt(16000, 2, false, 32, false, true)},
      {"float32 48k non-interleaved", fmt(48000, 2, true, 32, true)},
      {"float32 44.1k big-endian", fmt(44100, 2, true, 32, false, true)},
      {"float64 48k interleaved", fmt(48000, 2, true, 64, false)},
      {"float64 16k big-endian non-interleaved", fmt(16000, 2, true, 64, true, true)},
      {"float32 mono 16k (copied as it is)", fmt(16000, 1, true, 32, true)},
  };
  const double freq = 440, seconds = 0.5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamDescription& f = c.format;
    const size_t total = static_cast<size_t>(f.sampleRate * seconds);
    std::vector<double> left(total), right(total);
    for (size_t i = 0; i < total; ++i) {
      const double s = std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / f.sampleRate);
      // Mono has nothing to average, so it starts at the amplitude that stereo reaches by (0.5 +
      // 0.3) / 2 = 0.4.
      left[i] = f.channelsPerFrame == 1 ? 0.4 * s : 0.5 * s;
      right[i] = 0.3 * s;
    }
    // This converter takes its format from the buffers, not from its constructor. One instance
    // serves the whole tone, so the filter carries over the seams.
    CaptureConverter converter;
    std::vector<float> out;
    for (size_t at = 0; at < total; at += 1024) {
      const size_t n = std::min<size_t>(1024, total - at);
      std::vector<std::vector<double>> channels{{left.begin() + at, left.begin() + at + n}};
      if (f.channelsPerFrame == 2) channels.emplace_back(right.begin() + at, right.begin() + at + n);
      const auto part = converter.convert(pack(channels, f));
      out.insert(out.end(), part.begin(), part.end());
    }
    // The filter holds back only its look-ahead at the end of the stream.
    ASSERT_GT(out.size(), 16000 * seconds - 800);
    ASSERT_LE(out.size(), 16000 * seconds);
    double maxDiff = 0;
    for (size_t i = 200; i < out.size(); ++i) {  // past the onset of the tone
      // The expected tone starts at phase zero, like the input, so an output shifted in time by
      // the filter would fail as surely as one of the wrong amplitude.
      const double want = 0.4 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / 16000.0);
      maxDiff = std::max(maxDiff, std::abs(out[i] - want));
    }
    EXPECT_LT(maxDiff, 1e-3);
  }
}

TEST(CaptureConverter, UnreadableBuffersGiveNothing) {
  CaptureConverter converter;
  SampleBuffer notReady = pack({{0.1, 0.2}}, fmt(16000, 1, true, 32, true));
  notReady.dataReady = false;
  SampleBuffer noFormat = pack({{0.1, 0.2}}, fmt(16000, 1, true, 32, true));
  noFormat.format.reset();
  // Packed as valid 16-bit data and relabelled afterwards, so only the description makes it
  // unreadable.
  SampleBuffer eightBit = pack({{0.1, 0.2}}, fmt(16000, 1, false, 16, false));
  eightBit.format->bitsPerChannel = 8;
  // All go through one converter, and the good buffer after them shows that a refused buffer does
  // not spoil later ones.
  for (const auto* b : {&notReady, &noFormat, &eightBit}) EXPECT_TRUE(converter.convert(*b).empty());
  EXPECT_EQ(converter.convert(pack({{0.5, -0.5}}, fmt(16000, 1, false, 16, false))),
            (std::vector<float>{0.5f, -0.5f}));
}

// NaN and infinities (and doubles beyond the float range) count as silence,
// before resampling, so nothing that is not finite reaches a level or the
// recognizer and the filter does not smear them over their neighbours.
TEST(CaptureConverter, NonFiniteSamplesCountAsSilence) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  for (const StreamDescription& f : {fmt(16000, 1, true, 32, true), fmt(48000, 2, true, 32, false),
                                     fmt(16000, 1, true, 64, false)}) {
    SCOPED_TRACE(std::to_string(f.sampleRate) + " Hz, " + std::to_string(f.bitsPerChannel) + " bit, " +
                 std::to_string(f.channelsPerFrame) + " channels");
    const size_t total = static_cast<size_t>(f.sampleRate / 10);
    std::vector<double> clean(total), hostile(total);
    for (size_t i = 0; i < total; ++i) clean[i] = 0.3 * std::sin(static_cast<double>(i) / 7.0);
    hostile = clean;
    for (size_t i = 100; i < total; i += 97) {
      // The step of 97 leaves remainder 1 when divided by 3, so the kinds take turns: 100 gives
      // -inf, 197 inf or 1e300, 294 NaN. 1e300 is finite as a double and only overflows once
      // narrowed to float, so it is used where the format carries doubles.
      hostile[i] = i % 3 == 0 ? nan : i % 3 == 1 ? -inf : (f.bitsPerChannel == 64 ? 1e300 : inf);
      clean[i] = 0;
    }
    std::vector<std::vector<double>> a{clean}, b{hostile};
    if (f.channelsPerFrame == 2) {
      a.push_back(clean);
      b.push_back(hostile);
    }
    CaptureConverter ca, cb;
    const std::vector<float> want = ca.convert(pack(a, f)), got = cb.convert(pack(b, f));
    // Two empty results would compare equal and prove nothing.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got, want);
  }
}

// --- decodePcm16Base64 ------------------------------------------------------

TEST(DecodePcm16Base64, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<float> expected;
  };
  // Samples are 16-bit integers over 32768, so the lowest is exactly -1.0 and the highest stays
  // just below 1.0. Malformed text gives an empty vector, the same as empty text, so a caller
  // cannot tell the two apart.
  const Case cases[] = {
      {"extremes", "AID/fw==", {-1.0f, 32767.0f / 32768.0f}},
      {"line breaks and blanks skipped", "AI\r\nD/ fw==\n", {-1.0f, 32767.0f / 32768.0f}},
      {"single byte", "AA==", {}},
      {"odd last byte ignored", "AIB/", {-1.0f}},
      {"zero and one", "AAABAA==", {0.0f, 1.0f / 32768.0f}},
      {"not base64 (incomplete group)", "AAA", {}},
      {"data after padding", "AA==AAAA", {}},
      {"empty", "", {}},
      {"only foreign characters", "@@@ !!", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodePcm16Base64(c.text), c.expected) << c.name;
}


// This is already the converter's output rate, channel count and sample type, the case listed
// above as copied as it is. A change here would send captures through mixing or resampling
// instead.
TEST(RequestedCaptureFormat, IsFloat32Mono16kNonInterleavedLittleEndian) {
  auto f = platform::requestedCaptureFormat();
  EXPECT_EQ(f.sampleRate, 16000.0);
  EXPECT_TRUE(f.isFloat);
  EXPECT_FALSE(f.isBigEndian);
  EXPECT_TRUE(f.isNonInterleaved);
  EXPECT_EQ(f.bitsPerChannel, 32u);
  EXPECT_EQ(f.channelsPerFrame, 1u);
}

}  // namespace
}  // namespace brintle::audio
