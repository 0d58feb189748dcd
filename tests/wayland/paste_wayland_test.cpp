// brintle-speech paste on a private headless sway: the text must arrive in a
// native Wayland client that holds the focus, exactly, and the client must
// end with the keymap it had before.
#include <gtest/gtest.h>
#include <signal.h>
#include <xkbcommon/xkbcommon.h>

#include "support/control_characters.h"
#include "support/program_child.h"
#include "wayland/sway_server.h"
#include "wayland/wayland_test_client.h"

namespace brintle::testing {
namespace {

using namespace std::chrono_literals;

std::string helperBin() { return std::getenv("BRINTLE_HELPER_BIN"); }

size_t utf16Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) out += char(c);
  else if (c < 0x800) out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
  else if (c < 0x10000) out += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
  else
    out += {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)),
            char(0x80 | (c & 0x3F))};
  return out;
}

// 2,000 characters with far more distinct symbols than one keymap holds:
// words of CJK ideographs, accented Latin, emoji and ASCII, spaces and line
// breaks between them.
std::string longText() {
  std::string s;
  size_t count = 0;
  for (uint32_t i = 0; count < 2000; ++i) {
    char32_t c;
    switch (i % 9) {
      case 0: c = U' '; break;
      case 1: c = 0x4E00 + (i * 7) % 600; break;
      case 2: c = U'a' + i % 26; break;
      case 3: c = 0x00C0 + i % 60; break;
      case 4: c = 0x1F600 + i % 40; break;
      case 5: c = i % 90 == 5 ? U'\n' : U'0' + i % 10; break;
      case 6: c = 0x3041 + i % 80; break;
      case 7: c = U'A' + i % 26; break;
      default: c = U'!' + i % 15; break;
    }
    if (c >= 0xD7 && c <= 0xD7) c = U'x';
    s += utf8(c);
    ++count;
  }
  return s;
}

struct PasteCase {
  const char* name;
  std::string text;
  bool viaStdin;
  bool enter;
};

class PasteWayland : public ::testing::Test {
 protected:
  SwayServer sway;
  UserKeyboard user;  // the seat's keyboard, with the US layout
};

TEST_F(PasteWayland, TypesEveryKindOfTextIntoTheFocusedClientAndRestoresItsKeymap) {
  FocusedTextClient target;
  ASSERT_TRUE(waitUntil([&] { return target.focused() && !target.keymap().empty(); })) << sway.log();
  const std::string keymapBefore = target.keymap();

  const std::vector<PasteCase> cases = {
      {"ascii", "Hello, World! 42 ~`{}|\\", false, false},
      {"accents", "Crème brûlée naïve Ünïcödé ñ ß", false, false},
      {"cjk", "中文字符 日本語のテキスト 한국어", false, false},
      {"emoji", "ok \xF0\x9F\x98\x80\xF0\x9F\x8E\x89 fin", false, false},
      {"newline from stdin", "line one\nzwei ü\n", true, false},
      {"enter", "send it", false, true},
      {"empty with enter", "", false, true},
      {"2000 characters", longText(), true, false},
  };
  for (const PasteCase& c : cases) {
    SCOPED_TRACE(c.name);
    target.clear();
    std::vector<std::string> args{"paste", "--backend", "wayland"};
    if (!c.viaStdin) args.insert(args.end(), {"--text", c.text});
    if (c.enter) args.push_back("--enter");
    ProgramChild paste(helperBin(), args);
    if (c.viaStdin) paste.write(c.text);
    paste.closeInput();
    ASSERT_EQ(paste.wait(120s), 0) << paste.err();
    const nlohmann::json ok = {{"type", "ok"}, {"length", utf16Length(c.text)}, {"trusted", true}};
    EXPECT_EQ(paste.events(), std::vector<nlohmann::json>{ok});
    const std::string expected = c.text + (c.enter ? "\n" : "");
    EXPECT_TRUE(waitUntil([&] { return target.text() == expected; }, 30s))
        << "got " << target.text().size() << " bytes: " << target.text().substr(0, 200);
    EXPECT_TRUE(waitUntil([&] { return target.keymap() == keymapBefore; }, 30s))
        << target.keymapsReceived() << " keymaps; now " << target.keymap().size() << " bytes, before "
        << keymapBefore.size() << "\n" << target.keymap().substr(0, 300);
  }
  // The user's own keyboard still types with its layout afterwards.
  target.clear();
  user.tap(30);  // KEY_A
  EXPECT_TRUE(waitUntil([&] { return target.text() == "a"; }, 30s)) << target.text();
}

