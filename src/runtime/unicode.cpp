// Unicode helpers over UTF-8 (utf8proc): decoding, grapheme clusters,
// whitespace trimming and UTF-8 repair.
#include "runtime/unicode.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace brintle::runtime {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// What may follow a lead byte in a well-formed sequence (the Unicode
// standard's Table 3-7: no overlong forms, no surrogates, nothing above
// U+10FFFF): `need` continuation bytes, the first in [lo, hi], the others in
// [0x80, 0xBF]. need 0 for a byte that cannot lead one.
struct LeadByte {
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};
LeadByte leadByte(unsigned char b) {
  LeadByte l;
  if (b >= 0xC2 && b <= 0xDF) {
    l.need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    l.need = 2;
    if (b == 0xE0) l.lo = 0xA0;
    if (b == 0xED) l.hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    l.need = 3;
    if (b == 0xF0) l.lo = 0x90;
    if (b == 0xF4) l.hi = 0x8F;
  }
  return l;
}

// Decodes one scalar at s[i]; returns the byte length consumed (>= 1) and sets
// cp to U+FFFD for an invalid or incomplete sequence (consuming one byte for a
// bad lead byte, or the maximal valid prefix of a truncated sequence).
size_t decodeOne(std::string_view s, size_t i, char32_t& cp, bool& ok) {
  utf8proc_int32_t c = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n > 0) {
    cp = static_cast<char32_t>(c);
    ok = true;
    return static_cast<size_t>(n);
  }
  ok = false;
  cp = kReplacement;
  // Maximal subpart: a valid lead byte followed by some valid continuation
  // bytes forms one replacement character.
  const LeadByte l = leadByte(static_cast<unsigned char>(s[i]));
  size_t k = 1;
  for (size_t j = 0; j < l.need && i + k < s.size(); ++j) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if (j == 0 ? (b < l.lo || b > l.hi) : (b < 0x80 || b > 0xBF)) break;
    ++k;
  }
  return k;
}
}  // namespace

std::vector<char32_t> utf8Scalars(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    bool ok;
    i += decodeOne(s, i, cp, ok);
    out.push_back(cp);
  }
  return out;
}

void appendUtf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool isValidUtf8(std::string_view s) {
  // Runs of ASCII are passed over eight bytes at a time (a tokenizer's files
  // are megabytes of mostly ASCII text, checked at every model load).
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    uint64_t word;
    if (i + 8 <= n && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const LeadByte l = leadByte(b);
    if (l.need == 0 || n - i <= l.need || p[i + 1] < l.lo || p[i + 1] > l.hi) return false;
    for (size_t k = 2; k <= l.need; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += l.need + 1;
  }
  return true;
}

std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    bool ok;
    size_t n = decodeOne(s, i, cp, ok);
    if (ok) out.append(s.substr(i, n));
    else appendUtf8(out, kReplacement);
    i += n;
  }
  return out;
}

std::string encodeUtf8(char32_t cp) {
  std::string out;
  appendUtf8(out, cp);
  return out;
}

std::vector<std::string_view> graphemeClusterViews(std::string_view s) {
  std::vector<std::string_view> out;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  bool havePrev = false;
  bool prevValid = true;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    bool ok;
    size_t n = decodeOne(s, i, cp, ok);
    bool boundary = false;
    if (havePrev) {
      if (!ok || !prevValid) {
        boundary = true;  // invalid sequences stand alone
        state = 0;
      } else {
        boundary = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                    static_cast<utf8proc_int32_t>(cp), &state);
      }
    }
    if (boundary) {
      out.push_back(s.substr(start, i - start));
      start = i;
    }
    prev = cp;
    prevValid = ok;
    havePrev = true;
    i += n;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> graphemeClusters(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view v : graphemeClusterViews(s)) out.emplace_back(v);
  return out;
}

bool singleScalar(std::string_view s, char32_t& cp) {
  if (s.empty()) return false;
  bool ok;
  return decodeOne(s, 0, cp, ok) == s.size() && ok;
}

bool endsWithReplacementCharacter(std::string_view s) {
  auto scalars = utf8Scalars(s);
  return !scalars.empty() && scalars.back() == kReplacement;
}

bool isNewline(char32_t cp) {
  return cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x85 || cp == 0x2028 ||
         cp == 0x2029;
}

bool isHorizontalWhitespace(char32_t cp) {
  if (cp == 0x09) return true;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

bool isWhitespaceOrNewline(char32_t cp) {
  if (isNewline(cp) || isHorizontalWhitespace(cp)) return true;
  // Remaining White_Space scalars are all covered above (Zs, Zl, Zp, controls 9-D, 85).
  return false;
}

bool isLetterOrNumber(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::string trimIf(std::string_view s, bool (*pred)(char32_t)) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    char32_t cp;
    bool ok;
    size_t n = decodeOne(s, begin, cp, ok);
    if (!ok || !pred(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Step back to the start of the last scalar.
    size_t k = end - 1;
    while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t cp;
    bool ok;
    size_t n = decodeOne(s, k, cp, ok);
    if (!ok || k + n != end || !pred(cp)) break;
    end = k;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string trimWhitespaceAndNewlines(std::string_view s) { return trimIf(s, isWhitespaceOrNewline); }
std::string trimHorizontalWhitespace(std::string_view s) { return trimIf(s, isHorizontalWhitespace); }

std::vector<std::string> splitNewlines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    bool ok;
    size_t n = decodeOne(s, i, cp, ok);
    if (ok && isNewline(cp)) {
      out.emplace_back(s.substr(start, i - start));
      i += n;
      if (cp == 0x0D && i < s.size() && s[i] == '\n') ++i;
      start = i;
      continue;
    }
    i += n;
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : utf8Scalars(s)) appendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  return out;
}

}  // namespace brintle::runtime
