// The microphone request shared by both programs: read the microphone
// authorization and, only when it is not yet decided, ask once and wait a
// bounded time for the answer. Blocks the calling thread; thread-safe as far
// as the hardware object is.
#pragma once

#include <chrono>

#include "platform/audio_services.h"

namespace brintle::audio {

// The microphone status, after asking once (waiting at most `timeout` for the
// answer) when it was not determined. The answer's granted flag is not used:
// the status is read again afterwards.
platform::MicAuthorization requestMicIfNeeded(platform::AudioHardware& hardware,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace brintle::audio
