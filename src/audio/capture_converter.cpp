// Captured buffers to 16 kHz mono float: sample reading and channel mixing,
// the streaming resampler per format, and the host's base64 PCM.
#include "audio/capture_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/sample_rate_converter.h"
#include "runtime/base64.h"

namespace brintle::audio {

bool isConvertibleFormat(const platform::StreamDescription& f) {
  // The negated comparison makes a NaN rate fail as well. Zero channels must be refused because
  // StreamConverter divides by the channel count.
  if (!(f.sampleRate > 0) || !std::isfinite(f.sampleRate) || f.channelsPerFrame == 0 || f.channelsPerFrame > 64) {
    return false;
  }
  if (f.isFloat) return f.bitsPerChannel == 32 || f.bitsPerChannel == 64;
  return f.isSignedInteger && (f.bitsPerChannel == 16 || f.bitsPerChannel == 24 || f.bitsPerChannel == 32);
}

namespace {

// A captured value that is not a number (NaN, an infinity, a double beyond the
// float range) counts as silence: it would poison the level and, through the
// resampler's filter and the features, every later pass of the recognizer.
float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Reads one sample of the given layout at `p` as a float in [-1, 1).
float readSample(const uint8_t* p, const platform::StreamDescription& f) {
  const unsigned bytes = f.bitsPerChannel / 8;
  uint8_t b[8];
  // Puts the sample into b in little-endian order, which the copies below take as native values.
  // Copying also spares p any alignment requirement. The widths isConvertibleFormat admits fit the
  // 8 bytes of b.
  if (f.isBigEndian) {
    for (unsigned i = 0; i < bytes; ++i) b[i] = p[bytes - 1 - i];
  } else {
    std::memcpy(b, p, bytes);
  }
  if (f.isFloat) {
    if (bytes == 4) {
      float v;
      std::memcpy(&v, b, 4);
      return finiteOrZero(v);
    }
    double v;
    std::memcpy(&v, b, 8);
    return finiteOrZero(static_cast<float>(v));
  }
  switch (bytes) {
    case 2: {
      int16_t v;
      std::memcpy(&v, b, 2);
      return static_cast<float>(v) / 32768.0f;
    }
    case 3: {
      // The three bytes go to the top of the word so that the shift back spreads the sign: 00 00
      // 80 becomes 0x80000000, then -8388608, which scales to -1.0.
      int32_t v = static_cast<int32_t>((static_cast<uint32_t>(b[0]) << 8) | (static_cast<uint32_t>(b[1]) << 16) |
                                       (static_cast<uint32_t>(b[2]) << 24)) >>
                  8;
      return static_cast<float>(v) / 8388608.0f;
    }
    default: {
      int32_t v;
      std::memcpy(&v, b, 4);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
  }
}

// Reads, mixes and resamples one stream. makeStreamConverter checks the format and ok() before
// handing an object out, so convert relies on a supported layout and, unless the rate passes
// through, on a resampler being there. Bytes are read by the format given at construction; the
// format carried by the buffer is not consulted.
class StreamConverter final : public AudioConverter {
 public:
  StreamConverter(const platform::StreamDescription& input, double targetRate)
      : input_(input), targetRate_(targetRate), passThroughRate_(std::abs(input.sampleRate - targetRate) < 1e-9) {
    if (!passThroughRate_) resampler_ = platform::SampleRateConverter::create(input.sampleRate, targetRate, 1);
  }
  bool ok() const { return passThroughRate_ || resampler_ != nullptr; }

  std::optional<std::vector<float>> convert(const platform::SampleBuffer& buffer, int64_t capacityFrames) override {
    if (capacityFrames <= 0 || buffer.frameCount <= 0) return std::nullopt;
    const platform::StreamDescription& f = input_;
    const unsigned bytes = f.bitsPerChannel / 8;
    const unsigned ch = f.channelsPerFrame;
    int64_t frames = buffer.frameCount;
    // Never read past the data actually present.
    if (f.isNonInterleaved) {
      if (buffer.buffers.size() < ch) return std::nullopt;
      for (unsigned c = 0; c < ch; ++c) {
        // The shortest channel sets the frame count, so the mixing loop stays inside each buffer.
        frames = std::min<int64_t>(frames, static_cast<int64_t>(buffer.buffers[c].size() / bytes));
      }
    } else {
      if (buffer.buffers.empty()) return std::nullopt;
      // Only whole frames count: 10 bytes of 16-bit stereo, at 4 bytes a frame, give 2 frames.
      frames = std::min<int64_t>(frames, static_cast<int64_t>(buffer.buffers[0].size() / (bytes * ch)));
    }
    if (frames <= 0) return std::nullopt;

    mono_.assign(static_cast<size_t>(frames), 0.0f);
    const float scale = 1.0f / static_cast<float>(ch);
    for (unsigned c = 0; c < ch; ++c) {
      // In an interleaved buffer channel c starts c samples in and advances by a whole frame; with
      // separate buffers it starts at 0 and advances by one sample.
      const uint8_t* base = f.isNonInterleaved ? buffer.buffers[c].data() : buffer.buffers[0].data() + c * bytes;
      const size_t stride = f.isNonInterleaved ? bytes : static_cast<size_t>(bytes) * ch;
      for (int64_t i = 0; i < frames; ++i) mono_[static_cast<size_t>(i)] += readSample(base + i * stride, f);
    }
    if (ch > 1) {
      for (float& v : mono_) v *= scale;
    }

    if (passThroughRate_) {
      // Both branches append behind the samples left over from earlier calls, which keeps the
      // output in stream order.
      pending_.insert(pending_.end(), mono_.begin(), mono_.end());
    } else if (!resampler_->process(mono_.data(), mono_.size(), pending_)) {
      return std::nullopt;
    }
    // Hand out at most `capacityFrames`; anything beyond waits for the next call.
    const size_t n = std::min<size_t>(pending_.size(), static_cast<size_t>(capacityFrames));
    std::vector<float> out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

 private:
  platform::StreamDescription input_;
  double targetRate_;
  bool passThroughRate_;
  std::unique_ptr<platform::SampleRateConverter> resampler_;
  std::vector<float> mono_;
  std::vector<float> pending_;
};

}  // namespace

std::unique_ptr<AudioConverter> makeStreamConverter(const platform::StreamDescription& input, double targetRate) {
  if (!isConvertibleFormat(input) || !(targetRate > 0) || !std::isfinite(targetRate)) return nullptr;
  auto c = std::make_unique<StreamConverter>(input, targetRate);
  if (!c->ok()) return nullptr;
  return c;
}

// ---------------------------------------------------------------------------
// CaptureConverter

namespace {

// Width, byte order and channel count must match exactly because convert copies these buffers
// without going through readSample. The rate may be off by up to 1 Hz, and that difference is not
// resampled.
bool isFastPathFormat(const platform::StreamDescription& f) {
  return f.isFloat && !f.isBigEndian && f.bitsPerChannel == 32 && f.channelsPerFrame == 1 &&
         std::fabs(f.sampleRate - 16000.0) <= 1.0;
}

// Key of the cached converter, built from the format fields that StreamConverter reads. Stereo
// 32-bit float at 48 kHz in separate little-endian buffers, with the signed flag clear, has flags
// 1 + 8 and gives "48000.000000-2-9-32".
std::string formatSignature(const platform::StreamDescription& f) {
  unsigned flags = (f.isFloat ? 1u : 0u) | (f.isBigEndian ? 2u : 0u) | (f.isSignedInteger ? 4u : 0u) |
                   (f.isNonInterleaved ? 8u : 0u);
  return std::to_string(f.sampleRate) + "-" + std::to_string(f.channelsPerFrame) + "-" + std::to_string(flags) +
         "-" + std::to_string(f.bitsPerChannel);
}

}  // namespace

CaptureConverter::CaptureConverter(AudioConverterFactory makeConverter)
    : makeConverter_(makeConverter ? std::move(makeConverter) : AudioConverterFactory(makeStreamConverter)) {}

std::vector<float> CaptureConverter::convert(const platform::SampleBuffer& buffer) {
  if (!buffer.dataReady || !buffer.format) return {};
  if (buffer.buffers.empty()) return {};
  const platform::StreamDescription& format = *buffer.format;

  if (isFastPathFormat(format)) {
    const auto& bytes = buffer.buffers.front();
    // Whole floats are counted from the bytes present; frameCount is not consulted on this path.
    if (bytes.size() < 4) return {};
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    for (float& v : samples) v = finiteOrZero(v);
    return samples;
  }

  if (buffer.frameCount <= 0) return {};
  const std::string signature = formatSignature(format);
  std::shared_ptr<AudioConverter> converter;
  {
    // The lock covers just the cache, not the conversion. The local shared_ptr keeps the converter
    // alive if reset runs meanwhile, and this buffer then finishes on the old stream.
    std::lock_guard<std::mutex> g(lock_);
    if (converter_ && signature_ == signature) converter = converter_;
  }
  if (!converter) {
    std::unique_ptr<AudioConverter> made = makeConverter_(format, targetRate);
    // A failed creation leaves the cache as it was, so the factory is asked again at the next
    // buffer of this format.
    if (!made) return {};
    converter = std::move(made);
    std::lock_guard<std::mutex> g(lock_);
    converter_ = converter;
    signature_ = signature;
  }

  // The resampled length plus a margin: 480 frames at 48 kHz give 160 + 16 = 176, while 100 frames
  // at 44.1 kHz give 37 + 16 = 53, which is raised to 64.
  int64_t capacity = static_cast<int64_t>(std::ceil(targetRate / std::max(format.sampleRate, 1.0) *
                                                    static_cast<double>(buffer.frameCount))) +
                     16;
  capacity = std::max<int64_t>(capacity, 64);
  std::optional<std::vector<float>> out;
  try {
    out = converter->convert(buffer, capacity);
  } catch (const std::exception&) {
    // This buffer is lost, but the converter stays cached and takes the next one.
    return {};
  }
  if (!out) return {};
  // StreamConverter keeps to the capacity itself; a converter from a supplied factory might not.
  if (static_cast<int64_t>(out->size()) > capacity) out->resize(static_cast<size_t>(capacity));
  return std::move(*out);
}

void CaptureConverter::reset() {
  std::lock_guard<std::mutex> g(lock_);
  converter_.reset();
  signature_.reset();
}

std::vector<float> decodePcm16Base64(std::string_view text) {
  std::optional<std::vector<uint8_t>> bytes = runtime::decodeBase64Lenient(text);
  if (!bytes || bytes->size() < 2) return {};
  const size_t count = bytes->size() / 2;
  std::vector<float> samples(count);
  const uint8_t* b = bytes->data();
  for (size_t i = 0; i < count; ++i) {
    // Assembled from single bytes, so the host's byte order does not matter: 00 80 gives 0x8000,
    // which is -32768 and scales to -1.0.
    const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(b[2 * i]) | (static_cast<uint16_t>(b[2 * i + 1]) << 8));
    samples[i] = static_cast<float>(v) * (1.0f / 32768.0f);
  }
  return samples;
}

}  // namespace brintle::audio
