// brintle-speech hotkey against a private Xvfb, with key presses from xdotool
// (XTEST), exactly as a user's keyboard reaches the X server.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/program_child.h"
#include "x11/xvfb_server.h"

namespace brintle::testing {
namespace {

using namespace std::chrono_literals;

std::string helperBin() { return std::getenv("BRINTLE_HELPER_BIN"); }

std::vector<std::string> types(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.dump());
  return out;
}

// A hotkey child that watches the display already.
struct Hotkey {
  ProgramChild child{helperBin(), {"hotkey"}};
  Hotkey() {
    EXPECT_TRUE(eventually([&] { return child.err().find("watching the keyboard") != std::string::npos; }))
        << child.err();
  }
  // A single Shift tap and its report: every gesture before it has been handled.
  void tapAndWaitForSingle(size_t expectedCount) {
    ASSERT_EQ(xdotool("key shift"), 0);
    ASSERT_TRUE(child.waitFor([&](const auto& ev) { return ev.size() >= expectedCount; }, 20s)) << child.err();
  }
  // A double tap as a marker: once it is reported every gesture before it has
  // been handled; a little later nothing else may have come.
  std::vector<nlohmann::json> eventsUpToMarker() {
    EXPECT_EQ(xdotool("key --delay 40 shift shift"), 0);
    EXPECT_TRUE(child.waitForType("double_tap", 20s)) << child.err();
    std::this_thread::sleep_for(700ms);
    return child.events();
  }
};

const nlohmann::json kSingle = {{"type", "single_tap"}};
const nlohmann::json kDouble = {{"type", "double_tap"}};

TEST(HotkeyX11, DoubleAndSingleTaps) {
  XvfbServer x;
  Hotkey h;
  ASSERT_EQ(xdotool("key --delay 40 shift shift"), 0);
  ASSERT_TRUE(h.child.waitForType("double_tap", 20s));
  // Another gesture after the tap window: nothing else came from the double tap.
  std::this_thread::sleep_for(400ms);
  const auto start = std::chrono::steady_clock::now();
  h.tapAndWaitForSingle(2);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(h.child.events(), (std::vector<nlohmann::json>{kDouble, kSingle})) << ::testing::PrintToString(types(h.child.events()));
  EXPECT_GE(elapsed, 280ms);  // the single tap is reported only after the tap window

  // Right Shift counts too.
  ASSERT_EQ(xdotool("key --delay 40 Shift_R Shift_R"), 0);
  ASSERT_TRUE(h.child.waitFor([](const auto& ev) { return ev.size() >= 3; }, 20s));
  EXPECT_EQ(h.child.events().back(), kDouble);

  h.child.closeInput();  // end of input ends the command
  EXPECT_EQ(h.child.wait(20s), 0);
  EXPECT_EQ(h.child.events().size(), 3u);
}

TEST(HotkeyX11, ShiftWithOtherKeysReportsNothing) {
  XvfbServer x;
  Hotkey h;
  // Shift+a, Shift with Control held, Shift with Alt; then one plain tap whose
  // report shows that everything before it was seen.
  ASSERT_EQ(xdotool("key shift+a"), 0);
  ASSERT_EQ(xdotool("keydown ctrl key --delay 40 shift shift keyup ctrl"), 0);
  ASSERT_EQ(xdotool("keydown shift key a keyup shift"), 0);
  ASSERT_EQ(xdotool("keydown alt key --delay 40 shift shift keyup alt"), 0);
  std::this_thread::sleep_for(400ms);  // past the tap window of the last Shift release
  EXPECT_EQ(h.eventsUpToMarker(), (std::vector<nlohmann::json>{kDouble}));

  ::kill(h.child.pid(), SIGTERM);  // a signal ends it in order
  EXPECT_EQ(h.child.wait(20s), 0);
  EXPECT_EQ(h.child.events().size(), 1u);
}

TEST(HotkeyX11, AHostThatStopsReadingCannotHoldOffTheEnd) {
  XvfbServer x;
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    ProgramChildOptions options;
    options.canBlockStdout = true;
    ProgramChild child(helperBin(), {"hotkey"}, options);
    ASSERT_TRUE(eventually([&] { return child.err().find("watching the keyboard") != std::string::npos; }));
    // The pipe is full: the next line cannot be written. (Filled twice: the
    // reader may take one last read while it stops.)
    child.blockStdout();
    std::this_thread::sleep_for(300ms);
    child.blockStdout();
    // Double taps until one of its threads is blocked writing a line.
    auto blockedWriting = [&] {
      const std::string tasks = "/proc/" + std::to_string(child.pid()) + "/task";
      for (const auto& t : std::filesystem::directory_iterator(tasks)) {
        std::ifstream in(t.path() / "wchan");
        std::string wchan;
        in >> wchan;
        if (wchan.find("pipe_write") != std::string::npos) return true;
      }
      return false;
    };
    for (int i = 0; i < 40 && !blockedWriting(); ++i) {
      ASSERT_EQ(xdotool("key --delay 40 shift shift"), 0);
      eventually(blockedWriting, 500ms);
    }
    ASSERT_TRUE(blockedWriting());
    child.signal(signo);
    EXPECT_EQ(child.wait(30s), 0);
  }
}

TEST(HotkeyX11, NoDisplayAndLostDisplay) {
  {
    XvfbServer x;
    Hotkey h;
    x.kill();  // the X server goes away mid-run
    EXPECT_EQ(h.child.wait(20s), 1);  // an orderly exit, not a crash
    EXPECT_NE(h.child.err().find("lost the connection to the X display"), std::string::npos) << h.child.err();
    EXPECT_TRUE(h.child.rawOut().empty());
  }
  unsetenv("DISPLAY");
  ProgramChild child(helperBin(), {"hotkey"});
  EXPECT_EQ(child.wait(20s), 1);
  EXPECT_NE(child.err().find("[brintle-speech] hotkey: no X display"), std::string::npos) << child.err();
  EXPECT_TRUE(child.rawOut().empty());
}

}  // namespace
}  // namespace brintle::testing
