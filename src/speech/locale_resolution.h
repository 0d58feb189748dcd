// Turning the host's free-form locale tag (en-US, en_US, zh-Hans, ja) into a
// speech recognizer: an exact match in the supported set (case and separator
// ignored), the fixed candidate lists of the Chinese script variants, the
// first supported locale of the same language, and otherwise a recognizer
// for the tag as given; an absent or blank tag, or one that resolves to
// nothing, falls back to the user's current locale.
//
// resolveSupportedRecognizer is a pure function of the tag, the supported set
// and the operation that makes a recognizer for a locale identifier.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/speech_services.h"

namespace brintle::speech {

// Makes a recognizer for a locale identifier; none when it cannot.
using MakeRecognizer = std::function<std::shared_ptr<platform::SpeechRecognizer>(const std::string& identifier)>;

// "_" replaced by "-", then lower-cased: two identifiers match when their
// keys are equal.
std::string localeComparisonKey(std::string_view identifier);

std::shared_ptr<platform::SpeechRecognizer> resolveSupportedRecognizer(const std::string& tag,
                                                                       const std::vector<std::string>& supported,
                                                                       const MakeRecognizer& make);

// Reads the supported set once, then resolves the tag, then the current
// locale's identifier, then a recognizer for the current locale, then the
// default recognizer. May return none.
std::shared_ptr<platform::SpeechRecognizer> resolveRecognizer(const std::optional<std::string>& localeTag,
                                                              platform::SpeechService& service);

}  // namespace brintle::speech
