/*
 * Maps a language name, code or locale tag to a name from a fixed table. The input is trimmed, its
 * underscores become hyphens and it is lower-cased; it is then looked up whole, and after that by
 * its first non-empty part. Absent, blank, "auto" and unknown inputs all give no value, so a
 * caller cannot tell them apart.
 */
#include "asr/language.h"

#include <unordered_map>

#include "runtime/unicode.h"

namespace brintle::asr {

namespace {
// Keys must be lower-case, since lookups happen after lower-casing. Each full name is also a key,
// so a resolved name passed in again resolves to itself; a new language needs that entry too.
const std::unordered_map<std::string, std::string>& supportedLanguageMap() {
  static const std::unordered_map<std::string, std::string> table = {
      {"zh", "Chinese"},      {"cmn", "Chinese"},      {"chinese", "Chinese"},
      {"yue", "Cantonese"},   {"cantonese", "Cantonese"},
      {"en", "English"},      {"english", "English"},
      {"ja", "Japanese"},     {"jp", "Japanese"},      {"japanese", "Japanese"},
      {"ko", "Korean"},       {"korean", "Korean"},
      {"es", "Spanish"},      {"spanish", "Spanish"},
      {"ru", "Russian"},      {"russian", "Russian"},
      {"fr", "French"},       {"french", "French"},
      {"de", "German"},       {"german", "German"},
      {"it", "Italian"},      {"italian", "Italian"},
      {"pt", "Portuguese"},   {"portuguese", "Portuguese"},
      {"ar", "Arabic"},       {"arabic", "Arabic"},
      {"tr", "Turkish"},      {"turkish", "Turkish"},
      {"vi", "Vietnamese"},   {"vietnamese", "Vietnamese"},
      {"th", "Thai"},         {"thai", "Thai"},
      {"id", "Indonesian"},   {"indonesian", "Indonesian"},
      {"ms", "Malay"},        {"malay", "Malay"},
      {"hi", "Hindi"},        {"hindi", "Hindi"},
      {"nl", "Dutch"},        {"dutch", "Dutch"},
      {"pl", "Polish"},       {"polish", "Polish"},
      {"sv", "Swedish"},      {"swedish", "Swedish"},
      {"da", "Danish"},       {"danish", "Danish"},
      {"fi", "Finnish"},      {"finnish", "Finnish"},
      {"cs", "Czech"},        {"czech", "Czech"},
      {"el", "Greek"},        {"greek", "Greek"},
      {"hu", "Hungarian"},    {"hungarian", "Hungarian"},
      {"ro", "Romanian"},     {"romanian", "Romanian"},
      {"fa", "Persian"},      {"persian", "Persian"},
      {"fil", "Filipino"},    {"tl", "Filipino"},      {"filipino", "Filipino"},
      {"mk", "Macedonian"},   {"macedonian", "Macedonian"},
  };
  return table;
}
}  // namespace

std::optional<std::string> resolveLanguage(const std::optional<std::string>& languageOrLocale) {
  if (!languageOrLocale) return std::nullopt;
  std::string text = runtime::trimWhitespaceAndNewlines(*languageOrLocale);
  if (text.empty()) return std::nullopt;
  for (char& c : text)
    if (c == '_') c = '-';
  text = runtime::toLower(text);
  if (text == "auto") return std::nullopt;
  const auto& table = supportedLanguageMap();
  if (auto it = table.find(text); it != table.end()) return it->second;
  // First non-empty part before a '-'.
  size_t start = 0;
  while (start < text.size() && text[start] == '-') ++start;
  // For example, "zh_Hant_TW" has become "zh-hant-tw", which is not in the table, so "zh" is tried
  // and gives Chinese. Later parts are never tried.
  size_t end = text.find('-', start);
  std::string first = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Reached with an empty part when the text consists of hyphens alone.
  if (first.empty()) return std::nullopt;
  if (auto it = table.find(first); it != table.end()) return it->second;
  return std::nullopt;
}

}  // namespace brintle::asr
