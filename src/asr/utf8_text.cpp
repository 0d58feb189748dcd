/*
 * Decodes and checks UTF-8 by hand and splits text into grapheme clusters with utf8proc. The
 * scanning functions share one decoder, sequenceAt, which returns a positive length for a
 * well-formed sequence and a negative one for a bad sequence. It never returns zero, so each pass
 * of their loops moves forward. No state is kept between calls.
 */
#include "asr/utf8_text.h"

#include <utf8proc.h>

namespace brintle::asr::utf8 {
namespace {

// Length of the well-formed sequence at s[i], or the length of its maximal
// ill-formed subpart negated (at least 1 byte).
int sequenceAt(std::string_view s, size_t i, char32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall to the
  // last branch with stray continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // The narrower second byte rejects overlong forms of values below 0x800 after E0, and the
    // surrogates D800 to DFFF after ED.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // Likewise F0 must lead to at least 0x10000, and F4 must not pass 0x10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  // Keeps the payload bits of the lead byte. For E2 82 AC the mask is 0x0F, and value goes 0x2,
  // 0x82, 0x20AC.
  char32_t value = b0 & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char b = byte(i + k);
    unsigned char low = k == 1 ? lo : 0x80;
    unsigned char high = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so the caller resumes on it: in E2 41 only E2 is bad, and
    // 41 is still read as a letter.
    if (b < low || b > high) return -k;
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return len;
}

}  // namespace

std::string encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

bool isValid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    int n = sequenceAt(s, i, cp);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string repair(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    int n = sequenceAt(s, i, cp);
    if (n > 0) {
      out.append(s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> cps;
  cps.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    int n = sequenceAt(s, i, cp);
    if (n > 0) {
      cps.push_back(cp);
      i += static_cast<size_t>(n);
    } else {
      cps.push_back(0xFFFD);
      i += static_cast<size_t>(-n);
    }
  }
  return cps;
}

std::vector<std::string_view> graphemeClusters(std::string_view s) {
  std::vector<std::string_view> clusters;
  size_t start = 0;
  size_t i = 0;
  // Some breaks, such as those between regional indicators, depend on more than two neighbours, so
  // utf8proc keeps its progress here from call to call.
  utf8proc_int32_t state = 0;
  int32_t previous = -1;  // -1: nothing before, or the previous byte was invalid
  while (i < s.size()) {
    char32_t cp;
    int n = sequenceAt(s, i, cp);
    if (n < 0) {
      // Text gathered before the bad bytes is closed first, so the clusters stay in order and
      // together cover the whole input.
      if (i > start) clusters.push_back(s.substr(start, i - start));
      size_t len = static_cast<size_t>(-n);
      clusters.push_back(s.substr(i, len));
      i += len;
      start = i;
      previous = -1;
      state = 0;
      continue;
    }
    if (previous >= 0) {
      if (utf8proc_grapheme_break_stateful(previous, static_cast<utf8proc_int32_t>(cp), &state)) {
        clusters.push_back(s.substr(start, i - start));
        start = i;
      }
    } else {
      state = 0;
    }
    previous = static_cast<int32_t>(cp);
    i += static_cast<size_t>(n);
  }
  if (i > start) clusters.push_back(s.substr(start, i - start));
  return clusters;
}

bool singleCodePoint(std::string_view s, char32_t& cp) {
  if (s.empty()) return false;
  int n = sequenceAt(s, 0, cp);
  // cp may already be written when this is false, namely when more text follows a valid first code
  // point.
  return n > 0 && static_cast<size_t>(n) == s.size();
}

bool isHorizontalWhitespace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool isWhitespaceOrNewline(char32_t cp) {
  if (isHorizontalWhitespace(cp)) return true;
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

std::string trim(std::string_view s, bool (*pred)(char32_t)) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    int n = sequenceAt(s, begin, cp);
    if (n <= 0 || !pred(cp)) break;
    begin += static_cast<size_t>(n);
  }
  // Scan forward to find the end of the last code point that does not match.
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    char32_t cp;
    int n = sequenceAt(s, i, cp);
    size_t len = static_cast<size_t>(n > 0 ? n : -n);
    // Bad sequences count as text to keep. For two spaces, "a b" and one space, begin is 2 and end
    // stops at 5, so the inner space survives; when everything matches, end stays at begin and the
    // result is empty.
    if (n <= 0 || !pred(cp)) end = i + len;
    i += len;
  }
  return std::string(s.substr(begin, end - begin));
}

bool endsWithReplacementCharacter(std::string_view s) { return s.ends_with("\xEF\xBF\xBD"); }

}  // namespace brintle::asr::utf8
