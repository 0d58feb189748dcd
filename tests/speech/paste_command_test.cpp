/*
 * Runs the paste command with a fake synthesiser, keyboard, clock and standard input, and checks
 * what is typed, in which order, and which events are reported. PasteRun holds the inputs and
 * results of one run: permission is settled first, then the text is read, held modifiers are
 * waited for, and the pieces are typed with pauses between them. Signals and a lost display are
 * injected at chosen points to check the reported counts. The later tests call the splitting,
 * filtering and waiting functions directly. Lengths are UTF-16 code units of the text as given,
 * not characters typed.
 */
#include "speech/paste_command.h"

#include <gtest/gtest.h>

#include <csignal>

#include "speech/hotkey_command.h"
#include "support/event_log.h"
#include "support/fake_keyboard.h"
#include "support/fake_scheduler.h"

namespace brintle::speech {
namespace {

using namespace std::chrono_literals;

// Runs paste with fakes; `log` holds the typing calls and pauses in order.
struct PasteRun {
  // The fields down to cutAt are inputs, set before run; the others receive results. The log and
  // the counters add up, so each run needs its own PasteRun.
  bool trusted = true;
  bool terminal = false;
  std::string stdinText;
  std::chrono::milliseconds modifiersHeldFor{0};
  size_t notTyped = 0;            // characters the fake synthesiser reports it could not type
  size_t lostAfterPieces = 0;     // the display's connection ends while typing this piece
  int signalAtPause = 0;          // a termination signal arrives during this chunk pause (1-based)
  bool signalDuringTrustCheck = false;  // ... or while the trust check waits for the user (then untrusted)
  int trustCheckInterrupts = 0;
  int signo = SIGTERM;
  size_t signalInPiece = 0;       // ... or during a wait of the synthesiser in this piece (1-based) ...
  size_t cutAt = 0;               // ... after this many of its characters
  size_t stdinLimitAsked = 0;

  std::vector<std::string> log;
  bool stdinRead = false;
  std::optional<bool> promptAsked;
  int status = -1;
  std::vector<runtime::Json> events;
  int modifierChecks = 0;  // 10 ms sleeps while Shift or Control was held

