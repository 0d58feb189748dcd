// brintle-speech paste against a private Xvfb: a small X client of the test
// holds the keyboard focus and turns the key events it receives into text
// through an X input context (as toolkits do), so the test sees exactly what
// an application would insert.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Status) that gtest uses as names.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <clocale>
#include <mutex>

#include "support/control_characters.h"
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

// The keymap as it was: a paste waits for the application before it
// restores, so this may take a few seconds after the paste ended.
bool keymapBecomes(const std::vector<KeySym>& expected) {
  return eventually([&] { return keyboardMapping() == expected; }, std::chrono::seconds(30));
}

// Whether a key is down, and the locked modifiers, as the server sees them.
bool keyDown(const char* keysymName) {
  Display* d = XOpenDisplay(nullptr);
  const KeyCode kc = XKeysymToKeycode(d, XStringToKeysym(keysymName));
  char keys[32];
  XQueryKeymap(d, keys);
  XCloseDisplay(d);
  return kc && (keys[kc / 8] & (1 << (kc % 8)));
}
unsigned lockedModifiers() {
  Display* d = XOpenDisplay(nullptr);
  XkbStateRec st{};
  XkbGetState(d, XkbUseCoreKbd, &st);
  XCloseDisplay(d);
  return st.locked_mods;
}

// `count` distinct CJK ideographs from `first` on, as UTF-8.
std::string ideographs(char32_t first, int count) {
  std::string text;
  for (char32_t c = first; c < first + char32_t(count); ++c) {
    text += char(0xE0 | (c >> 12));
    text += char(0x80 | ((c >> 6) & 0x3F));
    text += char(0x80 | (c & 0x3F));
  }
  return text;
}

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

TEST(PasteX11, HeldModifiersAndCapsLockChangeNothingTypedAndAreRestored) {
  struct Row {
    const char* name;
    const char* before;  // xdotool arguments that hold or lock the modifier
    const char* key;     // the key that must be down again afterwards (or null)
    const char* after;   // xdotool arguments that undo it
  };
  const Row rows[] = {
      {"Alt held", "keydown Alt_L", "Alt_L", "keyup Alt_L"},
      {"Control held", "keydown Control_L", "Control_L", "keyup Control_L"},
      {"Super held", "keydown Super_L", "Super_L", "keyup Super_L"},
      {"AltGr held", "keydown ISO_Level3_Shift", "ISO_Level3_Shift", "keyup ISO_Level3_Shift"},
      {"Shift held (typed after the wait for its release)", "keydown Shift_L", "Shift_L", "keyup Shift_L"},
      {"Caps Lock on", "key Caps_Lock", nullptr, "key Caps_Lock"},
  };
  XvfbServer x;
  FocusedTextWindow target;
  const auto mappingBefore = keyboardMapping();
  const std::string text = "ax é ñ Zq1!";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    target.clear();
    const unsigned locksBefore = lockedModifiers();
    ASSERT_EQ(xdotool(row.before), 0);
    {
      ProgramChild paste(helperBin(), {"paste", "--text", text, "--enter"});
      ASSERT_EQ(paste.wait(60s), 0) << paste.err();
      EXPECT_EQ(paste.events(), std::vector<nlohmann::json>{ok(utf16Length(text))});
    }
    EXPECT_TRUE(eventually([&] { return target.text() == text + "\n"; })) << target.text();
    EXPECT_EQ(target.pressesWithModifiers(), 0);
    // What the user held or locked is as it was.
    if (row.key) EXPECT_TRUE(keyDown(row.key));
    else EXPECT_NE(lockedModifiers(), locksBefore);
    ASSERT_EQ(xdotool(row.after), 0);
    EXPECT_EQ(lockedModifiers(), locksBefore);
    EXPECT_TRUE(keymapBecomes(mappingBefore));
  }
}

TEST(PasteX11, SlowApplicationReceivesEveryCharacterRight) {
  XvfbServer x;
  FocusedTextWindow target(50ms);  // 50 ms per key press
  const auto mappingBefore = keyboardMapping();
  // 60 CJK ideographs and 18 accented letters: more distinct characters than
  // spare keycodes, so bindings must be reused while keys are still queued.
  const std::string text = ideographs(0x4E00, 60) + "àáâãäåèéêëìíîïòóôõ";
  ProgramChild paste(helperBin(), {"paste", "--stdin"});
  paste.write(text);
  paste.closeInput();
  ASSERT_EQ(paste.wait(180s), 0) << paste.err();
  EXPECT_EQ(paste.events(), std::vector<nlohmann::json>{ok(78)});
  EXPECT_TRUE(eventually([&] { return target.text().size() >= text.size(); }, 60s));
  EXPECT_EQ(target.text(), text);
  EXPECT_TRUE(keymapBecomes(mappingBefore));
}

