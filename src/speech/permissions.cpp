/*
 * Maps platform authorization values to the words the host reads, asks for speech recognition when
 * nobody has decided yet, and builds the status object. The request turns a callback into a
 * bounded wait: the callback stores its answer in a shared block and signals, and the caller reads
 * that block under the same lock. The status object only queries its services, so building it
 * never asks the user.
 */
#include "speech/permissions.h"

#include <memory>
#include <mutex>

#include "runtime/semaphore.h"

namespace brintle::speech {

const char* mapMicStatus(platform::MicAuthorization status) {
  switch (status) {
    case platform::MicAuthorization::NotDetermined: return "not-determined";
    case platform::MicAuthorization::Restricted: return "restricted";
    case platform::MicAuthorization::Authorized: return "authorized";
    default: return "denied";
  }
}

const char* mapSpeechStatus(platform::SpeechAuthorization status) {
  switch (status) {
    case platform::SpeechAuthorization::NotDetermined: return "not-determined";
    case platform::SpeechAuthorization::Restricted: return "restricted";
    case platform::SpeechAuthorization::Authorized: return "authorized";
    default: return "denied";
  }
}

platform::SpeechAuthorization requestSpeechIfNeeded(platform::SpeechService& service,
                                                    std::chrono::milliseconds timeout) {
  const platform::SpeechAuthorization status = service.authorizationStatus();
  if (status != platform::SpeechAuthorization::NotDetermined) return status;
  // The answer may come after the time-out: the callback owns what it touches.
  struct Answer {
    std::mutex m;
    platform::SpeechAuthorization status = platform::SpeechAuthorization::NotDetermined;
    runtime::Semaphore done;
  };
  // The callback's copy of this pointer keeps the block alive after a time-out has let this
  // function return.
  auto answer = std::make_shared<Answer>();
  service.requestAuthorization([answer](platform::SpeechAuthorization s) {
    {
      std::lock_guard g(answer->m);
      answer->status = s;
    }
    // Signalled once the lock is released, so the woken waiter does not run straight into it.
    answer->done.signal();
  });
  (void)answer->done.waitFor(timeout);
  // The wait's outcome is not needed: after a time-out the field still holds NotDetermined. The
  // lock matters because a late callback may be writing just now.
  std::lock_guard g(answer->m);
  return answer->status;
}

runtime::Json currentStatusPayload(platform::AudioHardware* hardware, platform::SpeechService& service) {
  const platform::MicAuthorization mic =
      hardware ? hardware->micAuthorizationStatus() : platform::MicAuthorization::NotDetermined;
  const platform::SpeechAuthorization speech = service.authorizationStatus();
  std::shared_ptr<platform::SpeechRecognizer> recognizer = service.defaultRecognizer();
  const bool available = recognizer && recognizer->isAvailable();
  return runtime::Json{{"mic", mapMicStatus(mic)}, {"speech", mapSpeechStatus(speech)}, {"speechAvailable", available}};
}

}  // namespace brintle::speech