  // Builds the environment, runs the command to its end and returns this object. The callbacks
  // capture locals by reference, so they are valid only during this call.
  PasteRun& run(std::vector<std::string> args) {
    // Created before the command starts and read before it goes out of scope, so the events of the
    // whole run are collected.
    testing::EventLog events_;
    testing::FakeScheduler clock;
    // Raw pointers because ownership is settled in openTrusted: it either moves both fakes into
    // the desktop or deletes them. The command must therefore call it exactly once.
    auto* synth = new testing::FakeKeySynthesizer(&log);
    synth->notTyped = notTyped;
    synth->lostAfterPieces = lostAfterPieces;
    std::function<void(int)> onSignal;
    synth->cutInPiece = signalInPiece;
    synth->cutAt = cutAt;
    // Looks up onSignal when the cut happens, not now, since the command installs its handler only
    // once it runs.
    synth->onCut = [&] { onSignal(signo); };
    int pauses = 0;
    auto* keyboard = new testing::FakeKeyboardState;
    keyboard->clock = clock.clock();
    // Held time is measured on the fake clock, so the keys come up only as the sleeps below move
    // that clock forward.
    keyboard->heldUntil = clock.now() + modifiersHeldFor;
    PasteEnvironment env;
    env.takeOverSignals = [&](std::function<void(int)> action) { onSignal = std::move(action); };
    env.openTrusted = [&](bool prompt) -> std::optional<PasteDesktop> {
      promptAsked = prompt;
      // The signal arrives while the command is still inside the check, and the check then fails
      // as if permission had been refused. The command has to tell the two apart.
      if (signalDuringTrustCheck && onSignal) onSignal(signo);
      if (!trusted || signalDuringTrustCheck) {
        delete synth;
        delete keyboard;
        return std::nullopt;
      }
      PasteDesktop d;
      d.synthesizer.reset(synth);
      d.keyboard.reset(keyboard);
      return d;
    };
    env.interruptTrustCheck = [&] { ++trustCheckInterrupts; };
    env.stdinIsTerminal = [&] { return terminal; };
    env.readAllStdin = [&](size_t limit) {
      stdinRead = true;
      stdinLimitAsked = limit;
      // Cuts the input as a bounded read would, so the command never sees how much more there was.
      return stdinText.substr(0, limit);
    };
    env.sleep = [&](std::chrono::microseconds d) {
      // Waits are told apart by duration alone: 10 ms is a modifier check, anything else is logged
      // as a pause. A pause between pieces of exactly 10 ms would be miscounted.
      if (d != 10ms) {
        log.push_back("pause:" + std::to_string(d.count()));
        if (++pauses == signalAtPause && onSignal) onSignal(signo);
      } else {
        ++modifierChecks;
      }
      // Nothing really sleeps; moving the clock is what lets deadlines and progress intervals
      // pass.
      clock.advanceTo(clock.now() + d);
    };
    env.clock = clock.clock();
    // Stands in first place for the command name; the options follow it.
    args.insert(args.begin(), "paste");
    status = runPasteCommand(args, env);
    events = events_.events();
    return *this;
  }
};

// The typing calls and pauses ("prepare" calls left out).
std::string joinLog(const std::vector<std::string>& log) {
  std::string s;
  for (const auto& l : log)
    if (l.rfind("prepare:", 0) != 0) s += (s.empty() ? "" : " ") + l;
  return s;
}

TEST(PasteCommand, NotTrustedReadsNothingAndTypesNothing) {
  PasteRun r;
  r.trusted = false;
  r.stdinText = "secret";
  // The text and Return are both requested, so an empty log shows that the refusal stops each of
  // them. Permission is checked before standard input is touched.
  r.run({"--prompt", "--text", "x", "--enter"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0], (runtime::Json{{"type", "error"}, {"code", "accessibility_denied"}}));
  EXPECT_FALSE(r.stdinRead);
  EXPECT_TRUE(r.log.empty());
  EXPECT_EQ(r.promptAsked, true);
}

TEST(PasteCommand, TextSourcesAndPacing) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool terminal;
    std::string stdinText;
    std::string expectedLog;
    int expectedLength;
  };
  const std::string s16(16, 'a'), s17(17, 'a');
  // A pause separates two pieces, or the last piece and Return, so it is missing where nothing was
  // typed before. Lengths count the input: "a\r\nb\rc\n\r\r\nd" is 11 units although only 9
  // characters are typed. In the last row the first 16 units end with the CR, and the LF that
  // opens the second piece must still be dropped.
  const std::vector<Row> rows = {
      {"empty --text with --enter: only Return, no pause", {"--text", "", "--enter"}, false, "ignored", "return", 0},
      {"terminal without --stdin: nothing typed", {"--enter"}, true, "ignored", "return", 0},
      {"terminal with --stdin reads it", {"--stdin"}, true, "hi", "type:hi", 2},
      {"piped input keeps its trailing newline", {}, false, "hello\n", "type:hello\n", 6},
      {"16 units: one piece", {"--text", s16}, false, "", "type:" + s16, 16},
      {"17 units: two pieces, one pause", {"--text", s17, "--enter"}, false, "",
       "type:" + s16 + " pause:2000 type:a pause:2000 return", 17},
      {"the second --text wins", {"--text", "first", "--text", "second"}, false, "", "type:second", 6},
      {"--text as the last argument ends parsing", {"--enter", "--text"}, false, "piped", "type:piped pause:2000 return", 5},
      {"unknown arguments are skipped", {"--bogus", "--text", "ok"}, false, "", "type:ok", 2},
      {"a character outside the BMP counts 2", {"--text", "a\xF0\x9F\x98\x80"}, false, "", "type:a\xF0\x9F\x98\x80", 3},
      {"stdin that is not UTF-8 types nothing", {"--enter"}, false, "ab\xC3(", "return", 0},
      {"CR LF is one line break, a lone CR or LF one each", {"--text", "a\r\nb\rc\n\r\r\nd"}, false, "",
       "type:a\rb\rc\n\r\rd", 11},
      {"CR LF split between two pieces is still one", {"--text", std::string(15, 'a') + "\r\nb"}, false, "",
       "type:" + std::string(15, 'a') + "\r pause:2000 type:b", 18},
  };
  for (const Row& row : rows) {
    PasteRun r;
    r.terminal = row.terminal;
    r.stdinText = row.stdinText;
    r.run(row.args);
    EXPECT_EQ(r.status, 0) << row.name;
    EXPECT_EQ(joinLog(r.log), row.expectedLog) << row.name;
    ASSERT_EQ(r.events.size(), 1u) << row.name;
    EXPECT_EQ(r.events[0], (runtime::Json{{"type", "ok"}, {"length", row.expectedLength}, {"trusted", true}}))
        << row.name;
    // Without "--prompt" the permission check must not ask the user.
    EXPECT_EQ(r.promptAsked, false) << row.name;
  }
}

