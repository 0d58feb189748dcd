// LineReader: lines of a byte stream, with over-long lines skipped as they
// stream in.
#include "runtime/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace brintle::runtime {
namespace {

TEST(LineReader, SplitsLinesAndKeepsEverythingElse) {
  auto r = LineReader::fromString("stop\n stop\r\nabort\n\nlast");
  std::vector<std::string> lines;
  while (auto l = r->readLine()) lines.push_back(*l);
  // Just the line ending is removed: the blank before the second "stop" stays, the carriage return
  // goes, and the last line needs no newline.
  EXPECT_EQ(lines, (std::vector<std::string>{"stop", " stop", "abort", "", "last"}));
  EXPECT_FALSE(r->readLine().has_value());
  // Empty text holds no line at all, not one empty line.
  auto empty = LineReader::fromString("");
  EXPECT_FALSE(empty->readLine().has_value());
}

// A reader over `text` that hands out at most `step` bytes per read.
LineReader chunkedReader(const std::string& text, size_t step, size_t limit, size_t& pos) {
  // The callback keeps references to text and pos, so both must outlive the returned reader.
  return LineReader(
      [&text, &pos, step](char* buf, size_t n) -> ssize_t {
        // Once pos reaches the end this gives 0, which the reader takes as the end of the stream.
        size_t k = std::min<size_t>({n, step, text.size() - pos});
        std::memcpy(buf, text.data() + pos, k);
        pos += k;
        return static_cast<ssize_t>(k);
      },
      limit);
}

TEST(LineReader, LinesOverTheLimitAreSkippedAndReadingGoesOn) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::vector<std::string> expected;
  };
  const std::string atLimit(16, 'a'), overLimit(17, 'b');
  // The limit counts a carriage return too: 16 letters and "\r" make 17 bytes, one over 16, so
  // that line is skipped although its text alone would fit.
  const Case cases[] = {
      {"at the limit is kept", atLimit + "\nnext\n", 16, {atLimit, "next"}},
      {"one over is skipped", overLimit + "\nnext\n", 16, {"next"}},
      {"carriage return counts", atLimit + "\r\nnext", 16, {"next"}},
      {"unterminated last line over the limit", "first\n" + overLimit, 16, {"first"}},
      {"several in a row", overLimit + "\n" + overLimit + "\n\nx\n", 16, {"", "x"}},
      // Default limit: a 30 s prefill line passes, a 40 MB line does not.
      {"30 s of PCM as base64",
       "{\"type\":\"prefill_pcm\",\"data\":\"" + std::string(1280000, 'A') + "\"}\nnext\n",
       LineReader::kDefaultMaxLineBytes,
       {"{\"type\":\"prefill_pcm\",\"data\":\"" + std::string(1280000, 'A') + "\"}", "next"}},
      {"40 MB", std::string(40u << 20, 'A') + "\nnext\n", LineReader::kDefaultMaxLineBytes, {"next"}},
  };
  for (const Case& c : cases) {
    // Three-byte reads split lines and their endings across calls, while the last size delivers
    // the whole text in one read.
    for (size_t step : {size_t{3}, size_t{4096}, c.text.size()}) {
      // At 3 bytes a read, the 40 MB case alone would need about 14 million calls.
      if (step == 3 && c.text.size() > 100000) continue;
      size_t pos = 0;
      LineReader r = chunkedReader(c.text, step, c.limit, pos);
      std::vector<std::string> lines;
      while (auto l = r.readLine()) lines.push_back(*l);
      EXPECT_EQ(lines, c.expected) << c.name << ", reads of " << step;
    }
  }
}

}  // namespace
}  // namespace brintle::runtime
