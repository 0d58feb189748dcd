#include "audio/level_meter.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace brintle::audio {
namespace {

using Clock = LevelMeter::Clock;
using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

// One buffer of a capture: when it arrives, its samples, and the level the
// meter gives for it (none: no level written).
struct Step {
  int atMs;
  std::vector<float> samples;
  std::optional<double> level;
};

struct Timeline {
  const char* name;
  std::vector<Step> steps;
};

class LevelMeterTimeline : public ::testing::TestWithParam<Timeline> {};

TEST_P(LevelMeterTimeline, GivesLevelsAtMostEveryInterval) {
  LevelMeter meter;
  for (const Step& s : GetParam().steps) {
    const std::optional<double> level = meter.feed(std::span<const float>(s.samples), t0 + milliseconds(s.atMs));
    ASSERT_EQ(level.has_value(), s.level.has_value()) << "at " << s.atMs << " ms";
    if (level) {
      EXPECT_NEAR(*level, *s.level, 1e-6) << "at " << s.atMs << " ms";  // float sums
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LevelMeterTimeline,
    ::testing::Values(
        // The first buffer gives a level at once; the next ones wait 0.09 s
        // from the last level given, not from the last buffer.
        Timeline{"FirstAtOnceThenEveryInterval",
                 {{0, {0.1f, -0.1f}, 0.4},
                  {50, {0.1f}, std::nullopt},
                  {89, {0.1f}, std::nullopt},
                  {90, {0.05f}, 0.2},
                  {170, {0.1f}, std::nullopt},
                  {181, {0.1f}, 0.4}}},
        // An empty buffer gives nothing and does not count as a level.
        Timeline{"EmptyBufferDoesNotCount", {{0, {}, std::nullopt}, {10, {0.1f}, 0.4}, {20, {}, std::nullopt}}},
        // RMS x 4 clamped to 1.
        Timeline{"ClampedToOne", {{0, {0.5f, -0.5f}, 1.0}, {100, {0.25f}, 1.0}, {200, {0.2f}, 0.800000011920929}}},
        Timeline{"Silence", {{0, {0.0f, 0.0f}, 0.0}}},
        // A level that is not a number is written as 0.
        Timeline{"NotANumberIsZero", {{0, {std::numeric_limits<float>::quiet_NaN()}, 0.0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LevelMeter, DueTellsWithoutTakingALevel) {
  LevelMeter meter;
  EXPECT_TRUE(meter.due(t0));
  EXPECT_TRUE(meter.due(t0));  // asking does not count
  const std::vector<double> samples{0.3, -0.3, 0.3, -0.3};
  EXPECT_DOUBLE_EQ(*meter.feed(std::span<const double>(samples), t0), 1.0);
  EXPECT_FALSE(meter.due(t0 + milliseconds(89)));
  EXPECT_TRUE(meter.due(t0 + milliseconds(90)));
}

// Float buffers are summed in float, double buffers in double: each
// program's level keeps the digits it always had.
TEST(LevelMeter, SumsInTheSamplesOwnPrecision) {
  std::vector<float> f(1000);
  std::vector<double> d(1000);
  for (size_t i = 0; i < f.size(); ++i) {
    f[i] = 0.001f * static_cast<float>(i % 37) - 0.017f;
    d[i] = f[i];
  }
  float fs = 0.0f;
  for (float x : f) fs += x * x;
  const double fromFloat = static_cast<double>(std::sqrt(fs / 1000.0f) * 4.0f);
  double ds = 0.0;
  for (double x : d) ds += x * x;
  const double fromDouble = std::sqrt(ds / 1000.0) * 4.0;
  ASSERT_NE(fromFloat, fromDouble);  // the fixture tells the two apart

  LevelMeter a, b;
  EXPECT_EQ(*a.feed(std::span<const float>(f), t0), fromFloat);
  EXPECT_EQ(*b.feed(std::span<const double>(d), t0), fromDouble);
}

}  // namespace
}  // namespace brintle::audio