TEST(PasteCommand, TheWholeTextIsAnnouncedBeforeThePieces) {
  PasteRun r;
  // The emoji takes units 15 and 16, across the 16-unit limit. It stays whole in the first piece,
  // which therefore has 17 units.
  const std::string text = std::string(15, 'a') + "\xF0\x9F\x98\x80" + "bc";
  r.run({"--text", text});
  ASSERT_EQ(r.log.size(), 4u);
  EXPECT_EQ(r.log[0], "prepare:" + text);
  EXPECT_EQ(r.log[1], "type:" + std::string(15, 'a') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(r.log[2], "pause:2000");
  EXPECT_EQ(r.log[3], "type:bc");
  PasteRun empty;
  // With no text there is nothing to announce, so not even a "prepare" call appears.
  empty.run({"--text", "", "--enter"});
  EXPECT_EQ(empty.log, std::vector<std::string>{"return"});
}

TEST(PasteCommand, WaitsForShiftAndControlBeforeTyping) {
  PasteRun r;
  r.modifiersHeldFor = 300ms;
  r.run({"--text", "x"});
  EXPECT_EQ(joinLog(r.log), "type:x");
  // 300 ms in steps of 10 ms.
  EXPECT_EQ(r.modifierChecks, 30);  // typing started once the keys were up
  PasteRun stuck;
  stuck.modifiersHeldFor = 60s;
  stuck.run({"--text", "x"});
  EXPECT_EQ(stuck.status, 0);
  EXPECT_EQ(joinLog(stuck.log), "type:x");  // typed anyway after the time-out
  // The wait gives up after 1.5 s, which is 150 steps, long before the 60 s are over.
  EXPECT_EQ(stuck.modifierChecks, 150);
}

TEST(PasteCommand, ASignalDuringTheTrustCheckInterruptsItAndIsReported) {
  PasteRun r;
  r.signalDuringTrustCheck = true;
  r.stdinText = "secret";
  r.run({"--stdin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.trustCheckInterrupts, 1);
  // The code is "interrupted" and not "accessibility_denied", although the check returned no
  // desktop in both cases.
  EXPECT_EQ(r.events, (std::vector<runtime::Json>{{{"type", "error"}, {"code", "interrupted"}, {"length", 0}}}));
  EXPECT_FALSE(r.stdinRead);
  EXPECT_TRUE(r.log.empty());
}

TEST(PasteCommand, FaultsAreReportedNotTypedAround) {
  // A signal during the second pause: the third piece and Return are not typed.
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    PasteRun r;
    r.signalAtPause = 2;
    r.signo = signo;
    // 40 characters make pieces of 16, 16 and 8. The second pause comes after 32 of them, and that
    // is the length reported.
    r.run({"--text", std::string(40, 'a'), "--enter"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(joinLog(r.log), "type:" + std::string(16, 'a') + " pause:2000 type:" + std::string(16, 'a') + " pause:2000");
    EXPECT_EQ(r.events, (std::vector<runtime::Json>{{{"type", "error"}, {"code", "interrupted"}, {"length", 32}}}));
  }

  // Characters the desktop could not type: the rest typed, no "ok".
  PasteRun missing;
  missing.notTyped = 2;
  // Six units: two letters, two spaces and two characters outside ASCII. Typing goes on past the
  // failures, so the length is that of the whole text and the failures are counted separately.
  missing.run({"--text", "ab \xC3\xA9 \xE4\xB8\xAD"});
  EXPECT_EQ(missing.status, 1);
  ASSERT_EQ(missing.events.size(), 1u);
  EXPECT_EQ(missing.events[0]["code"], "characters_not_typed");
  EXPECT_EQ(missing.events[0]["notTyped"], 2);
  EXPECT_EQ(missing.events[0]["length"], 6);

  // Standard input is read only up to one byte past the limit; more is refused.
  for (const size_t size : {kMaxPasteBytes, kMaxPasteBytes + 1, 3 * kMaxPasteBytes}) {
    PasteRun r;
    r.stdinText = std::string(size, 'x');
    r.run({"--stdin"});
    EXPECT_EQ(r.stdinLimitAsked, kMaxPasteBytes + 1);
    if (size <= kMaxPasteBytes) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.events[0]["type"], "ok");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.events, (std::vector<runtime::Json>{{{"type", "error"}, {"code", "text_too_long"}, {"limit", kMaxPasteBytes}}}));
      EXPECT_EQ(joinLog(r.log), "");
    }
  }
}

// A signal that interrupts a wait of the synthesiser within a piece: typing
// stops there, and "length" is the code units before the first character not
// typed (surrogate pairs count 2, a dropped control character or the LF of
// CR LF goes with the character before it).
TEST(PasteCommand, AnInterruptWithinAPieceReportsExactlyWhatWasTyped) {
  struct Row {
    const char* name;
    std::string text;
    size_t piece, cutAt;
    std::string typed;  // the typing calls
    size_t length;
  };
  const std::string a15(15, 'a'), emoji = "\xF0\x9F\x98\x80";
  // The length is the start of the next character that would have been typed. After the emoji and
  // "b" that is 15 + 2 + 1 = 18. For "ab", two dropped controls and "cd", a cut after 2 characters
  // gives 4, where "c" starts. The literal is split before "cd" because a hex escape would
  // otherwise take the "c" and "d" as digits.
  const std::vector<Row> rows = {
      {"second piece after 5", std::string(40, 'a'), 2, 5, "type:" + std::string(16, 'a') + " pause:2000 type:aaaaa", 21},
      {"first piece at its start", "abc", 1, 0, "type:", 0},
      {"before an emoji", a15 + emoji + "bc", 1, 15, "type:" + a15, 15},
      {"after an emoji", a15 + emoji + "bc", 2, 1, "type:" + a15 + emoji + " pause:2000 type:b", 18},
      {"control characters go with the one before", "ab\x01\x02" "cd", 1, 2, "type:ab", 4},
      {"CR LF: before the CR", "x\r\ny", 1, 1, "type:x", 1},
      {"CR LF: after it", "x\r\ny", 1, 2, "type:x\r", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PasteRun r;
    r.signalInPiece = row.piece;
    r.cutAt = row.cutAt;
    // Return and progress are both requested, yet the error must be the only event and no Return
    // may follow.
    r.run({"--text", row.text, "--enter", "--progress"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(joinLog(r.log), row.typed);  // no further piece, no Return
    EXPECT_EQ(r.events, (std::vector<runtime::Json>{{{"type", "error"}, {"code", "interrupted"}, {"length", row.length}}}));
  }
}

TEST(PasteCommand, ProgressLinesOnlyWithTheOption) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    size_t length;
    size_t fewest, most;  // progress lines
  };
  // 6400 units: 400 pieces with 2 ms pauses, 0.8 s of the fake clock.
  const std::string longText(6400, 'a');
  // Four to five lines over 0.8 s mean that lines follow the clock, about one in 0.2 s, and not
  // the 400 pieces. The final line is sent even for an empty text, as 0 of 0.
  const std::vector<Row> rows = {
      {"long text without the option", {"--text", longText}, 6400, 0, 0},
      {"long text", {"--text", longText, "--progress"}, 6400, 4, 5},
      {"short text: the last line only", {"--text", "h\xC3\xA9", "--progress", "--enter"}, 2, 1, 1},
      {"empty text", {"--text", "", "--progress"}, 0, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PasteRun r;
    r.run(row.args);
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back(), (runtime::Json{{"type", "ok"}, {"length", row.length}, {"trusted", true}}));
    // The closing "ok" is left out; everything before it must be a progress line.
    const std::vector<runtime::Json> lines(r.events.begin(), r.events.end() - 1);
    EXPECT_GE(lines.size(), row.fewest);
    EXPECT_LE(lines.size(), row.most);
    size_t before = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i]["type"], "progress");
      EXPECT_EQ(lines[i]["length"], row.length);
      const size_t typed = lines[i]["typed"];
      // The first line has no predecessor, and for an empty text it rightly says 0, so the growth
      // check starts at the second.
      if (i > 0) {
        EXPECT_GT(typed, before);
      }
      before = typed;
    }
    if (!lines.empty()) {
      EXPECT_EQ(lines.back()["typed"], row.length);
    }
  }
  // Interrupted: the lines so far, none claiming more than was typed.
  PasteRun r;
  // 300 pauses follow 300 full pieces, so 300 * 16 = 4800 units have been typed when the signal
  // arrives.
  r.signalAtPause = 300;
  r.run({"--text", longText, "--progress"});
  EXPECT_EQ(r.status, 1);
  ASSERT_GE(r.events.size(), 3u);
  EXPECT_EQ(r.events.back(), (runtime::Json{{"type", "error"}, {"code", "interrupted"}, {"length", 300 * 16}}));
  for (size_t i = 0; i + 1 < r.events.size(); ++i) EXPECT_LE(r.events[i]["typed"], 300 * 16);
}

