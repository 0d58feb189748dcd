// The capture format every capture asks for.
#include "platform/audio_services.h"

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

}  // namespace brintle::platform
