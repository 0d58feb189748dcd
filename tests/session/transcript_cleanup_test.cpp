#include "session/transcript_cleanup.h"

#include <gtest/gtest.h>

#include <string>

namespace brintle::session {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct JoinCase {
  std::string left, right, expected;
};

TEST(JoinTranscriptSegments, SeamRules) {
  const JoinCase cases[] = {
      {"hello", "world", "hello world"},
      {"你好", "世界", "你好世界"},
      {"Hello,", "world", "Hello,world"},
      {"abc", "  ", "abc"},
      {"", " x ", "x"},
      {"café", "bar", "cafébar"},           // non-ASCII letter at the seam
      {"abc", "éclair", "abcéclair"},
      {"  one 1 ", "\n2 two\t", "one 1 2 two"},  // both trimmed, digits are ASCII alphanumerics
      {"end.", "Next", "end.Next"},
      {"\u00a0left\u2028", "\u3000right", "left right"},  // Unicode blanks and separators trimmed
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinTranscriptSegments(c.left, c.right), c.expected) << "'" << c.left << "' + '" << c.right << "'";
  }
}

struct SanitizeCase {
  std::string name, input, expected;
};

TEST(SanitizeAsrRepetitionLoop, EdgeCases) {
  const SanitizeCase cases[] = {
      {"seven identical kept", "aaaaaaa", "aaaaaaa"},
      {"eight identical removed, nothing left", "aaaaaaaa", ""},
      {"15 digits kept", "n " + repeat("7", 15), "n " + repeat("7", 15)},
      {"16 digits removed", "n " + repeat("7", 16), "n"},
      {"non-digit run of 8 inside text", "ok" + repeat("!", 8) + " fine", "ok fine"},
      {"period 2 loop", "ok " + repeat("ha", 10), "ok"},
      {"four copies kept", "xy " + repeat("ab", 4) + " zz", "xy " + repeat("ab", 4) + " zz"},
      {"five copies removed", "xy " + repeat("ab", 5) + " zz", "xy  zz"},
      {"nothing qualifies: returned exactly", "  plain text here \n", "  plain text here \n"},
      {"only punctuation left", "..." + repeat("la", 6), ""},
      {"blank input", " \t\n ", ""},
      {"period 3 loop", "start " + repeat("abc", 6) + "end", "start end"},
      {"CJK run of one character", "你好" + repeat("谢", 8), "你好"},
      {"CJK period 2", "你好" + repeat("谢了", 5), "你好"},
      {"uniform unit belongs to period 1 (7 x kept)", "word xxxxxxx", "word xxxxxxx"},
      {"period 24 loop", "ok " + repeat("abcdefghijklmnopqrstuvwx", 5), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeAsrRepetitionLoop(c.input), c.expected) << c.name;
}

TEST(SanitizeAsrRepetitionLoop, WorksOnUserPerceivedCharacters) {
  // "e" + combining acute is one character; eight of them form a run.
  const std::string eAcute = "e\u0301";
  EXPECT_EQ(sanitizeAsrRepetitionLoop("word " + repeat(eAcute, 8)), "word");
  EXPECT_EQ(sanitizeAsrRepetitionLoop("word " + repeat(eAcute, 7)), "word " + repeat(eAcute, 7));
  // A family emoji (one cluster of several scalars) repeated eight times.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(sanitizeAsrRepetitionLoop("hi " + repeat(family, 8)), "hi");
  // Precomposed and decomposed forms are the same character.
  EXPECT_EQ(sanitizeAsrRepetitionLoop("ok " + repeat("\u00e9", 4) + repeat(eAcute, 4)), "ok");
}

TEST(SanitizeAsrRepetitionLoop, OverlappingStretchesMergeIntoOneRemoval) {
  // "ab" x6 then "cb" x6: the second stretch's first copy starts inside the
  // first range; both go.
  EXPECT_EQ(sanitizeAsrRepetitionLoop("x " + repeat("ab", 6) + repeat("cb", 6) + " y"), "x  y");
  EXPECT_EQ(sanitizeAsrRepetitionLoop("intro " + repeat("no", 30) + " outro"), "intro  outro");
}

TEST(SanitizeAsrRepetitionLoop, RemovalsChainWithinAndAcrossSweeps) {
  // Removing the run of 'z' joins two halves of an "ab" loop, which the
  // period-2 pass of the same sweep removes.
  EXPECT_EQ(sanitizeAsrRepetitionLoop("go " + repeat("ab", 3) + repeat("z", 9) + repeat("ab", 3) + " on"), "go  on");
  // Removing the "xyz" loop (period 3) joins two runs of four 'a' into a run
  // of eight, which only the second sweep's period-1 pass sees.
  EXPECT_EQ(sanitizeAsrRepetitionLoop("q " + repeat("a", 4) + repeat("xyz", 5) + repeat("a", 4) + " r"), "q  r");
}

TEST(SanitizeAsrRepetitionLoop, InvalidUtf8DoesNotCrash) {
  std::string in = "abc\xff\xfe" + repeat("\xff", 10);
  std::string out = sanitizeAsrRepetitionLoop(in);
  EXPECT_LE(out.size(), in.size());
}

}  // namespace
}  // namespace brintle::session
