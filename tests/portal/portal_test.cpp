// brintle-speech paste and hotkey through the desktop portals, as on GNOME
// and KDE: a Wayland display without a virtual keyboard (BareCompositor) and
// a portal service on a private session bus (portal_service.py) that
// implements the documented RemoteDesktop and GlobalShortcuts interfaces and
// records what it is sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "portal/bare_compositor.h"
#include "support/temp_dir.h"
#include "support/input_devices.h"
#include "support/private_session_bus.h"
#include "support/program_child.h"

namespace brintle::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

std::string helperBin() { return std::getenv("BRINTLE_HELPER_BIN"); }
std::string serviceScript() { return std::string(std::getenv("BRINTLE_SOURCE_DIR")) + "/tests/portal/portal_service.py"; }

// Polls about every 20 ms until the condition holds or the limit runs out. The tests need it
// because the child and the portal service are processes of their own, so a record can appear some
// time after the step that caused it.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // A last look after the deadline, so that a condition which came true during the final sleep
  // still counts. The condition must therefore bear being called repeatedly.
  return condition();
}

// A desktop without a virtual keyboard and with the portal service started
// with `serviceArgs`; the state folder (restore token) is private to it.
class PortalDesktop {
 public:
  explicit PortalDesktop(const std::vector<std::string>& serviceArgs = {})
      : compositor_(tmp_.path() / "run"), bus_(serviceScript(), withRecord(serviceArgs)) {}

  PrivateSessionBus& bus() { return bus_; }
  fs::path stateHome() const { return tmp_.path() / "state"; }
  fs::path tokenFile() const { return stateHome() / "brintle" / "remote-desktop-restore-token"; }

  // XDG_STATE_HOME leads into the temporary folder, so a run finds only the token a test put there
  // or an earlier run of the same desktop left. The Wayland and bus addresses come from the two
  // members that serve them.
  std::vector<std::string> env() const {
    std::vector<std::string> e = compositor_.env();
    e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
    e.push_back("XDG_STATE_HOME=" + stateHome().string());
    return e;
  }
  std::unique_ptr<ProgramChild> run(const std::vector<std::string>& args) {
    return std::make_unique<ProgramChild>(helperBin(), args, env());
  }

