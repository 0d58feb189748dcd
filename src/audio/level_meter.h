// The input level of a capture, as the "level" events carry it: the root mean
// square of a buffer times 4, clamped to 1 (a level that is not a number reads
// as 0). The first buffer fed gives a level at once; after that a buffer gives
// one only when `interval` (0.09 s) has passed since the last level given.
// Samples are summed in their own precision (float buffers in float, double
// buffers in double). The owner decides which buffers are metered (only after
// "start", not after a stop) and writes the level; it guards the meter with
// its own lock. Not thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <span>

namespace brintle::audio {

class LevelMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double interval = 0.09;  // seconds between levels
  static constexpr double gain = 4.0;

  // True when a buffer arriving at `now` would give a level.
  bool due(Clock::time_point now) const;
  // The level to write for a buffer that arrived at `now`, or nothing when
  // none is due yet or the buffer is empty (an empty buffer does not count
  // as a level given).
  std::optional<double> feed(std::span<const float> samples, Clock::time_point now);
  std::optional<double> feed(std::span<const double> samples, Clock::time_point now);

  // RMS x gain clamped to 1; NaN gives 0.
  static double levelFromRms(double rms);

 private:
  std::optional<Clock::time_point> last_;  // none: no level given yet
};

}  // namespace brintle::audio
