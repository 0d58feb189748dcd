/*
 * Drives a ShiftDoubleTapDetector with timed modifier changes and key presses on simulated time,
 * and compares what it emits, and when, with a table. Each table row goes through `run`, which
 * builds a fresh scheduler and detector, moves the clock to each input in turn and then lets
 * pending tasks finish. The rows fix the timing limits on both sides and the inputs that spoil a
 * tap. A second test checks that a scheduled single tap does not keep the detector alive.
 */
#include "speech/shift_double_tap_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/keyboard_services.h"
#include "support/fake_scheduler.h"

namespace brintle::speech {
namespace {

using platform::ModifierFlag::Command;
using platform::ModifierFlag::Control;
using platform::ModifierFlag::Function;
using platform::ModifierFlag::Option;
using platform::ModifierFlag::Shift;
constexpr uint64_t kCapsLock = 0x10000;  // plays no part

// One input at a time in milliseconds: a modifier change with its flags, or a
// key press.
struct Step {
  double atMs;
  bool key;
  // The complete modifier state after the change, not the difference; 0 means that everything is
  // released. Not used for a key press.
  uint64_t flags;
};
Step flags(double at, uint64_t f) { return {at, false, f}; }
Step key(double at) { return {at, true, 0}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> expected;  // "kind@ms"
};

std::vector<std::string> run(const std::vector<Step>& steps) {
  testing::FakeScheduler sched;
  // The scheduler lives on the stack, so the shared pointer gets a deleter that does nothing. The
  // detector is declared later and therefore destroyed first, while the scheduler still exists.
  auto scheduler = std::shared_ptr<testing::FakeScheduler>(&sched, [](auto*) {});
  std::vector<std::string> out;
  auto detector = ShiftDoubleTapDetector::create(
      [&](const std::string& kind) {
        char at[32];
        // `%g` prints whole milliseconds without decimals, giving "single_tap@380" and not
        // "@380.000000", to match the table.
        std::snprintf(at, sizeof at, "@%g", sched.nowMs());
        out.push_back(kind + at);
      },
      scheduler, sched.clock());
  // Step times are absolute, counted from the clock's zero, and must not decrease within a case.
  // Rounding to nanoseconds keeps a time such as 380 ms exactly on the limit being tested.
  for (const Step& s : steps) {
    // Inputs at the same instant as a due task come first: that is what the
    // boundary cases ("exactly 0.28 s") are about.
    sched.advanceTo(std::chrono::steady_clock::time_point{} +
                        std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(s.atMs)),
                    /*inclusive=*/false);
    if (s.key) detector->handleKeyDown();
    else detector->handleFlagsChanged(s.flags, 56);
  }
  // Well beyond the 0.28 s delay, so a single tap still pending after the last input is reported
  // before the results are compared.
  sched.advanceMs(5000);
  return out;
}

TEST(ShiftDoubleTapDetector, GestureTable) {
  // A single tap comes 280 ms after its release: 100 + 280 = 380. A second press at 380 is handled
  // before the task due then, so it still makes a double tap; at 381 the single is already out,
  // and the second release at 450 gives another at 730. After a double tap at 300, the next may
  // end at 550 (250 ms later) but not at 549. A press from 100 to 800 lasts 700 ms, over the 600
  // allowed.
  const std::vector<Case> cases = {
      {"single tap reported 0.28 s after release", {flags(0, Shift), flags(100, 0)}, {"single_tap@380"}},
      {"double tap at the second release, no single",
       {flags(0, Shift), flags(100, 0), flags(200, Shift), flags(300, 0)},
       {"double_tap@300"}},
      {"second press exactly 0.28 s after the first release still counts",
       {flags(0, Shift), flags(100, 0), flags(380, Shift), flags(450, 0)},
       {"double_tap@450"}},
      {"second press just after the window: two single taps",
       {flags(0, Shift), flags(100, 0), flags(381, Shift), flags(450, 0)},
       {"single_tap@380", "single_tap@730"}},
      {"held exactly 0.6 s is a tap", {flags(0, Shift), flags(600, 0)}, {"single_tap@880"}},
      {"held longer than 0.6 s is nothing", {flags(0, Shift), flags(601, 0)}, {}},
      {"a long second press ends the pending double tap",
       {flags(0, Shift), flags(50, 0), flags(100, Shift), flags(800, 0)},
       {}},
      {"a double tap exactly 0.25 s after the last one is reported",
       {flags(0, Shift), flags(100, 0), flags(200, Shift), flags(300, 0), flags(310, Shift), flags(320, 0),
        flags(330, Shift), flags(550, 0)},
       {"double_tap@300", "double_tap@550"}},
      {"a double tap within 0.25 s of the last one is dropped",
       {flags(0, Shift), flags(100, 0), flags(200, Shift), flags(300, 0), flags(310, Shift), flags(320, 0),
        flags(330, Shift), flags(549, 0)},
       {"double_tap@300"}},
      {"three quick taps: double, then the third is a single",
       {flags(0, Shift), flags(50, 0), flags(100, Shift), flags(150, 0), flags(200, Shift), flags(250, 0)},
       {"double_tap@150", "single_tap@530"}},
      {"Control pressed and released while Shift is held",
       {flags(0, Shift), flags(20, Shift | Control), flags(40, Shift), flags(60, 0)},
       {}},
      {"taps while Control is held", {flags(0, Control), flags(10, Control | Shift), flags(50, Control),
                                      flags(100, Control | Shift), flags(150, Control), flags(200, 0)},
       {}},
      {"Option, Command and Function each spoil the tap",
       {flags(0, Shift | Option), flags(50, 0), flags(1000, Shift | Command), flags(1050, 0), flags(2000, Shift),
        flags(2010, Shift | Function), flags(2020, Shift), flags(2050, 0)},
       {}},
      {"Caps Lock plays no part", {flags(0, Shift | kCapsLock), flags(50, kCapsLock)}, {"single_tap@330"}},
      {"both Shift keys: the release counts when no Shift remains",
       {flags(0, Shift), flags(20, Shift), flags(40, Shift), flags(60, 0)},
       {"single_tap@340"}},
      {"Shift+letter", {flags(0, Shift), key(20), flags(40, 0)}, {}},
      {"a letter typed within 0.28 s of a tap cancels it", {flags(0, Shift), flags(50, 0), key(100)}, {}},
      {"a letter between the taps spoils the double tap",
       {flags(0, Shift), flags(50, 0), key(80), flags(100, Shift), flags(150, 0)},
       {"single_tap@430"}},
      {"a key typed with no tap pending changes nothing", {key(0), flags(10, Shift), flags(50, 0)}, {"single_tap@330"}},
  };
  // EXPECT lets the remaining rows run after a failure, and no state passes from one row to the
  // next.
  for (const Case& c : cases) EXPECT_EQ(run(c.steps), c.expected) << c.name;
}

TEST(ShiftDoubleTapDetector, PendingSingleTapHoldsTheDetectorWeakly) {
  testing::FakeScheduler sched;
  auto scheduler = std::shared_ptr<testing::FakeScheduler>(&sched, [](auto*) {});
  int emitted = 0;
  auto detector = ShiftDoubleTapDetector::create([&](const std::string&) { ++emitted; }, scheduler, sched.clock());
  detector->handleFlagsChanged(Shift, 56);
  sched.advanceMs(50);
  detector->handleFlagsChanged(0, 56);
  // The release has scheduled the single tap; without this check the test could pass with nothing
  // pending.
  EXPECT_EQ(sched.pendingCount(), 1u);
  std::weak_ptr<ShiftDoubleTapDetector> weak = detector;
  // Drops the one strong reference held here; if the task held another, the weak pointer would not
  // expire.
  detector.reset();
  EXPECT_TRUE(weak.expired());  // the scheduled task does not keep it alive
  // Passes the moment the single tap was due, so the task meets a detector that is gone and must
  // emit nothing.
  sched.advanceMs(1000);
  EXPECT_EQ(emitted, 0);
}

}  // namespace
}  // namespace brintle::speech
