// Unicode helpers over UTF-8 text (utf8proc): scalar decoding, extended
// grapheme clusters, the whitespace-and-newline set used for trimming,
// letter/number properties, newline splitting and UTF-8 repair.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brintle::runtime {

// Decodes UTF-8 into scalars; each invalid byte becomes U+FFFD.
std::vector<char32_t> utf8Scalars(std::string_view s);
void appendUtf8(std::string& out, char32_t cp);
std::string encodeUtf8(char32_t cp);
bool isValidUtf8(std::string_view s);
// Invalid or incomplete sequences each become one U+FFFD.
std::string repairUtf8(std::string_view s);

// Extended grapheme clusters, in order; their concatenation is the input. An
// invalid byte sequence forms a cluster of its own. The views point into `s`.
std::vector<std::string_view> graphemeClusterViews(std::string_view s);
std::vector<std::string> graphemeClusters(std::string_view s);
// True when `s` is exactly one valid scalar (stored in `cp`).
bool singleScalar(std::string_view s, char32_t& cp);
// True when the last scalar of `s` is U+FFFD (or `s` ends in an invalid sequence).
bool endsWithReplacementCharacter(std::string_view s);

// Unicode White_Space (spaces, tabs, line feed, carriage return, vertical tab,
// form feed, next line, no-break space, line/paragraph separators, the other
// space separators).
bool isWhitespaceOrNewline(char32_t cp);
// Horizontal whitespace only: tab and the space separators (category Zs).
bool isHorizontalWhitespace(char32_t cp);
// Newline characters: LF, VT, FF, CR, NEL, LS, PS.
bool isNewline(char32_t cp);
bool isLetterOrNumber(char32_t cp);  // general categories L* and N*

// `s` without leading and trailing scalars for which `pred` holds.
std::string trimIf(std::string_view s, bool (*pred)(char32_t));
std::string trimWhitespaceAndNewlines(std::string_view s);
std::string trimHorizontalWhitespace(std::string_view s);
// Splits at every newline character (CR LF counts as one break); empty pieces
// are kept, so callers decide whether to drop them.
std::vector<std::string> splitNewlines(std::string_view s);
// Simple lower-casing of every scalar.
std::string toLower(std::string_view s);

}  // namespace brintle::runtime
