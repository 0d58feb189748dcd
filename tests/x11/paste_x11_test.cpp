// brintle-speech paste against a private Xvfb: a small X client of the test
// holds the keyboard focus and turns the key events it receives into text
// through an X input context (as toolkits do), so the test sees exactly what
// an application would insert.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Status) that gtest uses as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <clocale>
#include <mutex>

#include "support/program_child.h"
#include "x11/x11_test_support.h"
#include "x11/xvfb_server.h"


namespace brintle::testing {
namespace {

using namespace std::chrono_literals;

std::string helperBin() { return std::getenv("BRINTLE_HELPER_BIN"); }

// The whole core keyboard mapping, as a fresh request reads it.
std::vector<KeySym> keyboardMapping() {
  Display* d = XOpenDisplay(nullptr);
  int minKc, maxKc, per;
  XDisplayKeycodes(d, &minKc, &maxKc);
  KeySym* syms = XGetKeyboardMapping(d, KeyCode(minKc), maxKc - minKc + 1, &per);
  std::vector<KeySym> out(syms, syms + (maxKc - minKc + 1) * per);
  XFree(syms);
  XCloseDisplay(d);
  return out;
}

size_t utf16Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

nlohmann::json ok(size_t length) { return {{"type", "ok"}, {"length", length}, {"trusted", true}}; }

TEST(PasteX11, TypesAccentsCjkAndEmojiInOrderAndRestoresTheKeymap) {
  XvfbServer x;
  FocusedTextWindow target;
  const auto mappingBefore = keyboardMapping();
  // The emoji straddles the first 16-unit boundary (units 15 and 16).
  const std::string text = "Crème brûlée ñ \xF0\x9F\x98\x80 naïve — 中文字符 Ünïcödé ok 🎉!";
  ASSERT_EQ(utf16Length("Crème brûlée ñ "), 15u);
  {
    ProgramChild paste(helperBin(), {"paste", "--text", text, "--enter"});
    ASSERT_EQ(paste.wait(60s), 0) << paste.err();
    EXPECT_EQ(paste.events(), std::vector<nlohmann::json>{ok(utf16Length(text))});
  }
  EXPECT_TRUE(eventually([&] { return target.text() == text + "\n"; })) << target.text();
  EXPECT_EQ(keyboardMapping(), mappingBefore);

  // From standard input, trailing newline typed and counted; no --enter.
  target.clear();
  {
    ProgramChild paste(helperBin(), {"paste"});
    paste.write("line one\nzwei ü\n");
    paste.closeInput();
    ASSERT_EQ(paste.wait(60s), 0) << paste.err();
    EXPECT_EQ(paste.events(), std::vector<nlohmann::json>{ok(16)});
  }
  EXPECT_TRUE(eventually([&] { return target.text() == "line one\nzwei ü\n"; })) << target.text();
  EXPECT_EQ(keyboardMapping(), mappingBefore);
}

TEST(PasteX11, ManyDistinctCharactersKeepTheirOrder) {
  XvfbServer x;
  FocusedTextWindow target;
  const auto mappingBefore = keyboardMapping();
  // More distinct characters than there are spare keycodes: bindings get reused.
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 60; ++c) {
    text += char(0xE0 | (c >> 12));
    text += char(0x80 | ((c >> 6) & 0x3F));
    text += char(0x80 | (c & 0x3F));
  }
  ProgramChild paste(helperBin(), {"paste", "--stdin"});
  paste.write(text);
  paste.closeInput();
  ASSERT_EQ(paste.wait(120s), 0) << paste.err();
  EXPECT_EQ(paste.events(), std::vector<nlohmann::json>{ok(60)});
  EXPECT_TRUE(eventually([&] { return target.text().size() >= text.size(); }));
  EXPECT_EQ(target.text(), text);
  EXPECT_EQ(keyboardMapping(), mappingBefore);
}

TEST(PasteX11, BadInputAndNoDisplay) {
  {
    XvfbServer x;
    FocusedTextWindow target;
    ProgramChild paste(helperBin(), {"paste", "--enter"});
    paste.write("ab\xC3(cd\xFF");  // not UTF-8: nothing but the Return
    paste.closeInput();
    ASSERT_EQ(paste.wait(60s), 0) << paste.err();
    EXPECT_EQ(paste.events(), std::vector<nlohmann::json>{ok(0)});
    EXPECT_TRUE(eventually([&] { return !target.text().empty(); }));
    EXPECT_EQ(target.text(), "\n");
  }
  unsetenv("DISPLAY");
  ProgramChild paste(helperBin(), {"paste", "--text", "x"});
  EXPECT_EQ(paste.wait(60s), 1);
  EXPECT_EQ(paste.events(), (std::vector<nlohmann::json>{{{"type", "error"}, {"code", "accessibility_denied"}}}));
}

}  // namespace
}  // namespace brintle::testing