  // Everything the portal recorded, in order.
  std::vector<json> recorded() const {
    // The file is read afresh at each call, so a caller sees what was added since the last one. A
    // file that does not exist yet, or was removed by clearRecord, gives an empty list.
    std::vector<json> out;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> recorded(const std::string& event) const {
    std::vector<json> out;
    for (auto& e : recorded())
      if (e["event"] == event) out.push_back(e);
    return out;
  }
  // The key events as (keysym, state) pairs.
  std::vector<std::pair<uint32_t, int>> keys() const {
    std::vector<std::pair<uint32_t, int>> out;
    for (auto& e : recorded("key")) out.emplace_back(e["keysym"].get<uint32_t>(), e["state"].get<int>());
    return out;
  }
  void clearRecord() { fs::remove(record()); }

 private:
  fs::path record() const { return tmp_.path() / "portal.jsonl"; }
  std::vector<std::string> withRecord(std::vector<std::string> args) {
    args.insert(args.begin(), record().string());
    return args;
  }

  // The order of these members matters. tmp_ is built first because the compositor's folder and
  // the record path lie in it, and it is destroyed last, after the bus and the compositor that use
  // it.
  testsupport::TempDir tmp_;
  BareCompositor compositor_;
  PrivateSessionBus bus_;
};

// A press and a release of each key symbol in turn.
std::vector<std::pair<uint32_t, int>> taps(const std::vector<uint32_t>& keysyms) {
  // Two entries per symbol, 1 for down and 0 for up: {0x61, 0x62} gives (0x61,1), (0x61,0),
  // (0x62,1), (0x62,0).
  std::vector<std::pair<uint32_t, int>> out;
  for (uint32_t k : keysyms) {
    out.emplace_back(k, 1);
    out.emplace_back(k, 0);
  }
  return out;
}

void requireParts() {
  if (!PrivateSessionBus::partsInstalled()) GTEST_SKIP() << "dbus-daemon or python3-dbus/python3-gi missing";
}

// One text with the two counts that can differ: length is what the program reports, keysyms what
// the desktop receives. An emoji such as U+1F600 is two UTF-16 units but one key symbol, and the
// Return added by --enter is typed but not counted in length.
struct TypingCase {
  const char* name;
  std::string text;
  bool viaStdin;
  bool enter;
  size_t length;  // UTF-16 code units
  std::vector<uint32_t> keysyms;
};

TEST(PortalPaste, TypesEachCharacterAsItsKeySymbolIntoTheDesktop) {
  requireParts();
  PortalDesktop desktop;
  ASSERT_TRUE(desktop.bus().ready());
  // Latin-1 characters are expected as their own code point, so é is 0xe9. The others are
  // 0x1000000 plus the code point: U+4E2D gives 0x1004e2d. A line break in the text becomes
  // Return, 0xff0d, and unlike --enter it counts in length, so "a\nb\n" is 4.
  const std::vector<TypingCase> cases = {
      {"ascii", "Hi, you!", false, false, 8, {0x48, 0x69, 0x2c, 0x20, 0x79, 0x6f, 0x75, 0x21}},
      {"accents", "é ñÜ", false, false, 4, {0xe9, 0x20, 0xf1, 0xdc}},
      {"cjk", "中文", false, false, 2, {0x1004e2d, 0x1006587}},
      {"emoji", "😀👍", false, false, 4, {0x101f600, 0x101f44d}},
      {"line break from stdin", "a\nb\n", true, false, 4, {0x61, 0xff0d, 0x62, 0xff0d}},
      {"enter", "ok", false, true, 2, {0x6f, 0x6b, 0xff0d}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one desktop, so the record is emptied first; otherwise keys() and the count
    // of closed sessions below would include the earlier cases.
    desktop.clearRecord();
    std::vector<std::string> args{"paste"};
    if (!c.viaStdin) args.insert(args.end(), {"--text", c.text});
    if (c.enter) args.push_back("--enter");
    auto child = desktop.run(args);
    if (c.viaStdin) child->write(c.text);
    child->closeInput();
    ASSERT_EQ(child->wait(), 0) << child->err();
    const auto events = child->events();
    ASSERT_EQ(events.size(), 1u) << child->err();
    EXPECT_EQ(events[0], (json{{"type", "ok"}, {"length", c.length}, {"trusted", true}}));
    EXPECT_EQ(desktop.keys(), taps(c.keysyms));
    // The session is closed when the command ends.
    EXPECT_TRUE(eventually([&] { return desktop.recorded("session_closed").size() == 1; }));
  }
}

TEST(PortalPaste, ARefusedGrantIsAccessibilityDeniedWithNothingTyped) {
  requireParts();
  PortalDesktop desktop({"--refuse"});
  ASSERT_TRUE(desktop.bus().ready());
  // A token from an earlier grant: sent, and gone once refused (a token is good once).
  fs::create_directories(desktop.tokenFile().parent_path());
  // The newline belongs to the file only: the token recorded by the portal is expected without it.
  std::ofstream(desktop.tokenFile()) << "restore-earlier\n";
  auto child = desktop.run({"paste", "--stdin"});
  // Standard input stays open: the answer must come without reading it.
  ASSERT_EQ(child->wait(), 1) << child->err();
  EXPECT_EQ(child->events(), (std::vector<json>{{{"type", "error"}, {"code", "accessibility_denied"}}}));
  ASSERT_EQ(desktop.recorded("start").size(), 1u);  // the user was asked
  ASSERT_EQ(desktop.recorded("select_devices").size(), 1u);
  EXPECT_EQ(desktop.recorded("select_devices")[0]["restore_token"], "restore-earlier");
  EXPECT_TRUE(desktop.keys().empty());
  EXPECT_FALSE(fs::exists(desktop.tokenFile()));
}

TEST(PortalPaste, ATokenPathThatIsNoRegularFileIsNotReadAndGetsReplaced) {
  requireParts();
  PortalDesktop desktop;
  ASSERT_TRUE(desktop.bus().ready());
  fs::create_directories(desktop.tokenFile().parent_path());
  ASSERT_EQ(mkfifo(desktop.tokenFile().c_str(), 0600), 0);  // a read would block forever
  auto child = desktop.run({"paste", "--text", "x"});
  child->closeInput();
  ASSERT_EQ(child->wait(), 0) << child->err();
  ASSERT_EQ(desktop.recorded("select_devices").size(), 1u);
  // JSON null is how the record shows that no token was sent.
  EXPECT_EQ(desktop.recorded("select_devices")[0]["restore_token"], nullptr);
  // Asserted rather than expected, since opening the path below would block if it were still the
  // FIFO.
  ASSERT_TRUE(fs::is_regular_file(desktop.tokenFile()));
  std::ifstream in(desktop.tokenFile());
  std::string token;
  std::getline(in, token);
  EXPECT_EQ(token, desktop.recorded("start")[0]["issued"].get<std::string>());
}

TEST(PortalPaste, ASignalWhileThePermissionDialogIsOpenEndsTheCommand) {
  requireParts();
  // With --silent-start the request is recorded but gets no answer, which holds the command in the
  // state where it waits for the user.
  PortalDesktop desktop({"--silent-start"});
  ASSERT_TRUE(desktop.bus().ready());
  auto child = desktop.run({"paste", "--text", "x"});
  // The signal must come only after the portal has recorded the start request; sent sooner, it
  // would hit the program while it is still setting up.
  ASSERT_TRUE(eventually([&] { return desktop.recorded("start").size() == 1; }, 120s)) << child->err();
  ::kill(child->pid(), SIGTERM);
  // Far below the three minutes the dialog is given.
  ASSERT_EQ(child->wait(60s), 1) << child->err();
  EXPECT_EQ(child->events(), (std::vector<json>{{{"type", "error"}, {"code", "interrupted"}, {"length", 0}}}))
      << child->err() << json(desktop.recorded()).dump();
  // The dialog's request and the session are closed.
  EXPECT_TRUE(eventually([&] {
    return desktop.recorded("request_closed").size() == 1 && desktop.recorded("session_closed").size() == 1;
  }));
  EXPECT_TRUE(desktop.keys().empty());
}

TEST(PortalPaste, NoPortalOnTheBusIsAccessibilityDenied) {
  requireParts();
  PortalDesktop desktop;
  ASSERT_TRUE(desktop.bus().ready());
  desktop.bus().stopService();
  auto child = desktop.run({"paste", "--text", "x"});
  ASSERT_EQ(child->wait(), 1) << child->err();
  EXPECT_EQ(child->events(), (std::vector<json>{{{"type", "error"}, {"code", "accessibility_denied"}}}));
}

TEST(PortalPaste, TheRestoreTokenIsKeptPrivateAndSentOnTheNextRun) {
  requireParts();
  PortalDesktop desktop;
  ASSERT_TRUE(desktop.bus().ready());
  std::vector<std::string> issued;
  // Both runs use the same desktop, so its record and token file carry over. After run 0 there is
  // one selection with a null token; after run 1 there are two, and selections[1] holds issued[0].
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto child = desktop.run({"paste", "--text", "x"});
    child->closeInput();
    ASSERT_EQ(child->wait(), 0) << child->err();
    const auto selections = desktop.recorded("select_devices");
    ASSERT_EQ(selections.size(), size_t(run + 1));
    EXPECT_EQ(selections[run]["types"], 1);         // the keyboard only
    EXPECT_EQ(selections[run]["persist_mode"], 2);  // until revoked
    // The first run has nothing to restore; the second sends the first grant's token.
    EXPECT_EQ(selections[run]["restore_token"], run == 0 ? json(nullptr) : json(issued[0]));
    const auto starts = desktop.recorded("start");
    ASSERT_EQ(starts.size(), size_t(run + 1));
    issued.push_back(starts[run]["issued"].get<std::string>());

    // The newest token, alone, in a file only the user can read.
    std::ifstream in(desktop.tokenFile());
    std::stringstream text;
    text << in.rdbuf();
    // Comparing the whole file shows that the old token was replaced: appending would leave two
    // lines after the second run.
    EXPECT_EQ(text.str(), issued[run] + "\n");
    struct stat file {}, dir{};
    ASSERT_EQ(stat(desktop.tokenFile().c_str(), &file), 0);
    ASSERT_EQ(stat(desktop.tokenFile().parent_path().c_str(), &dir), 0);
    // The mask 07777 drops the file type bits from st_mode and keeps the permission, setuid,
    // setgid and sticky bits.
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
  }
  // If the portal issued the same token twice, the checks above could not tell a newly stored
  // token from an old one left in place.
  EXPECT_NE(issued[0], issued[1]);
}

TEST(PortalPaste, APortalThatGoesAwayMidTextIsReported) {
  requireParts();
  // The portal leaves after three characters, which is six key events. Of the eight letters a, b
  // and c arrive, so notTyped is 8 - 3 = 5; the Return asked for by --enter is in neither count.
  PortalDesktop desktop({"--vanish-after", "3"});
  ASSERT_TRUE(desktop.bus().ready());
  auto child = desktop.run({"paste", "--text", "abcdefgh", "--enter"});
  child->closeInput();
  ASSERT_EQ(child->wait(), 1) << child->err();
  const auto events = child->events();
  ASSERT_EQ(events.size(), 1u) << child->err();
  EXPECT_EQ(events[0]["type"], "error");
  EXPECT_EQ(events[0]["code"], "characters_not_typed");
  EXPECT_EQ(events[0]["length"], 8);
  EXPECT_EQ(events[0]["notTyped"], 5);
  EXPECT_NE(events[0]["message"].get<std::string>().find("portal"), std::string::npos) << events[0];
  EXPECT_EQ(desktop.keys(), taps({0x61, 0x62, 0x63}));
}

class PortalHotkey : public ::testing::Test {
 protected:
  // A skip raised here, also one from requireParts, keeps the test body from running.
  void SetUp() override {
    requireParts();
    // Readable keyboards come first on Wayland; the portal is the fallback.
    if (anyReadableEventDevice()) GTEST_SKIP() << "this machine has readable devices in /dev/input";
  }
  // Looks for the line in all of standard error so far. The tests wait for it before they trigger
  // anything, since an activation sent before the program listens could go unheard.
  static bool watching(ProgramChild& c) { return c.err().find("hotkey: watching the keyboard") != std::string::npos; }
};

TEST_F(PortalHotkey, EachActivationOfTheBoundShortcutIsADoubleTap) {
  // As newer portals: shortcuts only for a program that registered its id first.
  PortalDesktop desktop({"--require-app-id"});
  ASSERT_TRUE(desktop.bus().ready());
  auto child = desktop.run({"hotkey"});
  ASSERT_TRUE(eventually([&] { return watching(*child); }, 120s)) << child->err();
  const auto registered = desktop.recorded("register");
  ASSERT_FALSE(registered.empty());
  for (const auto& r : registered) EXPECT_EQ(r["app_id"], "brintle-dictate");
  const auto binds = desktop.recorded("bind");
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0]["shortcuts"], (json::array({{{"id", "dictate"},
                                                   {"description", "Start or stop dictation"},
                                                   {"preferred_trigger", "<Shift><Control>space"}}})));
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(desktop.bus().command("activate"));
    ASSERT_TRUE(child->waitForType("double_tap", n)) << child->err();
  }
  // Closing standard input is the normal end of the hotkey command, with status 0; a session lost
  // to the desktop ends it with 1, as the next test checks.
  child->closeInput();
  ASSERT_EQ(child->wait(), 0) << child->err();
  // Activated gives one line each; Deactivated none.
  EXPECT_EQ(child->events(), (std::vector<json>(2, json{{"type", "double_tap"}})));
  EXPECT_TRUE(eventually([&] { return desktop.recorded("session_closed").size() == 1; }));
}

