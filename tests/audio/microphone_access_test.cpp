/*
 * Drives requestMicIfNeeded against fake audio hardware, checking both the returned status and how
 * many permission requests reached the hardware.
 */
#include "audio/microphone_access.h"

#include <gtest/gtest.h>

#include "support/fake_audio_hardware.h"

namespace brintle::audio {
namespace {

TEST(RequestMicIfNeeded, AsksOnlyWhenUndecided) {
  using platform::MicAuthorization;
  testing::FakeAudioHardware hw;
  hw.setMicStatus(MicAuthorization::Denied);
  EXPECT_EQ(requestMicIfNeeded(hw, std::chrono::milliseconds(10)), MicAuthorization::Denied);
  EXPECT_EQ(hw.micRequests(), 0);

  // The request count carries over between the cases, so the 1 expected below also proves that the
  // Denied call added nothing.
  hw.setMicStatus(MicAuthorization::NotDetermined);
  hw.setMicRequestOutcome(MicAuthorization::Authorized);
  EXPECT_EQ(requestMicIfNeeded(hw, std::chrono::milliseconds(1000)), MicAuthorization::Authorized);
  EXPECT_EQ(hw.micRequests(), 1);

  // An unanswered prompt: the wait ends at the time limit, still undecided.
  hw.setMicStatus(MicAuthorization::NotDetermined);
  hw.setMicRequestOutcome(std::nullopt);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(requestMicIfNeeded(hw, std::chrono::milliseconds(30)), MicAuthorization::NotDetermined);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace brintle::audio
