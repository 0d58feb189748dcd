// Transcript clean-up: segment joining and repetition-loop removal.
#include "session/transcript_cleanup.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "runtime/unicode.h"

namespace brintle::session {

namespace {

bool isAsciiAlphanumeric(char32_t cp) {
  return (cp >= U'0' && cp <= U'9') || (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z');
}

// One user-perceived character: its text, and the key it is compared by
// (canonical composition, so a precomposed letter equals its decomposed form).
struct Character {
  std::string text;
  std::string key;
  bool operator==(const Character& o) const { return key == o.key; }
};

// The length is passed explicitly, so the cluster needs no terminating zero. utf8proc allocates
// the result with malloc, which is why both exits release it with free.
std::string canonicalKey(const std::string& cluster) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(cluster.data()),
                                    static_cast<utf8proc_ssize_t>(cluster.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0 || out == nullptr) {
    std::free(out);
    return cluster;  // not valid UTF-8: compare by bytes
  }
  std::string key(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return key;
}

bool isSingleAsciiDigit(const Character& c) { return c.text.size() == 1 && c.text[0] >= '0' && c.text[0] <= '9'; }

using Range = std::pair<size_t, size_t>;  // [start, end)

// Ranges must come in ascending order of start. Characters outside them are moved into the new
// vector, and taking the larger end keeps pos from stepping back when ranges overlap.
void removeRanges(std::vector<Character>& chars, const std::vector<Range>& ranges) {
  std::vector<Character> kept;
  kept.reserve(chars.size());
  size_t pos = 0;
  for (const auto& [start, end] : ranges) {
    for (size_t i = pos; i < start; ++i) kept.push_back(std::move(chars[i]));
    pos = std::max(pos, end);
  }
  for (size_t i = pos; i < chars.size(); ++i) kept.push_back(std::move(chars[i]));
  chars = std::move(kept);
}

bool collapse(std::vector<Character>& chars, size_t period) {
  const size_t p = period;
  const size_t n = chars.size();
  if (n < 2 * p) return false;
  std::vector<Range> ranges;
  if (p == 1) {
    size_t runStart = 0;
    // The extra pass at i == n closes a run that reaches the end of the text; i < n is tested
    // first so chars[n] is never read.
    for (size_t i = 1; i <= n; ++i) {
      if (i < n && chars[i] == chars[runStart]) continue;
      size_t len = i - runStart;
      // A run that qualifies is removed whole, with no copy left behind. The ten zeros of
      // 10000000000 stay, while ten equal letters go.
      size_t minimum = isSingleAsciiDigit(chars[runStart]) ? 16 : 8;
      if (len >= minimum) ranges.emplace_back(runStart, i);
      runStart = i;
    }
  } else {
    size_t m = 0;
    for (size_t j = p; j <= n; ++j) {
      if (j < n && chars[j] == chars[j - p]) {
        ++m;
        continue;
      }
      // m counts successive characters equal to the one p places earlier, so the repeating stretch
      // is m + p long and 4 * p matches mean five copies. For "ababababab" with p = 2, m is 8 at j
      // = 10 and the range is [0, 10). A partial copy at the end goes too.
      if (m >= 4 * p) {
        size_t start = j - m - p;
        // A unit made of one repeated character is left to the period 1 rule; otherwise ten equal
        // digits would be removed here as five pairs, despite the limit of 16.
        bool uniform = true;
        for (size_t k = start + 1; k < start + p; ++k) {
          if (!(chars[k] == chars[start])) {
            uniform = false;
            break;
          }
        }
        if (!uniform) {
          // After a mismatch the next stretch can begin up to p - 1 characters before the previous
          // end, so the two are merged and the ranges stay ordered and disjoint.
          if (!ranges.empty() && start < ranges.back().second) {
            ranges.back().second = std::max(ranges.back().second, j);
          } else {
            ranges.emplace_back(start, j);
          }
        }
      }
      m = 0;
    }
  }
  if (ranges.empty()) return false;
  removeRanges(chars, ranges);
  return true;
}

bool sweep(std::vector<Character>& chars) {
  bool removed = collapse(chars, 1);
  if (chars.size() >= 10) {
    for (size_t period = 2; period <= 24; ++period) {
      // Five copies no longer fit, and longer periods need even more characters, so the loop can
      // end.
      if (period >= 3 && chars.size() < 5 * period) break;
      if (collapse(chars, period)) removed = true;
    }
  }
  return removed;
}

}  // namespace

std::string joinTranscriptSegments(std::string_view left, std::string_view right) {
  std::string l = runtime::trimWhitespaceAndNewlines(left);
  std::string r = runtime::trimWhitespaceAndNewlines(right);
  if (l.empty()) return r;
  if (r.empty()) return l;
  std::vector<char32_t> ls = runtime::utf8Scalars(l);
  std::vector<char32_t> rs = runtime::utf8Scalars(r);
  if (isAsciiAlphanumeric(ls.back()) && isAsciiAlphanumeric(rs.front())) return l + " " + r;
  return l + r;
}

std::string sanitizeAsrRepetitionLoop(std::string_view text) {
  if (runtime::trimWhitespaceAndNewlines(text).empty()) return {};
  std::vector<Character> chars;
  for (auto& cluster : runtime::graphemeClusters(text)) {
    std::string key = canonicalKey(cluster);
    // The key has to be computed before this move empties the cluster.
    chars.push_back(Character{std::move(cluster), std::move(key)});
  }
  if (chars.size() < 8) return std::string(text);

  bool removed = sweep(chars);
  // Removal brings separated neighbours together: four a, eight b, four a becomes eight a, which
  // only a second sweep catches. There is no third.
  if (removed) sweep(chars);
  if (!removed) return std::string(text);

  std::string joined;
  joined.reserve(text.size());
  for (const auto& c : chars) joined += c.text;
  std::string trimmed = runtime::trimWhitespaceAndNewlines(joined);
  if (trimmed.empty()) return {};
  // A remainder of punctuation or symbols alone counts as no transcript.
  for (char32_t cp : runtime::utf8Scalars(trimmed)) {
    if (runtime::isLetterOrNumber(cp)) return trimmed;
  }
  return {};
}

}  // namespace brintle::session
