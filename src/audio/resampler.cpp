/*
 * Runs mono samples through a platform converter while keeping the total output length tied to the
 * total input. Surplus output waits in pending_ between process calls; finish drains the converter
 * into it and then cuts or zero-pads to the rounded target. The one-shot resample drives the same
 * class over a whole buffer and falls back to a copy of its input.
 */
#include "audio/resampler.h"

#include <algorithm>
#include <cmath>

#include "platform/sample_rate_converter.h"

namespace brintle::audio {

std::optional<std::vector<float>> fitToExpectedLength(std::vector<float> drained, double ratio, size_t inputFrames) {
  const double expected = std::round(ratio * static_cast<double>(inputFrames));
  // The negated comparison also rejects a NaN length.
  if (!(expected > 0) || drained.empty()) return std::nullopt;
  drained.resize(static_cast<size_t>(expected), 0.0f);
  return drained;
}

std::vector<float> resample(std::span<const float> samples, int from, int to, ResampleQuality quality) {
  const auto unchanged = [&] { return std::vector<float>(samples.begin(), samples.end()); };
  if (from == to || samples.empty()) return unchanged();
  auto converter = StreamingResampler::create(from, to, quality);
  if (!converter) return unchanged();
  std::vector<float> out;
  out.reserve(static_cast<size_t>(std::ceil(static_cast<double>(samples.size()) * to / from)) + 4096);
  // Partial output is dropped on failure, so callers get either the full conversion or the input.
  if (!converter->process(samples, out) || !converter->finish(out)) return unchanged();
  return out;
}

StreamingResampler::StreamingResampler(int from, int to, std::unique_ptr<platform::SampleRateConverter> converter)
    : from_(from), to_(to), converter_(std::move(converter)) {}

// Defined here because the header only forward-declares the converter, and unique_ptr needs the
// complete type to delete it.
StreamingResampler::~StreamingResampler() = default;

std::unique_ptr<StreamingResampler> StreamingResampler::create(int from, int to, ResampleQuality quality) {
  if (from <= 0 || to <= 0) return nullptr;
  std::unique_ptr<platform::SampleRateConverter> converter;
  if (from != to) {
    converter = platform::SampleRateConverter::create(
        from, to, 1,
        quality == ResampleQuality::mastering ? platform::SampleRateQuality::highest
                                              : platform::SampleRateQuality::standard);
    // A null converter_ means pass-through to process and finish, so a refused ratio must not get
    // as far as the constructor.
    if (!converter) return nullptr;
  }
  return std::unique_ptr<StreamingResampler>(new StreamingResampler(from, to, std::move(converter)));
}

void StreamingResampler::release(uint64_t limit, std::vector<float>& out) {
  if (limit <= emitted_ || pending_.empty()) return;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit - emitted_, pending_.size()));
  out.insert(out.end(), pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  emitted_ += n;
}

bool StreamingResampler::process(std::span<const float> input, std::vector<float>& out) {
  if (finished_) return false;
  if (input.empty()) return true;
  consumed_ += input.size();
  if (!converter_) {
    out.insert(out.end(), input.begin(), input.end());
    emitted_ += input.size();
    return true;
  }
  // Never hand out more than the input so far implies, so the final length
  // can always be met by cutting only what is still pending.
  const double ratio = static_cast<double>(to_) / from_;
  // Rounded down: 100 samples from 44100 to 16000 give 36.28, so 36 may leave. Input only grows,
  // so this never exceeds the final rounded target.
  const auto limit = static_cast<uint64_t>(std::floor(ratio * static_cast<double>(consumed_)));
  // Older samples are still waiting, so new output must queue behind them to keep the order.
  if (!pending_.empty()) {
    if (!converter_->process(input.data(), input.size(), pending_)) return false;
    release(limit, out);
    return true;
  }
  // Nothing held back: convert straight into `out` (one copy of a long
  // buffer, not two) and hold back what lies beyond the limit.
  const size_t base = out.size();
  if (!converter_->process(input.data(), input.size(), out)) {
    out.resize(base);
    return false;
  }
  const size_t produced = out.size() - base;
  // With limit 36, 30 already emitted and 10 produced, 6 stay in out and 4 move to pending_.
  const size_t allowed = limit > emitted_ ? static_cast<size_t>(std::min<uint64_t>(limit - emitted_, produced)) : 0;
  pending_.assign(out.begin() + static_cast<std::ptrdiff_t>(base + allowed), out.end());
  out.resize(base + allowed);
  emitted_ += allowed;
  return true;
}

bool StreamingResampler::finish(std::vector<float>& out) {
  if (finished_) return false;
  // Set before draining, so a failed finish cannot be repeated either.
  finished_ = true;
  if (!converter_) return true;
  if (!converter_->drain(pending_)) return false;
  const double expected = std::round(static_cast<double>(to_) / from_ * static_cast<double>(consumed_));
  // An empty stream succeeds with no output, whereas one sample from 48000 to 16000 rounds to 0
  // and fails below.
  if (consumed_ == 0) return true;
  if (!(expected > 0) || (emitted_ == 0 && pending_.empty())) return false;
  const auto target = static_cast<uint64_t>(expected);
  release(target, out);
  // The converter gave too little: with target 33 and 31 emitted, two zeros follow.
  if (emitted_ < target) {
    out.resize(out.size() + static_cast<size_t>(target - emitted_), 0.0f);
    emitted_ = target;
  }
  pending_.clear();
  return true;
}

}  // namespace brintle::audio
