// Sample-rate conversion of float samples (libsoxr underneath).
//
// SampleRateConverter is a streaming band-limited resampler for interleaved
// 32-bit float frames. Output is time-aligned with the input (the filter delay
// is compensated), keeps its filter state from one `process` call to the
// next, and `drain` flushes what the filter still holds at the end of the
// input. One object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>


namespace brintle::platform {

enum class SampleRateQuality {
  standard,  // the converter's default (20-bit precision, small roll-off)
  highest,   // the most precise filter the converter offers
};

class SampleRateConverter {
 public:
  // nullptr when the rates or channel count are unusable or the converter
  // cannot be made.
  static std::unique_ptr<SampleRateConverter> create(double inputRate, double outputRate, unsigned channels,
                                                     SampleRateQuality quality = SampleRateQuality::standard);
  ~SampleRateConverter();
  SampleRateConverter(const SampleRateConverter&) = delete;
  SampleRateConverter& operator=(const SampleRateConverter&) = delete;

  // Feeds `frames` interleaved frames and appends every frame the converter
  // can produce so far to `out`. False on a conversion error.
  bool process(const float* input, size_t frames, std::vector<float>& out);
  // Ends the input and appends the remaining output. False on error. After
  // draining, the object accepts no further input.
  bool drain(std::vector<float>& out);

  double inputRate() const { return inputRate_; }
  double outputRate() const { return outputRate_; }
  unsigned channels() const { return channels_; }

 private:
  SampleRateConverter(void* handle, double inputRate, double outputRate, unsigned channels);
  bool run(const float* input, size_t frames, std::vector<float>& out);

  void* handle_;
  double inputRate_;
  double outputRate_;
  unsigned channels_;
  bool drained_ = false;
};

}  // namespace brintle::platform
