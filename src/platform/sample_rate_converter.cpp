#include "platform/sample_rate_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brintle::platform {

namespace {
soxr_t H(void* h) { return static_cast<soxr_t>(h); }
}  // namespace

std::unique_ptr<SampleRateConverter> SampleRateConverter::create(double inputRate, double outputRate,
                                                                 unsigned channels, SampleRateQuality quality) {
  if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) || !std::isfinite(outputRate) ||
      channels == 0 || channels > 256) {
    return nullptr;
  }
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = quality == SampleRateQuality::highest ? soxr_quality_spec(SOXR_32_BITQ, 0)
                                                                : soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = nullptr;
  soxr_t h = soxr_create(inputRate, outputRate, channels, &err, &io, &q, nullptr);
  if (err != nullptr || h == nullptr) {
    if (h != nullptr) soxr_delete(h);
    return nullptr;
  }
  return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(h, inputRate, outputRate, channels));
}

SampleRateConverter::SampleRateConverter(void* handle, double inputRate, double outputRate, unsigned channels)
    : handle_(handle), inputRate_(inputRate), outputRate_(outputRate), channels_(channels) {}

SampleRateConverter::~SampleRateConverter() { soxr_delete(H(handle_)); }

bool SampleRateConverter::run(const float* input, size_t frames, std::vector<float>& out) {
  const double ratio = outputRate_ / inputRate_;
  const size_t chunk = std::max<size_t>(256, static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 64);
  size_t consumed = 0;
  for (;;) {
    const size_t base = out.size();
    out.resize(base + chunk * channels_);
    size_t idone = 0;
    size_t odone = 0;
    const bool ending = input == nullptr;
    soxr_error_t err = soxr_process(H(handle_), ending ? nullptr : input + consumed * channels_,
                                    ending ? 0 : frames - consumed, ending ? nullptr : &idone,
                                    out.data() + base, chunk, &odone);
    out.resize(base + odone * channels_);
    if (err != nullptr) return false;
    consumed += idone;
    if (ending) {
      if (odone == 0) return true;
    } else if (consumed >= frames && odone < chunk) {
      return true;
    } else if (idone == 0 && odone == 0) {
      return false;  // no progress
    }
  }
}

bool SampleRateConverter::process(const float* input, size_t frames, std::vector<float>& out) {
  if (drained_) return false;
  if (frames == 0) return true;
  if (input == nullptr) return false;
  return run(input, frames, out);
}

bool SampleRateConverter::drain(std::vector<float>& out) {
  if (drained_) return true;
  drained_ = true;
  return run(nullptr, 0, out);
}

// ---------------------------------------------------------------------------
// Capture-format converter.

bool isConvertibleFormat(const StreamDescription& f) {
  if (!(f.sampleRate > 0) || !std::isfinite(f.sampleRate) || f.channelsPerFrame == 0 || f.channelsPerFrame > 64) {
    return false;
  }
  if (f.isFloat) return f.bitsPerChannel == 32 || f.bitsPerChannel == 64;
  return f.isSignedInteger && (f.bitsPerChannel == 16 || f.bitsPerChannel == 24 || f.bitsPerChannel == 32);
}

namespace {

// Reads one sample of the given layout at `p` as a float in [-1, 1).
float readSample(const uint8_t* p, const StreamDescription& f) {
  const unsigned bytes = f.bitsPerChannel / 8;
  uint8_t b[8];
  if (f.isBigEndian) {
    for (unsigned i = 0; i < bytes; ++i) b[i] = p[bytes - 1 - i];
  } else {
    std::memcpy(b, p, bytes);
  }
  if (f.isFloat) {
    if (bytes == 4) {
      float v;
      std::memcpy(&v, b, 4);
      return v;
    }
    double v;
    std::memcpy(&v, b, 8);
    return static_cast<float>(v);
  }
  switch (bytes) {
    case 2: {
      int16_t v;
      std::memcpy(&v, b, 2);
      return static_cast<float>(v) / 32768.0f;
    }
    case 3: {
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

class StreamConverter final : public AudioConverter {
 public:
  StreamConverter(const StreamDescription& input, double targetRate)
      : input_(input), targetRate_(targetRate), passThroughRate_(std::abs(input.sampleRate - targetRate) < 1e-9) {
    if (!passThroughRate_) resampler_ = SampleRateConverter::create(input.sampleRate, targetRate, 1);
  }
  bool ok() const { return passThroughRate_ || resampler_ != nullptr; }

  std::optional<std::vector<float>> convert(const SampleBuffer& buffer, int64_t capacityFrames) override {
    if (capacityFrames <= 0 || buffer.frameCount <= 0) return std::nullopt;
    const StreamDescription& f = input_;
    const unsigned bytes = f.bitsPerChannel / 8;
    const unsigned ch = f.channelsPerFrame;
    int64_t frames = buffer.frameCount;
    // Never read past the data actually present.
    if (f.isNonInterleaved) {
      if (buffer.buffers.size() < ch) return std::nullopt;
      for (unsigned c = 0; c < ch; ++c) {
        frames = std::min<int64_t>(frames, static_cast<int64_t>(buffer.buffers[c].size() / bytes));
      }
    } else {
      if (buffer.buffers.empty()) return std::nullopt;
      frames = std::min<int64_t>(frames, static_cast<int64_t>(buffer.buffers[0].size() / (bytes * ch)));
    }
    if (frames <= 0) return std::nullopt;

    mono_.assign(static_cast<size_t>(frames), 0.0f);
    const float scale = 1.0f / static_cast<float>(ch);
    for (unsigned c = 0; c < ch; ++c) {
      const uint8_t* base = f.isNonInterleaved ? buffer.buffers[c].data() : buffer.buffers[0].data() + c * bytes;
      const size_t stride = f.isNonInterleaved ? bytes : static_cast<size_t>(bytes) * ch;
      for (int64_t i = 0; i < frames; ++i) mono_[static_cast<size_t>(i)] += readSample(base + i * stride, f);
    }
    if (ch > 1) {
      for (float& v : mono_) v *= scale;
    }

    if (passThroughRate_) {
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
  StreamDescription input_;
  double targetRate_;
  bool passThroughRate_;
  std::unique_ptr<SampleRateConverter> resampler_;
  std::vector<float> mono_;
  std::vector<float> pending_;
};

}  // namespace

std::unique_ptr<AudioConverter> makeStreamConverter(const StreamDescription& input, double targetRate) {
  if (!isConvertibleFormat(input) || !(targetRate > 0) || !std::isfinite(targetRate)) return nullptr;
  auto c = std::make_unique<StreamConverter>(input, targetRate);
  if (!c->ok()) return nullptr;
  return c;
}

}  // namespace brintle::platform