// Texts typed in batches of bindings into applications that answer pings
// (then one ping per batch proves the keys were read) and ones that do not
// (then the conservative model paces the batches), read at once or 50 ms
// per key: every text arrives exactly, and the keymap is restored.
TEST(PasteX11, BatchesArriveExactlyWithAndWithoutPings) {
  struct Client {
    const char* name;
    std::chrono::milliseconds perKey;
    bool answersPings;
  };
  struct Text {
    const char* name;
    std::string text;
  };
  const std::vector<Text> texts = {
      {"ASCII", "The quick brown fox, 42 times!"},
      {"accented", "Où est la pâtisserie ? Déjà fermée, hélas ; ça arrive. Ærø ß ÿ"},
      {"CJK and emoji, more distinct than spare keycodes",
       ideographs(0x4E00, 60) + "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89" + ideographs(0x4E00, 5) + "é"},
  };
  for (const Client client : {Client{"reads at once, answers pings", 0ms, true},
                              Client{"50 ms per key, answers pings", 50ms, true},
                              Client{"reads at once, no pings", 0ms, false}}) {
    XvfbServer x;
    FocusedTextWindow target(client.perKey, client.answersPings);
    const auto mappingBefore = keyboardMapping();
    for (const Text& t : texts) {
      SCOPED_TRACE(std::string(client.name) + ": " + t.name);
      target.clear();
      ProgramChild paste(helperBin(), {"paste", "--stdin"});
      paste.write(t.text);
      paste.closeInput();
      ASSERT_EQ(paste.wait(180s), 0) << paste.err();
      EXPECT_EQ(paste.events(), std::vector<nlohmann::json>{ok(utf16Length(t.text))});
      EXPECT_TRUE(eventually([&] { return target.text().size() >= t.text.size(); }, 60s));
      EXPECT_EQ(target.text(), t.text);
      EXPECT_TRUE(keymapBecomes(mappingBefore));
    }
    // Pings were the proof only where the application answers them.
    EXPECT_EQ(target.pingsAnswered() > 0, client.answersPings);
  }
}

