// The keyboard focus on a Wayland session, on a private headless sway (a
// wlroots compositor: it lists its toplevel windows through the
// foreign-toplevel management protocol), with native test windows whose
// focus is moved the way the user moves it (swaymsg '[title=...] focus').
//
//   FocusWayland.EachWindowHasItsOwnLastingToken
//       the desktop session's focusedWindow(): one token per window, the
//       same each time that window has the focus; another when the window
//       with the focus closes
//   FocusWayland.AStalledOrMissingCompositorTellsNothing
//       a compositor that does not answer, or none: no token (never a
//       wait without end), and the tokens are the same again once it answers
//   FocusWayland.FocusMovedBeforeTheFinalTextCopiesIt
//       brintle-dictate with stand-in children (tests/dictate/fake_children.py):
//       two dictations into one window are typed and spaced by one space;
//       a dictation whose window lost the focus between the stop and the
//       final text is typed nowhere, its text is on the clipboard and the
//       host says why
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "dictate/dictate_host.h"
#include "platform/session/desktop_session.h"
#include "wayland/dictate_session.h"
#include "wayland/sway_server.h"
#include "wayland/wayland_test_client.h"

namespace brintle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the keyboard focus to the window with this title, as the user does
// (sway has handled it once swaymsg returns).
void focusWindow(const std::string& title) {
  const std::string command = "swaymsg -q '[title=\"" + title + "\"] focus'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::unique_ptr<platform::DesktopSessionServices> waylandSession() {
  return platform::openDesktopSession("", std::nullopt, /*wayland=*/true);
}

TEST(FocusWayland, EachWindowHasItsOwnLastingToken) {
  SwayServer sway;
  UserKeyboard user;  // the seat has a keyboard, so windows get its focus
  FocusedTextClient one("focus one");
  auto two = std::make_unique<FocusedTextClient>("focus two");
  ASSERT_TRUE(waitUntil([&] { return two->focused(); })) << sway.log();
  const auto session = waylandSession();

  // The newest window has the focus; asked twice, the same token.
  const std::optional<std::string> first = session->focusedWindow();
  ASSERT_TRUE(first) << sway.log();
  EXPECT_EQ(session->focusedWindow(), first);

  // The focus goes back and forth: each window keeps its token.
  std::map<std::string, std::string> tokens = {{"focus two", *first}};
  for (const char* title : {"focus one", "focus two", "focus one", "focus two"}) {
    SCOPED_TRACE(title);
    focusWindow(title);
    const std::optional<std::string> token = session->focusedWindow();
    ASSERT_TRUE(token);
    const auto [it, added] = tokens.emplace(title, *token);
    EXPECT_EQ(*token, it->second);
    EXPECT_EQ(session->focusedWindow(), token);
  }
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens["focus one"], tokens["focus two"]);

  // The window with the focus closes: the focus (and its token) goes to the
  // other one.
  ASSERT_EQ(session->focusedWindow(), tokens["focus two"]);
  two.reset();
  ASSERT_TRUE(waitUntil([&] { return one.focused(); })) << sway.log();
  EXPECT_EQ(session->focusedWindow(), tokens["focus one"]);
}

TEST(FocusWayland, AStalledOrMissingCompositorTellsNothing) {
  SwayServer sway;
  UserKeyboard user;
  FocusedTextClient one("stall one");
  FocusedTextClient two("stall two");
  ASSERT_TRUE(waitUntil([&] { return two.focused(); })) << sway.log();
  const auto session = waylandSession();
  const std::optional<std::string> before = session->focusedWindow();
  ASSERT_TRUE(before) << sway.log();

  // The compositor stops answering: the question gives up (within its own
  // limit), and the window keeps its token once the compositor goes on.
  sway.signal(SIGSTOP);
  EXPECT_EQ(session->focusedWindow(), std::nullopt);
  sway.signal(SIGCONT);
  EXPECT_EQ(session->focusedWindow(), before);

  // No compositor at all.
  const std::string display = std::getenv("WAYLAND_DISPLAY");
  setenv("WAYLAND_DISPLAY", (sway.dir() + "/no-such-socket").c_str(), 1);
  const auto none = waylandSession();
  EXPECT_EQ(none->focusedWindow(), std::nullopt);
  EXPECT_EQ(none->focusedWindow(), std::nullopt);
  setenv("WAYLAND_DISPLAY", display.c_str(), 1);
}

