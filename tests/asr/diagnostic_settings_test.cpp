/*
 * Checks the two parsers that turn diagnostic setting text into an optional cap or a boolean, and
 * the timer that gathers laps and notes into one printable line.
 */
#include "asr/diagnostic_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace brintle::asr::diagnostics {
namespace {

TEST(DiagnosticSettings, GenerationCapAcceptsOnlyPlainCountsInRange) {
  struct Case {
    const char* value;
    std::optional<int64_t> cap;
  } cases[] = {{nullptr, std::nullopt}, {"", std::nullopt},   {"30", 30},          {"1", 1},
               {"100000", 100000},      {"0", std::nullopt},  {"-5", std::nullopt}, {"100001", std::nullopt},
               {"12x", std::nullopt},   {"x", std::nullopt},  {"99999999999999999999", std::nullopt}};
  // Streaming a null char pointer is undefined, so the unset case prints a placeholder instead.
  for (const auto& c : cases) EXPECT_EQ(parseGenerationCap(c.value), c.cap) << (c.value ? c.value : "(unset)");
}

TEST(DiagnosticSettings, SwitchIsOnOnlyForOne) {
  EXPECT_TRUE(parseSwitch("1"));
  for (const char* off : {static_cast<const char*>(nullptr), "", "0", "yes", "11", "1 "}) EXPECT_FALSE(parseSwitch(off));
}

TEST(PhaseTimer, LapsAndNotesFormOneLineInOrder) {
  PhaseTimer t("pass", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double ms = t.lap("encoder");
  // The bound sits below the 5 ms sleep to leave room for clock granularity; there is no upper
  // bound because a sleep may overrun.
  EXPECT_GE(ms, 4.0);
  t.note("tokens", 7, "");
  t.lap("prefill");
  const std::string line = t.line();
  EXPECT_EQ(line.rfind("phase-times pass: encoder ", 0), 0u) << line;
  // The count 7 prints with one decimal, and its empty unit leaves nothing before the next comma.
  const size_t tokens = line.find(", tokens 7.0, prefill ");
  EXPECT_NE(tokens, std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 3), " ms");
}

TEST(PhaseTimer, DisabledTimerRecordsNothing) {
  PhaseTimer t("pass", false);
  EXPECT_EQ(t.lap("encoder"), 0.0);
  t.note("tokens", 3, "");
  EXPECT_EQ(t.line(), "phase-times pass:");
}

}  // namespace
}  // namespace brintle::asr::diagnostics