TEST(PasteX11, ProgressLinesAndAnExactLengthWhenInterrupted) {
  XvfbServer x;
  FocusedTextWindow target(20ms, true);
  const auto mappingBefore = keyboardMapping();
  // 300 distinct ideographs: several batches, each waiting for the slow
  // application's answer.
  const std::string text = ideographs(0x4E00, 300);
  {
    ProgramChild paste(helperBin(), {"paste", "--progress", "--stdin"});
    paste.write(text);
    paste.closeInput();
    ASSERT_EQ(paste.wait(180s), 0) << paste.err();
    const auto events = paste.events();
    ASSERT_GE(events.size(), 3u);  // typing takes over 6 s: progress before the last line
    EXPECT_EQ(events.back(), ok(300));
    int before = -1;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].value("type", ""), "progress");
      EXPECT_EQ(events[i].value("length", 0), 300);
      EXPECT_GT(events[i].value("typed", 0), before);
      before = events[i].value("typed", 0);
    }
    EXPECT_EQ(before, 300);
    EXPECT_TRUE(eventually([&] { return target.text() == text; }, 60s));
  }
  EXPECT_TRUE(keymapBecomes(mappingBefore));

  // Interrupted after the first progress line: "length" is exactly what the
  // application receives.
  target.clear();
  ProgramChild paste(helperBin(), {"paste", "--progress", "--stdin"});
  paste.write(text);
  paste.closeInput();
  ASSERT_TRUE(eventually([&] { return !paste.events().empty(); }, 120s));
  paste.signal(SIGTERM);
  ASSERT_EQ(paste.wait(120s), 1) << paste.err();
  const auto events = paste.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().value("code", ""), "interrupted");
  const int length = events.back().value("length", -1);
  EXPECT_GT(length, 0);
  EXPECT_LT(length, 300);
  // Every key the paste posted arrives: the application's text settles at "length" characters.
  EXPECT_TRUE(eventually([&] { return target.text().size() >= size_t(length) * 3; }, 60s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(target.text(), text.substr(0, size_t(length) * 3));
  EXPECT_TRUE(keymapBecomes(mappingBefore));
}

TEST(PasteX11, SignalsMidPasteLeaveTheKeymapAsItWas) {
  XvfbServer x;
  FocusedTextWindow target;
  const auto mappingBefore = keyboardMapping();
  // Many distinct characters: the paste waits between generations of
  // bindings, so a signal finds it in the middle.
  const std::string text = ideographs(0x4E00, 200);
  // (SIGPIPE: see HostGoneBeforeTheAnswerStillRestoresTheKeymap; a child of
  // this test inherits it ignored.)
  struct Row {
    int signo;
    bool stops;
  };
  for (const Row row : {Row{SIGTERM, true}, Row{SIGINT, true}, Row{SIGHUP, true}}) {
    SCOPED_TRACE(strsignal(row.signo));
    target.clear();
    ProgramChild paste(helperBin(), {"paste", "--stdin"});
    paste.write(text);
    paste.closeInput();
    // Mid-paste: some keycodes are bound and some text has arrived.
    ASSERT_TRUE(eventually([&] { return keyboardMapping() != mappingBefore && !target.text().empty(); }, 60s));
    paste.signal(row.signo);
    ASSERT_EQ(paste.wait(120s), row.stops ? 1 : 0) << paste.err();
    const auto events = paste.events();
    ASSERT_EQ(events.size(), 1u);
    if (row.stops) {
      EXPECT_EQ(events[0].value("code", ""), "interrupted");
      EXPECT_LT(events[0].value("length", 0), 200);
    } else {
      EXPECT_EQ(events[0], ok(200));
    }
    EXPECT_TRUE(keymapBecomes(mappingBefore));
    // What arrived is a correct beginning of the text, as long as "length" says.
    const std::string got = target.text();
    EXPECT_EQ(got, text.substr(0, got.size()));
    if (row.stops) {
      EXPECT_EQ(got.size(), size_t(events[0].value("length", 0)) * 3);
    }
  }
}

// The keycodes a paste left bound for the next run (the root window's record).
std::vector<long> recordedKeycodes() {
  Display* d = XOpenDisplay(nullptr);
  Atom actual;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  std::vector<long> out;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_BRINTLE_SPEECH_BOUND_KEYCODES", False), 0, 4096, False,
                     AnyPropertyType, &actual, &format, &count, &after, &data);
  if (data && format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

TEST(PasteX11, BindingsAnApplicationMayStillReadAreLeftToTheNextRun) {
  XvfbServer x;
  FocusedTextWindow target;
  const auto mappingBefore = keyboardMapping();
  // One generation of bindings pressed 190 times: a slow application could
  // take longer over them than a paste waits at its end.
  std::string text;
  for (int i = 0; i < 10; ++i) text += ideographs(0x4E00, 19);
  {
    ProgramChild paste(helperBin(), {"paste", "--text", text});
    ASSERT_EQ(paste.wait(120s), 0) << paste.err();
    EXPECT_EQ(paste.events(), std::vector<nlohmann::json>{ok(190)});
  }
  EXPECT_TRUE(eventually([&] { return target.text() == text; })) << target.text();
  EXPECT_NE(keyboardMapping(), mappingBefore);  // left bound
  const std::vector<long> record = recordedKeycodes();
  EXPECT_EQ(record.size(), 2u + 2u * 19u);  // the time, then keycode and keysym of each

  // The next run takes them over: it reuses the bindings at once and gives
  // them back once its own keys have been read.
  target.clear();
  {
    ProgramChild paste(helperBin(), {"paste", "--text", ideographs(0x4E00, 19)});
    ASSERT_EQ(paste.wait(120s), 0) << paste.err();
  }
  EXPECT_TRUE(eventually([&] { return target.text() == ideographs(0x4E00, 19); })) << target.text();
  EXPECT_TRUE(keymapBecomes(mappingBefore));
  EXPECT_TRUE(recordedKeycodes().empty());
}

TEST(PasteX11, TwoPastesAtOnceTakeTurns) {
  XvfbServer x;
  FocusedTextWindow target;
  const auto mappingBefore = keyboardMapping();
  // Each needs more bindings than there are spare keycodes: sharing them
  // would garble both.
  const std::string a = ideographs(0x4E00, 40), b = ideographs(0x5000, 40);
  ProgramChild first(helperBin(), {"paste", "--text", a});
  ProgramChild second(helperBin(), {"paste", "--text", b});
  EXPECT_EQ(first.wait(120s), 0) << first.err();
  EXPECT_EQ(second.wait(120s), 0) << second.err();
  EXPECT_TRUE(eventually([&] { return target.text().size() >= a.size() + b.size(); }));
  EXPECT_TRUE(target.text() == a + b || target.text() == b + a) << target.text();
  EXPECT_TRUE(keymapBecomes(mappingBefore));
}

TEST(PasteX11, HostGoneBeforeTheAnswerStillRestoresTheKeymap) {
  XvfbServer x;
  FocusedTextWindow target;
  const auto mappingBefore = keyboardMapping();
  // The reader of standard output is gone when the answer is written, and
  // SIGPIPE has its default action (as for a child of most hosts).
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);
  const std::string bin = helperBin(), text = ideographs(0x4E00, 30) + "é";
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    dup2(out[1], 1);
    execl(bin.c_str(), bin.c_str(), "paste", "--text", text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(eventually([&] { return target.text() == ideographs(0x4E00, 30) + "é"; })) << target.text();
  EXPECT_TRUE(keymapBecomes(mappingBefore));
}

TEST(PasteX11, WithEverySpareKeycodeTakenLayoutCharactersAreTypedAndTheRestReported) {
  XvfbServer x;
  FocusedTextWindow target;
  // Another program took every keycode without symbols.
  Display* d = XOpenDisplay(nullptr);
  int minKc, maxKc, per;
  XDisplayKeycodes(d, &minKc, &maxKc);
  KeySym* syms = XGetKeyboardMapping(d, KeyCode(minKc), maxKc - minKc + 1, &per);
  std::vector<int> taken;
  for (int kc = minKc; kc <= maxKc; ++kc) {
    const KeySym* row = syms + (kc - minKc) * per;
    if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; })) taken.push_back(kc);
  }
  XFree(syms);
  ASSERT_FALSE(taken.empty());
  for (int kc : taken) {
    std::vector<KeySym> row(size_t(per), XK_F35);
    XChangeKeyboardMapping(d, kc, per, row.data(), 1);
  }
  XSync(d, False);
  const auto mappingBefore = keyboardMapping();

  ProgramChild paste(helperBin(), {"paste", "--text", "ab é c 中"});
  ASSERT_EQ(paste.wait(60s), 1) << paste.err();
  const auto events = paste.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("type", ""), "error");
  EXPECT_EQ(events[0].value("code", ""), "characters_not_typed");
  EXPECT_EQ(events[0].value("notTyped", 0), 2);
  EXPECT_TRUE(eventually([&] { return target.text() == "ab  c "; })) << target.text();
  EXPECT_EQ(keyboardMapping(), mappingBefore);
  XCloseDisplay(d);
}

