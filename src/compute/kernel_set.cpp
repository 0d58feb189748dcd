#include "compute/kernel_set.h"

#include "compute/kernels/dispatch.h"

namespace brintle::compute {

bool kernelSetAvailable() {
#if defined(__x86_64__)
  // The reference table is always first; a wider one is there only when the
  // CPU runs it.
  return kernels::availableCount() > 1;
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

float clipLog10Max(float* p, int64_t n) { return kernels::active().clipLog10Max(p, n); }

}  // namespace brintle::compute