TEST_F(PasteWayland, ShiftHeldByTheUserDoesNotChangeTheTypedCharacters) {
  FocusedTextClient target;
  ASSERT_TRUE(waitUntil([&] { return target.focused() && !target.keymap().empty(); })) << sway.log();
  user.holdShift(true);
  {
    ProgramChild paste(helperBin(), {"paste", "--backend", "wayland", "--text", "abc xyz 1/2"});
    paste.closeInput();
    ASSERT_EQ(paste.wait(120s), 0) << paste.err();
  }
  EXPECT_TRUE(waitUntil([&] { return target.text() == "abc xyz 1/2"; }, 30s)) << target.text();
  user.holdShift(false);
}

// Control characters other than line breaks and tab are never typed: no
// BackSpace, Delete, Escape or Clear reaches the client, only the other
// characters, and the length still counts the text as given.
TEST_F(PasteWayland, ControlCharactersAreNeverTyped) {
  FocusedTextClient target;
  ASSERT_TRUE(waitUntil([&] { return target.focused() && !target.keymap().empty(); })) << sway.log();
  const std::vector<ControlCharacterCase> rows = controlCharacterCases();
  for (const ControlCharacterCase& row : rows) {
    SCOPED_TRACE(row.name);
    target.clear();
    ProgramChild paste(helperBin(), {"paste", "--backend", "wayland", "--stdin"});
    paste.write(row.text);
    paste.closeInput();
    ASSERT_EQ(paste.wait(120s), 0) << paste.err();
    const nlohmann::json ok = {{"type", "ok"}, {"length", utf16Length(row.text)}, {"trusted", true}};
    EXPECT_EQ(paste.events(), std::vector<nlohmann::json>{ok});
    std::vector<uint32_t> expected;
    for (const char c : row.typed)
      expected.push_back(c == '\n' ? XKB_KEY_Return : c == '\t' ? XKB_KEY_Tab : xkb_utf32_to_keysym(uint32_t(c)));
    EXPECT_TRUE(waitUntil([&] { return target.keysyms().size() >= expected.size(); }, 30s));
    EXPECT_EQ(target.keysyms(), expected);
    EXPECT_EQ(target.text(), row.typed);
  }
}

// The compositor ending in the middle of a long paste is an error that
// counts the characters it did not confirm, never an "ok".
TEST_F(PasteWayland, CompositorGoneMidPasteIsReported) {
  FocusedTextClient target;
  ASSERT_TRUE(waitUntil([&] { return target.focused() && !target.keymap().empty(); })) << sway.log();
  std::string text;
  for (size_t i = 0; i < 60000; ++i) text += char('a' + i % 26);
  ProgramChild paste(helperBin(), {"paste", "--backend", "wayland", "--stdin"});
  paste.write(text);
  paste.closeInput();
  // Typing takes at least 3,750 pauses of 2 ms: it is still going on here.
  ASSERT_TRUE(waitUntil([&] { return target.text().size() >= 2000; }, 60s)) << target.text().size();
  const size_t seen = target.text().size();
  sway.signal(SIGKILL);
  EXPECT_EQ(paste.wait(60s), 1) << paste.err();
  const auto events = paste.events();
  ASSERT_EQ(events.size(), 1u) << paste.rawOut();
  EXPECT_EQ(events[0]["type"], "error");
  EXPECT_EQ(events[0]["code"], "characters_not_typed");
  EXPECT_EQ(events[0]["length"], 60000);
  const size_t notTyped = events[0].value("notTyped", size_t{0});
  EXPECT_GT(notTyped, 0u);
  EXPECT_LT(notTyped, 60000u);
  // Every piece but the last one sent was confirmed before the end.
  EXPECT_GE(60000 - notTyped + 16, seen);
  EXPECT_NE(events[0].value("message", "").find("the connection to the Wayland compositor was lost"), std::string::npos)
      << events[0];
}

// A headless seat has no keyboard until a client makes one: paste must not
// ask such a seat for its keyboard (a protocol error that ends the
// connection), and types all the same.
TEST(PasteWaylandNoKeyboard, SeatWithoutAKeyboardStillTypes) {
  SwayServer sway;
  ProgramChild paste(helperBin(), {"paste", "--backend", "wayland", "--text", "abc"});
  paste.closeInput();
  EXPECT_EQ(paste.wait(120s), 0) << paste.err();
  const nlohmann::json ok = {{"type", "ok"}, {"length", 3}, {"trusted", true}};
  EXPECT_EQ(paste.events(), std::vector<nlohmann::json>{ok});
}

TEST(PasteWaylandDenied, NoCompositorIsReportedAsDeniedWithoutReadingInput) {
  setenv("WAYLAND_DISPLAY", "/nonexistent/brintle-no-compositor", 1);
  ProgramChild paste(helperBin(), {"paste", "--backend", "wayland"});
  EXPECT_EQ(paste.wait(60s), 1) << paste.err();
  const nlohmann::json denied = {{"type", "error"}, {"code", "accessibility_denied"}};
  EXPECT_EQ(paste.events(), std::vector<nlohmann::json>{denied});
}

}  // namespace
}  // namespace brintle::testing
