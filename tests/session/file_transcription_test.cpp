#include "session/file_transcription.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brintle::session {
namespace {

std::vector<float> tone(size_t n, float amplitude) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
  return v;
}

void expectCoverage(const std::vector<SegmentBounds>& segs, size_t n, size_t maxLen) {
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.front().begin, 0u);
  EXPECT_EQ(segs.back().end, n);
  for (size_t i = 0; i < segs.size(); ++i) {
    EXPECT_LT(segs[i].begin, segs[i].end);
    EXPECT_LE(segs[i].end - segs[i].begin, maxLen);
    if (i > 0) EXPECT_EQ(segs[i].begin, segs[i - 1].end);
  }
}

TEST(PlanSegments, ShortAndEmptyInput) {
  EXPECT_TRUE(planSegments({}).empty());
  auto segs = planSegments(tone(1000, 0.5f));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].end, 1000u);
  // Exactly one segment's worth is not cut.
  EXPECT_EQ(planSegments(tone(216000, 0.5f)).size(), 1u);
}

TEST(PlanSegments, CutsInTheQuietStretchBeforeTheLimit) {
  // 20 s of "speech" with a 300 ms pause starting at 12.0 s.
  auto audio = tone(320000, 0.5f);
  for (size_t i = 192000; i < 196800; ++i) audio[i] = 0.0f;
  auto segs = planSegments(audio);
  expectCoverage(segs, audio.size(), 216000);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_GE(segs[0].end, 192000u);
  EXPECT_LE(segs[0].end, 196800u);
}

TEST(PlanSegments, LongUniformAudioStillCoveredWithinTheLimit) {
  auto audio = tone(1000003, 0.3f);
  expectCoverage(planSegments(audio), audio.size(), 216000);
}

}  // namespace
}  // namespace brintle::session