TEST_F(PortalHotkey, ASessionClosedByTheDesktopEndsTheCommand) {
  PortalDesktop desktop;
  ASSERT_TRUE(desktop.bus().ready());
  auto child = desktop.run({"hotkey"});
  ASSERT_TRUE(eventually([&] { return watching(*child); }, 120s)) << child->err();
  // The session is closed from the portal's side while the input stays open, so the command has to
  // end by itself. The reason goes to standard error only and no event is written.
  ASSERT_TRUE(desktop.bus().command("close-shortcuts"));
  ASSERT_EQ(child->wait(), 1) << child->err();
  EXPECT_NE(child->err().find("lost the source of key events"), std::string::npos) << child->err();
  EXPECT_TRUE(child->events().empty());
}

TEST_F(PortalHotkey, WithoutAShortcutFromThePortalTheBindHintIsGiven) {
  struct Case {
    std::vector<std::string> service;
    std::string reason;  // also in the diagnostic
  };
  const std::vector<Case> cases = {
      {{"--no-shortcuts"}, "no global key events"},
      // A portal that wants an application id the program cannot register.
      {{"--no-registry", "--require-app-id"}, "An app id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    PortalDesktop desktop(c.service);
    ASSERT_TRUE(desktop.bus().ready());
    auto child = desktop.run({"hotkey"});
    ASSERT_EQ(child->wait(), 1) << child->err();
    EXPECT_NE(child->err().find("bind `brintle-dictate toggle`"), std::string::npos) << child->err();
    EXPECT_NE(child->err().find(c.reason), std::string::npos) << child->err();
    EXPECT_TRUE(desktop.recorded("bind").empty());
    EXPECT_TRUE(child->events().empty());
  }
}

}  // namespace
}  // namespace brintle::testing
