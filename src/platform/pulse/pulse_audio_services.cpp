// The audio services of this machine: PulseAudio device queries and capture.
#include "platform/audio_services.h"

#include <cstdlib>
#include <mutex>

#include "platform/pulse/pulse_audio_hardware.h"
#include "platform/pulse/pulse_capture_session.h"

namespace brintle::platform {

AudioServices systemAudioServices() {
  // libpulse writes its own messages ("Failed to load cookie file ...") to
  // standard error without the program's prefix; they go to the system log
  // instead, unless the user chose a log target for the library.
  static std::once_flag routeLibraryLog;
  std::call_once(routeLibraryLog, [] {
    if (!std::getenv("PULSE_LOG_SYSLOG") && !std::getenv("PULSE_LOG_JOURNAL")) setenv("PULSE_LOG_SYSLOG", "1", 1);
  });
  AudioServices services;
  services.hardware = std::make_shared<pulse::PulseAudioHardware>();
  services.makeCaptureSession = [] { return std::make_unique<pulse::PulseCaptureSession>(); };
  return services;
}

}  // namespace brintle::platform
