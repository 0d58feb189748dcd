/*
 * Wraps a soxr stream behind a factory that checks its arguments, and appends converted frames to
 * the caller's vector chunk by chunk. Feeding and flushing share one loop, run, in which a null
 * input pointer marks the end of the input. Once drain has been called, process refuses more
 * input, whatever the flush returned.
 */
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
  // The negated comparisons also reject NaN, which compares false with everything; isfinite then
  // rules out infinity.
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
  // Room for the expected output plus a margin, in frames: 1000 frames from 16000 to 48000 Hz give
  // 3000 + 64 = 3064. Draining passes 0 frames and so gets the minimum of 256.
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
    // Trimmed before the error check, so the caller never sees the unfilled tail, even on failure.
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
  // A null pointer must not reach run from here, as it would end the stream.
  if (input == nullptr) return false;
  return run(input, frames, out);
}

bool SampleRateConverter::drain(std::vector<float>& out) {
  if (drained_) return true;
  drained_ = true;
  return run(nullptr, 0, out);
}

}  // namespace brintle::platform
