// Language resolution: a user's language name or locale tag to the language
// name the model's prompt uses. No value means automatic detection.
// Pure and thread-safe (the table is built once).
#pragma once

#include <optional>
#include <string>

namespace brintle::asr {

std::optional<std::string> resolveLanguage(const std::optional<std::string>& languageOrLocale);

}  // namespace brintle::asr
