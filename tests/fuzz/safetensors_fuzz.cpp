// Fuzz target for the safetensors reader: any byte string must give either a
// tensor map whose every byte can be read, or a SafetensorsError.
#include <cstddef>
#include <cstdint>

#include "compute/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto tensors = brintle::compute::parseSafetensors(data, size);
    for (auto& [name, t] : tensors) {
      volatile unsigned char sink = 0;
      const unsigned char* p = static_cast<const unsigned char*>(t.raw());
      for (size_t i = 0; i < t.nbytes(); ++i) sink = sink ^ p[i];
      (void)sink;
    }
  } catch (const brintle::compute::SafetensorsError&) {
  }
  return 0;
}
