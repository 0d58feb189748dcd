/*
 * Picks a speech recognizer for a language tag by trying ever looser matches until one can be
 * made. A request goes first through the caller's tag, then the service's current locale, then the
 * default recognizer. Each tag is tried as an exact match, then through fixed Chinese region lists
 * for its script, then by language alone, and last as it stands. An empty list of supported
 * locales means nothing can be checked, so identifiers go straight to the factory.
 */
#include "speech/locale_resolution.h"

#include <algorithm>

#include "runtime/unicode.h"

namespace brintle::speech {

namespace {

const std::vector<std::string> kSimplifiedChinese{"zh-CN", "zh-SG"};
const std::vector<std::string> kTraditionalChinese{"zh-TW", "zh-HK", "zh-MO"};
const std::vector<std::string> kChinese{"zh-CN", "zh-TW", "zh-HK"};

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The supported identifier with the same key, if any.
const std::string* findSupported(const std::string& identifier, const std::vector<std::string>& supported) {
  // Compares without regard to case or to "_" against "-", but returns the service's own spelling:
  // "zh_cn" finds "zh-CN". The pointer refers into supported and is valid only while that vector
  // is unchanged.
  const std::string key = localeComparisonKey(identifier);
  for (const auto& s : supported)
    if (localeComparisonKey(s) == key) return &s;
  return nullptr;
}

std::shared_ptr<platform::SpeechRecognizer> walk(const std::vector<std::string>& candidates,
                                                 const std::vector<std::string>& supported,
                                                 const MakeRecognizer& make) {
  for (const auto& candidate : candidates) {
    std::shared_ptr<platform::SpeechRecognizer> r;
    if (supported.empty()) {
      r = make(candidate);
    } else if (const std::string* match = findSupported(candidate, supported)) {
      r = make(*match);
    }
    // A candidate that is unsupported or yields null just passes the turn to the next, so list
    // order is preference order.
    if (r) return r;
  }
  return nullptr;
}

}  // namespace

std::string localeComparisonKey(std::string_view identifier) {
  std::string k(identifier);
  std::replace(k.begin(), k.end(), '_', '-');
  return runtime::toLower(k);
}

std::shared_ptr<platform::SpeechRecognizer> resolveSupportedRecognizer(const std::string& tag,
                                                                       const std::vector<std::string>& supported,
                                                                       const MakeRecognizer& make) {
  std::string normalized = runtime::trimWhitespaceAndNewlines(tag);
  std::replace(normalized.begin(), normalized.end(), '_', '-');
  if (normalized.empty()) return nullptr;

  auto makeMatched = [&](const std::string& identifier) -> std::shared_ptr<platform::SpeechRecognizer> {
    if (supported.empty()) return make(identifier);
    const std::string* match = findSupported(identifier, supported);
    return match ? make(*match) : nullptr;
  };
  if (auto exact = makeMatched(normalized)) return exact;

  const std::string lower = runtime::toLower(normalized);
  // The dash in the prefix lets "zh-hans-cn" through but not a longer subtag that merely begins
  // with "hans".
  if (lower == "zh-hans" || startsWith(lower, "zh-hans-")) {
    if (auto r = walk(kSimplifiedChinese, supported, make)) return r;
  } else if (lower == "zh-hant" || startsWith(lower, "zh-hant-")) {
    if (auto r = walk(kTraditionalChinese, supported, make)) return r;
  }

  // The first non-empty part before a "-" ("-en" still has the language en).
  std::string language = lower;
  size_t begin = lower.find_first_not_of('-');
  if (begin != std::string::npos) {
    const size_t end = lower.find('-', begin);
    language = lower.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }

  if (!supported.empty()) {
    // Also reached by script tags whose own list gave nothing, so "zh-hant" may still end at
    // zh-CN.
    if (language == "zh") {
      if (auto r = walk(kChinese, supported, make)) return r;
    }
    // Sorting a copy makes the choice independent of the service's order: "en-NZ" with en-US and
    // en-GB supported gives en-GB. The first match decides, even if make returns null for it.
    std::vector<std::string> sorted = supported;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& s : sorted) {
      const std::string key = localeComparisonKey(s);
      if (key == language || startsWith(key, language + "-")) return make(s);
    }
  }
  return make(normalized);
}

std::shared_ptr<platform::SpeechRecognizer> resolveRecognizer(const std::optional<std::string>& localeTag,
                                                              platform::SpeechService& service) {
  const std::vector<std::string> supported = service.supportedLocales();
  MakeRecognizer make = [&service](const std::string& id) { return service.recognizerForLocale(id); };
  if (localeTag && !runtime::trimWhitespaceAndNewlines(*localeTag).empty()) {
    if (auto r = resolveSupportedRecognizer(runtime::trimWhitespaceAndNewlines(*localeTag), supported, make)) return r;
  }
  const std::string current = service.currentLocaleIdentifier();
  if (auto r = resolveSupportedRecognizer(current, supported, make)) return r;
  // Resolution above replaced "_" with "-"; this passes the identifier exactly as the service
  // reported it.
  if (auto r = service.recognizerForLocale(current)) return r;
  return service.defaultRecognizer();
}

}  // namespace brintle::speech
