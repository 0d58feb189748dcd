// Permission helpers of brintle-speech: the status texts the host sees for
// the microphone and speech-recognition authorizations, the speech request,
// and the status object of `status` and `request`. The microphone request is
// audio::requestMicIfNeeded, shared with brintle-speech-mlx.
#pragma once

#include <chrono>

#include "platform/audio_services.h"
#include "platform/speech_services.h"
#include "runtime/json_output.h"

namespace brintle::speech {

// "not-determined", "restricted", "authorized"; "denied" for denied and any
// other value. Each goes by the case, not by the number.
const char* mapMicStatus(platform::MicAuthorization status);
const char* mapSpeechStatus(platform::SpeechAuthorization status);

// The speech status; when not determined, asks once and waits at most
// `timeout` for the answer (still not determined when none came).
platform::SpeechAuthorization requestSpeechIfNeeded(platform::SpeechService& service,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// {"mic","speech","speechAvailable"}: both statuses read without asking, and
// whether a recognizer for the user's current locale exists and is available.
runtime::Json currentStatusPayload(platform::AudioHardware* hardware, platform::SpeechService& service);

}  // namespace brintle::speech
