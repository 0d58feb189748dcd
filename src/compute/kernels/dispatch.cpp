// Choice of the element-wise kernel table for this CPU, once per process.
// There are two: the portable loops and AVX2/FMA/F16C. CPUs with AVX-512 run
// the AVX2 table here too: these kernels are bound by memory (the quantized
// single-row product streams the weights once; norms, activations and
// conversions touch each value once), so wider registers would save
// instructions, not bytes. What AVX-512 does pay for, the register tile of
// the many-row products, is the GEMM table's choice (gemm_kernels.h).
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
    chosen = list.back();
    // BRINTLE_KERNELS=reference|avx2 forces a table (diagnosis); a name
    // only the GEMM tables have ("avx512") leaves this choice alone.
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

}  // namespace brintle::compute::kernels