TEST(FocusWayland, FocusMovedBeforeTheFinalTextCopiesIt) {
  if (!wlClipboardInstalled()) GTEST_SKIP() << "wl-clipboard missing";
  SwayServer sway;
  UserKeyboard user;
  FocusedTextClient one("dictation one");
  FocusedTextClient two("dictation two");
  ASSERT_TRUE(waitUntil([&] { return two.focused(); })) << sway.log();
  UserDir dir;
  auto environment = hostEnvironment(sway, dir);
  environment.push_back({"FAKE_DIR", dir.path.string()});
  DictateHost host({"--speech-program", fakeChildren(), "--mlx-program", fakeChildren(), "--verbose"}, environment,
                   sessionUser());
  // A double tap is taken only once the last dictation is finished.
  auto idle = [&] { return host.count("] dictation finished") == host.count("] dictation started"); };
  // One dictation: started and stopped with double taps (the stand-in
  // hotkey reads them from `taps`); returns once the host has stopped it.
  auto dictate = [&](size_t n) {
    ASSERT_TRUE(eventually(idle, 60s)) << host.log();
    std::ofstream(dir.path / "taps", std::ios::app) << "double_tap\n";
    ASSERT_TRUE(eventually([&] { return host.count("] dictation started") == n; }, 60s)) << host.log();
    // The recogniser runs (a tap while the host still looks up the
    // microphone ends the dictation before it records anything).
    auto listenStarts = [&] {
      const std::string log = readText(dir.path / "log");
      size_t count = 0;
      for (size_t at = log.find("listen start"); at != std::string::npos; at = log.find("listen start", at + 1)) ++count;
      return count;
    };
    ASSERT_TRUE(eventually([&] { return listenStarts() >= n; }, 60s)) << host.log();
    std::ofstream(dir.path / "taps", std::ios::app) << "double_tap\n";
    ASSERT_TRUE(eventually([&] { return host.count("] dictation stopped") == n; }, 60s)) << host.log();
  };

  // Two dictations into the window with the focus: typed, one space between.
  dictate(1);
  ASSERT_TRUE(eventually([&] { return readText(dir.path / "typed") == "final words from listen"; }, 60s))
      << host.log();
  dictate(2);
  const std::string both = "final words from listen final words from listen";
  ASSERT_TRUE(eventually([&] { return readText(dir.path / "typed") == both; }, 60s)) << host.log();
  ASSERT_TRUE(eventually(idle, 60s)) << host.log();

  // The focus moves to the other window after the stop, before the final
  // text (held back by the stand-in recogniser until then).
  std::ofstream(dir.path / "final-hold").close();
  dictate(3);
  focusWindow("dictation one");
  fs::remove(dir.path / "final-hold");
  ASSERT_TRUE(host.waitForLog("Text copied — focus changed", 60s)) << host.log();
  EXPECT_EQ(waylandSelection(sway, false), "final words from listen") << host.log();
  EXPECT_EQ(readText(dir.path / "typed"), both) << host.log();
  // No third paste was even started (the stand-ins note each start).
  const std::string children = readText(dir.path / "log");
  size_t pastes = 0;
  for (size_t at = 0; (at = children.find("paste start", at)) != std::string::npos; ++at) ++pastes;
  EXPECT_EQ(pastes, 2u) << children;

  host.signal(SIGTERM);
  const auto status = host.status(60s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0) << host.log();
}

}  // namespace
}  // namespace brintle::testing
