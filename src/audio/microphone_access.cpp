#include "audio/microphone_access.h"

#include <memory>

#include "runtime/semaphore.h"

namespace brintle::audio {

platform::MicAuthorization requestMicIfNeeded(platform::AudioHardware& hardware, std::chrono::milliseconds timeout) {
  const platform::MicAuthorization status = hardware.micAuthorizationStatus();
  if (status != platform::MicAuthorization::NotDetermined) return status;
  // The completion may come after the time-out: it owns its semaphore.
  auto answered = std::make_shared<runtime::Semaphore>();
  hardware.requestMicAccess([answered](bool) { answered->signal(); });
  (void)answered->waitFor(timeout);
  return hardware.micAuthorizationStatus();
}

}  // namespace brintle::audio
