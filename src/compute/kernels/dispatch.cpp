// Choice of the kernel table for this CPU, once per process.
#include "compute/kernels/dispatch.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/cpu_features.h"

namespace brintle::compute::kernels {
namespace {

struct Tables {
  std::vector<const Kernels*> list;
  const Kernels* chosen;
  Tables() {
    list.push_back(&reference());
    if (runtime::cpuFeatures().avx2) {
      if (const Kernels* t = avx2Table()) list.push_back(t);
    }
    if (runtime::cpuFeatures().avx512) {
      if (const Kernels* t = avx512Table()) list.push_back(t);
    }
    chosen = list.back();
    // BRINTLE_KERNELS=reference|avx2|... forces a table (diagnosis).
    if (const char* force = std::getenv("BRINTLE_KERNELS")) {
      for (const Kernels* t : list)
        if (std::strcmp(t->name, force) == 0) chosen = t;
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

const Kernels& active() { return *tables().chosen; }
int availableCount() { return static_cast<int>(tables().list.size()); }
const Kernels& available(int i) { return *tables().list.at(static_cast<size_t>(i)); }

#if !(defined(__x86_64__) || defined(__i386__))
const Kernels* avx2Table() { return nullptr; }
#endif
// No AVX-512 table is built yet; the AVX2 table serves those CPUs.
const Kernels* avx512Table() { return nullptr; }

}  // namespace brintle::compute::kernels
