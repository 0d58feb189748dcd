// Release of a recognizer's weights and of the compute caches behind it.
#include "asr/recognizer.h"

#include "compute/buffer_cache.h"

namespace brintle::asr {

void releaseRecognizer(SpeechRecognizer& recognizer) {
  recognizer.unload();
  compute::synchronize();
  compute::clearCache();
}

}  // namespace brintle::asr
