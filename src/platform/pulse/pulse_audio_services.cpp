// The audio services of this machine: PulseAudio device queries and capture.
#include "platform/audio_services.h"
#include "platform/pulse/pulse_audio_hardware.h"
#include "platform/pulse/pulse_capture_session.h"

namespace brintle::platform {

AudioServices systemAudioServices() {
  AudioServices services;
  services.hardware = std::make_shared<pulse::PulseAudioHardware>();
  services.makeCaptureSession = [] { return std::make_unique<pulse::PulseCaptureSession>(); };
  return services;
}

}  // namespace brintle::platform
