// Sample-rate conversion of mono float samples.
//
// `resample` converts a complete mono buffer from one integer rate to another
// with a band-limited converter, drains the converter to the end of the input
// and returns exactly round(to / from × n) samples (cut or padded with zeros
// at the end). It never fails: when the conversion cannot be done it returns
// the input unchanged. Stateless and thread-safe.
//
// `StreamingResampler` does the same conversion on a stream of pieces, with
// memory bounded by the filter, not the stream: the concatenation of what it
// hands out is the same length, round(to / from × total input), and it
// reports failures instead of passing samples through. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace brintle::platform {
class SampleRateConverter;
}

namespace brintle::audio {

enum class ResampleQuality {
  standard,   // the converter's default algorithm and quality
  mastering,  // the most precise filter the converter offers
};

std::vector<float> resample(std::span<const float> samples, int from, int to,
                            ResampleQuality quality = ResampleQuality::standard);

// The expected output length round(ratio × inputFrames), and the cut-or-pad
// step that enforces it. Absent when the expected length is 0 or less or the
// drained output is empty (the conversion counts as failed).
std::optional<std::vector<float>> fitToExpectedLength(std::vector<float> drained, double ratio, size_t inputFrames);

class StreamingResampler {
 public:
  // Absent when no converter can be made between the two rates (a rate of 0
  // or less, or a ratio the converter refuses). Equal rates pass samples
  // through unchanged.
  static std::unique_ptr<StreamingResampler> create(int from, int to,
                                                    ResampleQuality quality = ResampleQuality::standard);
  ~StreamingResampler();
  StreamingResampler(const StreamingResampler&) = delete;
  StreamingResampler& operator=(const StreamingResampler&) = delete;

  // Feeds the next input samples and appends the output that is ready to
  // `out`. False when the converter fails.
  bool process(std::span<const float> input, std::vector<float>& out);
  // Ends the input and appends the rest, so that everything handed out is
  // exactly round(to / from × inputCount()) samples. False when the converter
  // fails or that length is 0 while there was input.
  bool finish(std::vector<float>& out);

  uint64_t inputCount() const { return consumed_; }
  uint64_t outputCount() const { return emitted_; }

 private:
  StreamingResampler(int from, int to, std::unique_ptr<platform::SampleRateConverter> converter);
  // Moves pending output to `out`, at most up to `limit` samples in total.
  void release(uint64_t limit, std::vector<float>& out);

  int from_;
  int to_;
  std::unique_ptr<platform::SampleRateConverter> converter_;  // absent for equal rates
  std::vector<float> pending_;  // converted, not yet handed out
  uint64_t consumed_ = 0;
  uint64_t emitted_ = 0;
  bool finished_ = false;
};

}  // namespace brintle::audio

// The name the recognizer and the feature extractor use.
namespace brintle::audio::AudioFileLoader {
using brintle::audio::resample;
using brintle::audio::ResampleQuality;
}  // namespace brintle::audio::AudioFileLoader
