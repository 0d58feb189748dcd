#include "platform/audio_services.h"

#include <cstdlib>
#include <mutex>

#include "platform/pulse/pulse_audio_hardware.h"
#include "platform/pulse/pulse_capture_session.h"

namespace brintle::platform {

StreamDescription requestedCaptureFormat() {
  StreamDescription d;
  d.sampleRate = 16000.0;
  d.isFloat = true;
  d.isBigEndian = false;
  d.isSignedInteger = false;
  d.isNonInterleaved = true;
  d.bitsPerChannel = 32;
  d.channelsPerFrame = 1;
  return d;
}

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
