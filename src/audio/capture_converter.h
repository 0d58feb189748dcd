// Conversion of captured audio to what the recognizer takes: 16 kHz mono
// float samples, from any layout the capture may deliver (16-, 24- or 32-bit
// signed integers, 32- or 64-bit floats, either byte order, interleaved or one
// buffer per channel, any rate). Float samples that are not finite (NaN,
// infinities) become 0 before anything else sees them. Also the host's PCM
// text form (base64 of 16-bit little-endian samples).
//
// `AudioConverter` is one stream of one input format: it reads the samples as
// float, averages the channels to mono and resamples with its filter state
// kept from buffer to buffer (the stream is never ended, so seams do not
// click). `CaptureConverter` is what a capture session holds: it passes
// 16 kHz mono float buffers straight through and converts everything else with
// one AudioConverter per input format, made again when the format changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_services.h"

namespace brintle::audio {

// A streaming converter from one input format to 32-bit float mono at a
// target rate. One object is used by one thread at a time.
class AudioConverter {
 public:
  virtual ~AudioConverter() = default;
  // Converts one buffer into at most `capacityFrames` output frames (what does
  // not fit waits for the next call); absent on a conversion error or when the
  // buffer holds no frame.
  virtual std::optional<std::vector<float>> convert(const platform::SampleBuffer& buffer, int64_t capacityFrames) = 0;
};

// Makes the converter for one input format; nullptr when it cannot.
using AudioConverterFactory =
    std::function<std::unique_ptr<AudioConverter>(const platform::StreamDescription& input, double targetRate)>;

// True when makeStreamConverter can read this layout (see the top of the file)
// at a positive rate with 1..64 channels.
bool isConvertibleFormat(const platform::StreamDescription& format);

// The converter of this library for `input`; nullptr when the format is not
// convertible or the resampler cannot be made.
std::unique_ptr<AudioConverter> makeStreamConverter(const platform::StreamDescription& input, double targetRate);

class CaptureConverter {
 public:
  static constexpr double targetRate = 16000.0;

  // `makeConverter` defaults to makeStreamConverter.
  explicit CaptureConverter(AudioConverterFactory makeConverter = nullptr);
  CaptureConverter(const CaptureConverter&) = delete;
  CaptureConverter& operator=(const CaptureConverter&) = delete;

  // The 16 kHz mono samples of one captured buffer; empty when the buffer is
  // not ready, has no format or data, or cannot be converted (dropped
  // silently). Mono float32 little-endian within 1 Hz of 16 kHz is copied as
  // it is. Otherwise the output of one buffer is bounded by
  // max(ceil(16000 / rate x frames) + 16, 64) frames. Called from one thread
  // at a time (the capture queue).
  std::vector<float> convert(const platform::SampleBuffer& buffer);

  // Forgets the cached converter (the next buffer starts a new stream). Safe
  // to call from any thread, also while `convert` runs.
  void reset();

 private:
  const AudioConverterFactory makeConverter_;
  std::mutex lock_;  // guards the cached converter and its format signature
  std::shared_ptr<AudioConverter> converter_;
  std::optional<std::string> signature_;
};

// Base64 of little-endian signed 16-bit samples (characters outside the
// alphabet skipped) to samples scaled by 1/32768; empty when the text does
// not decode or holds fewer than 2 bytes; an odd last byte is ignored.
std::vector<float> decodePcm16Base64(std::string_view text);

}  // namespace brintle::audio