// Control characters other than line breaks and tab are never typed (as on
// Wayland): the window receives the other characters' keys only, and the
// length still counts the text as given.
TEST(PasteX11, ControlCharactersAreNeverTyped) {
  XvfbServer x;
  FocusedTextWindow target;
  const std::vector<ControlCharacterCase> rows = controlCharacterCases();
  for (const ControlCharacterCase& row : rows) {
    SCOPED_TRACE(row.name);
    target.clear();
    ProgramChild paste(helperBin(), {"paste", "--stdin"});
    paste.write(row.text);
    paste.closeInput();
    ASSERT_EQ(paste.wait(60s), 0) << paste.err();
    EXPECT_EQ(paste.events(), std::vector<nlohmann::json>{ok(utf16Length(row.text))});
    std::vector<KeySym> expected;
    for (const char c : row.typed)
      expected.push_back(c == '\n' ? XK_Return : c == '\t' ? XK_Tab : KeySym(c));
    auto pressed = [&] {  // Shift for the capitals left out
      std::vector<KeySym> out;
      for (const KeySym ks : target.keysyms())
        if (!IsModifierKey(ks)) out.push_back(ks);
      return out;
    };
    EXPECT_TRUE(eventually([&] { return pressed().size() >= expected.size(); }));
    EXPECT_EQ(pressed(), expected);
    EXPECT_EQ(target.text(), row.typed);
  }
}

TEST(PasteX11, EndlessInputIsRefused) {
  XvfbServer x;
  FocusedTextWindow target;
  ProgramChild paste(helperBin(), {"paste", "--stdin"});
  std::thread feed([&] {
    const std::string block(1 << 16, 'a');
    while (paste.write(block)) {
    }
  });
  EXPECT_EQ(paste.wait(60s), 1) << paste.err();
  feed.join();
  EXPECT_EQ(paste.events(), (std::vector<nlohmann::json>{
                                 {{"type", "error"}, {"code", "text_too_long"}, {"limit", 1 << 20}}}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(target.text(), "");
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
