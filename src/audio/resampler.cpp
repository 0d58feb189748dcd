#include "audio/resampler.h"

#include <cmath>

#include "platform/sample_rate_converter.h"

namespace brintle::audio {

std::optional<std::vector<float>> fitToExpectedLength(std::vector<float> drained, double ratio, size_t inputFrames) {
  const double expected = std::round(ratio * static_cast<double>(inputFrames));
  if (!(expected > 0) || drained.empty()) return std::nullopt;
  drained.resize(static_cast<size_t>(expected), 0.0f);
  return drained;
}

std::vector<float> resample(std::span<const float> samples, int from, int to, ResampleQuality quality) {
  const auto unchanged = [&] { return std::vector<float>(samples.begin(), samples.end()); };
  if (from == to || samples.empty()) return unchanged();
  if (from <= 0 || to <= 0) return unchanged();
  auto converter = platform::SampleRateConverter::create(
      from, to, 1,
      quality == ResampleQuality::mastering ? platform::SampleRateQuality::highest
                                            : platform::SampleRateQuality::standard);
  if (!converter) return unchanged();
  std::vector<float> out;
  out.reserve(static_cast<size_t>(std::ceil(static_cast<double>(samples.size()) * to / from)) + 4096);
  if (!converter->process(samples.data(), samples.size(), out) || !converter->drain(out)) return unchanged();
  auto fitted = fitToExpectedLength(std::move(out), static_cast<double>(to) / from, samples.size());
  if (!fitted) return unchanged();
  return std::move(*fitted);
}

}  // namespace brintle::audio
