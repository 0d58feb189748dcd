/*
 * Builds recognition errors and tells the quiet ones apart; the same codes under another domain do
 * not count as quiet.
 */
#include "platform/speech_services.h"

#include <string_view>

namespace brintle::platform::SpeechErrors {

bool isQuiet(const SpeechError& error) {
  return std::string_view(error.domain) == domain && (error.code == noSpeech || error.code == cancelled);
}

SpeechError make(int64_t code, std::string message) { return SpeechError{domain, code, std::move(message)}; }

}  // namespace brintle::platform::SpeechErrors
