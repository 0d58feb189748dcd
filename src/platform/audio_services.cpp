#include "platform/audio_services.h"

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
  AudioServices services;
  services.hardware = std::make_shared<pulse::PulseAudioHardware>();
  services.makeCaptureSession = [] { return std::make_unique<pulse::PulseCaptureSession>(); };
  return services;
}

}  // namespace brintle::platform
