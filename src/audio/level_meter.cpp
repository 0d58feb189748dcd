/*
 * Turns sample buffers into rate-limited levels: each feed overload asks due, stamps the buffer's
 * arrival time, then takes the root mean square and sends it through the shared clamp.
 */
#include "audio/level_meter.h"

#include <algorithm>
#include <cmath>

namespace brintle::audio {

bool LevelMeter::due(Clock::time_point now) const {
  return !last_ || std::chrono::duration<double>(now - *last_).count() >= interval;
}

namespace {
double clamped(double scaled) {
  // std::min hands a NaN first argument back, so the check below still sees it; an RMS of 0.3
  // scales to 1.2 and gives 1.
  const double level = std::min(scaled, 1.0);
  return std::isnan(level) ? 0.0 : level;
}
}  // namespace

double LevelMeter::levelFromRms(double rms) { return clamped(rms * gain); }

std::optional<double> LevelMeter::feed(std::span<const float> samples, Clock::time_point now) {
  if (samples.empty() || !due(now)) return std::nullopt;
  // Stamped only once a level is certain, so skipped buffers don't postpone the next one.
  last_ = now;
  float sumSquares = 0.0f;
  for (float s : samples) sumSquares += s * s;
  const float rms = std::sqrt(sumSquares / static_cast<float>(samples.size()));
  // The product is taken in float, as the sum.
  return clamped(static_cast<double>(rms * static_cast<float>(gain)));
}

std::optional<double> LevelMeter::feed(std::span<const double> samples, Clock::time_point now) {
  if (samples.empty() || !due(now)) return std::nullopt;
  last_ = now;
  double sum = 0.0;
  for (double v : samples) sum += v * v;
  return levelFromRms(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace brintle::audio
