/*
 * Probes the processor once, on the first cpuFeatures() call, and leaves the flags false on other
 * architectures or where a needed check fails.
 */
#include "runtime/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace brintle::runtime {

namespace {

CpuFeatures probe() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool osxsave = c & (1u << 27), fma = c & (1u << 12), f16c = c & (1u << 29), avx = c & (1u << 28);
  // xgetbv faults unless the system has enabled it, so OSXSAVE is tested first.
  if (!osxsave || !avx) return f;
  unsigned xlo, xhi;
  __asm__ volatile("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
  // 0x6 covers the SSE and AVX register state; 0xe6 adds the three AVX-512 parts.
  const bool ymmState = (xlo & 0x6u) == 0x6u;
  const bool zmmState = (xlo & 0xe6u) == 0xe6u;
  if (__get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  f.avx2 = ymmState && fma && f16c && (b & (1u << 5));
  const bool avx512f = b & (1u << 16), dq = b & (1u << 17), bw = b & (1u << 30), vl = b & (1u << 31);
  f.avx512 = f.avx2 && zmmState && avx512f && dq && bw && vl;
#endif
  return f;
}

}  // namespace

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures f = probe();
  return f;
}

}  // namespace brintle::runtime
