#include "compute/kernels/dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdlib>
#include <cstring>
#include <vector>

namespace brintle::compute::kernels {
namespace {

#if defined(__x86_64__) || defined(__i386__)
struct CpuFeatures {
  bool avx2 = false, avx512 = false;
  CpuFeatures() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return;
    const bool osxsave = c & (1u << 27), fma = c & (1u << 12), f16c = c & (1u << 29), avx = c & (1u << 28);
    if (!osxsave || !avx) return;
    unsigned xlo, xhi;
    __asm__ volatile("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
    const bool ymmState = (xlo & 0x6u) == 0x6u;
    const bool zmmState = (xlo & 0xe6u) == 0xe6u;
    if (__get_cpuid_max(0, nullptr) < 7) return;
    __cpuid_count(7, 0, a, b, c, d);
    avx2 = ymmState && fma && f16c && (b & (1u << 5));
    const bool f = b & (1u << 16), dq = b & (1u << 17), bw = b & (1u << 30), vl = b & (1u << 31);
    avx512 = avx2 && zmmState && f && dq && bw && vl;
  }
};

const CpuFeatures& cpu() {
  static const CpuFeatures f;
  return f;
}

bool cpuHasAvx2() { return cpu().avx2; }
bool cpuHasAvx512() { return cpu().avx512; }
#else
bool cpuHasAvx2() { return false; }
bool cpuHasAvx512() { return false; }
#endif

struct Tables {
  std::vector<const Kernels*> list;
  const Kernels* chosen;
  Tables() {
    list.push_back(&reference());
    if (cpuHasAvx2()) {
      if (const Kernels* t = avx2Table()) list.push_back(t);
    }
    if (cpuHasAvx512()) {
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
