// Small UTF-8 helpers used by the tokenizer and the transcript decoding:
// code-point and grapheme-cluster iteration, repair of invalid byte
// sequences, and trimming by Unicode character classes. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brintle::asr::utf8 {

std::string encode(char32_t codePoint);

bool isValid(std::string_view bytes);

// Bytes to valid UTF-8: every invalid or incomplete sequence (its maximal
// subpart, as Unicode recommends) becomes one U+FFFD.
std::string repair(std::string_view bytes);

// Code points of the text; an invalid byte yields U+FFFD.
std::vector<char32_t> codePoints(std::string_view text);

// User-perceived characters (extended grapheme clusters) as views into the
// text. An invalid byte forms a cluster of its own.
std::vector<std::string_view> graphemeClusters(std::string_view text);

// True when the text is exactly one valid code point (stored in `cp`).
bool singleCodePoint(std::string_view text, char32_t& cp);

// Tab and the space separators (general category Zs).
bool isHorizontalWhitespace(char32_t cp);
// The above plus the newline characters LF, VT, FF, CR, NEL, LS, PS.
bool isWhitespaceOrNewline(char32_t cp);

// The text without leading and trailing code points for which `pred` holds.
std::string trim(std::string_view text, bool (*pred)(char32_t));

// True when the text's last code point is U+FFFD.
bool endsWithReplacementCharacter(std::string_view text);

}  // namespace brintle::asr::utf8