TEST(PasteCommand, ADisplayLostMidPasteStopsTypingAndCountsWhatWasNotConfirmed) {
  // 40 characters in pieces of 16, 16, 8; the connection ends in the second.
  PasteRun r;
  // The call for the second piece is in the log but was not confirmed, so its 16 characters count
  // as not typed along with the 8 never sent: 24. Here "length" is the whole text, unlike after a
  // signal.
  r.lostAfterPieces = 2;
  r.run({"--text", std::string(40, 'a'), "--enter"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(joinLog(r.log), "type:" + std::string(16, 'a') + " pause:2000 type:" + std::string(16, 'a'));
  EXPECT_EQ(r.events, (std::vector<runtime::Json>{{{"type", "error"},
                                                   {"code", "characters_not_typed"},
                                                   {"length", 40},
                                                   {"notTyped", 24},
                                                   {"message", "24 of the characters could not be typed: connection lost"}}}));
}

TEST(PasteCommand, ControlCharactersOtherThanLineBreaksAndTabAreNeverTyped) {
  struct Row {
    const char* name;
    std::string text;
    std::string typed;
  };
  std::string c0, c1;
  // Each control follows a visible letter, so a filter that drops too much or too little changes
  // the result. 32 codes less tab, LF and CR leave 29.
  for (char c = 0; c < 0x20; ++c)
    if (c != '\n' && c != '\r' && c != '\t') c0 += std::string("x") + c;
  for (char32_t c = 0x80; c <= 0x9F; ++c) {
    c1 += "y";
    runtime::appendUtf8(c1, c);
  }
  // In the "DEL" row the literal is split because "b" would otherwise be read as part of the hex
  // escape. A text of controls alone types nothing and still succeeds.
  const std::vector<Row> rows = {
      {"editing keys", "keep this\b\b\b\b DEL\x7f\x7f ESC\x1b end", "keep this DEL ESC end"},
      {"every other C0 control", c0, std::string(29, 'x')},
      {"DEL", "a\x7f" "b", "ab"},
      {"every C1 control", c1, std::string(32, 'y')},
      {"line breaks and tab stay", "a\tb\nc\rd\r\ne", "a\tb\nc\rd\re"},
      {"only controls", "\x01\x02\x7f", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PasteRun r;
    r.stdinText = row.text;
    r.run({"--stdin"});
    EXPECT_EQ(r.status, 0);
    // The pieces are joined without their pauses, so the check does not depend on where the text
    // was split.
    std::string typed;
    for (const std::string& l : r.log)
      if (l.rfind("type:", 0) == 0) typed += l.substr(5);
    EXPECT_EQ(typed, row.typed);
    // The length counts the text as given.
    EXPECT_EQ(r.events, (std::vector<runtime::Json>{{{"type", "ok"}, {"length", utf16Units(row.text).size()}, {"trusted", true}}}));
  }
  // Tests the filter on its own across both control ranges and their edges: 0x20 and 0xA0 are
  // typed, 0x7F and 0x9F are not.
  for (char32_t c = 0; c < 0x200; ++c)
    EXPECT_EQ(typedCharacter(c), c == U'\n' || c == U'\r' || c == U'\t' || (c >= 0x20 && c < 0x7F) || c >= 0xA0) << uint32_t(c);
}

TEST(PasteChunks, SurrogatePairCutByAPieceGoesWithItsFirstHalf) {
  // 15 letters, a pair that counts 2, and "bc" make 19 units.
  const std::u16string units = utf16Units(std::string(15, 'a') + "\xF0\x9F\x98\x80" + "bc");
  ASSERT_EQ(units.size(), 19u);
  const auto chunks = pasteChunks(units, 16);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], std::u32string(15, U'a') + U"\U0001F600");
  EXPECT_EQ(chunks[1], U"bc");
  // Every character here is a single unit, so the pieces hold exactly 3 units, and the last one
  // holds what remains. An empty text gives no piece at all, not an empty one.
  EXPECT_EQ(pasteChunks(utf16Units("h\xC3\xA9llo \xE4\xB8\xAD"), 3),
            (std::vector<std::u32string>{U"h\u00e9l", U"lo ", U"\u4e2d"}));
  EXPECT_TRUE(pasteChunks(u"", 16).empty());
}

TEST(PasteChunks, TypedCharacterStartsFollowThePieces) {
  const std::string text = std::string(15, 'a') + "\xF0\x9F\x98\x80" + "\r\n\x01\r\xC3\xA9\n";
  const std::u16string units = utf16Units(text);
  std::vector<std::u32string> chunks = pasteChunks(units, 16);
  // Brings the pieces to what is really typed, so that their total can be compared with the number
  // of starts below.
  typeCrLfAsOneReturn(chunks);
  dropControlCharacters(chunks);
  size_t typed = 0;
  for (const auto& c : chunks) typed += c.size();
  std::vector<size_t> expected;
  for (size_t i = 0; i < 15; ++i) expected.push_back(i);
  // In units the emoji is 15 and 16, CR LF is 17 and 18, the control is 19, and CR, é and LF are
  // 20 to 22. The dropped ones leave gaps, which is how an interrupted run counts them with the
  // character before. Both sides come to 20 characters.
  expected.insert(expected.end(), {15, 17, 20, 21, 22});  // emoji, CR (LF and \x01 dropped), CR, é, LF
  EXPECT_EQ(typedCharacterStarts(units), expected);
  // The starts are worked out from the units alone, so they must agree in number with the pieces,
  // or an interrupted run would report a wrong length.
  EXPECT_EQ(typedCharacterStarts(units).size(), typed);
}

TEST(WaitForModifierRelease, ReturnsAtOnceOrAtTheDeadline) {
  testing::FakeScheduler clock;
  testing::FakeKeyboardState keyboard;
  keyboard.clock = clock.clock();
  int sleeps = 0;
  auto sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 10ms);
    ++sleeps;
    clock.advanceTo(clock.now() + d);
  };
  // The keys are checked before the first sleep, so a free keyboard costs one check and no delay.
  waitForModifierRelease(keyboard, 1.5, clock.clock(), sleep);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(keyboard.checks, 1);

  keyboard.heldUntil = clock.now() + 3600s;
  const auto start = clock.now();
  waitForModifierRelease(keyboard, 1.5, clock.clock(), sleep);
  // The limit is given in seconds and is met exactly, with no extra step after the deadline.
  EXPECT_EQ(clock.now() - start, 1500ms);
  EXPECT_EQ(sleeps, 150);

  keyboard.heldUntil = clock.now() + 95ms;
  const auto again = clock.now();
  waitForModifierRelease(keyboard, 1.5, clock.clock(), sleep);
  // The keys come up at 95 ms, between two checks, and this is noticed at the next one, at 100 ms.
  EXPECT_EQ(clock.now() - again, 100ms);
}

}  // namespace
}  // namespace brintle::speech
