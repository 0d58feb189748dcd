/*
 * Clips, takes log10 and finds the maximum in one in-place pass, through either a scalar loop or
 * the AVX2+FMA one; other architectures forward the AVX2 name to the scalar loop.
 */
#include "qwen3asr/features_kernels.h"

#include <algorithm>
#include <cmath>

namespace brintle::qwen3asr::melkernels {

float clipLog10MaxPortable(float* p, int64_t n) {
  float m = -INFINITY;
  for (int64_t i = 0; i < n; ++i) {
    // Clipping first gives log10Positive the positive normal float it needs: 0 becomes 1e-10, so
    // about -10.
    const float v = log10Positive(std::max(p[i], 1e-10f));
    p[i] = v;
    m = std::max(m, v);
  }
  return m;
}

bool avx2Available() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok;
#else
  return false;
#endif
}

float clipLog10Max(float* p, int64_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (avx2Available()) return clipLog10MaxAvx2(p, n);
#endif
  return clipLog10MaxPortable(p, n);
}

#if !(defined(__x86_64__) || defined(__i386__))
float clipLog10MaxAvx2(float* p, int64_t n) { return clipLog10MaxPortable(p, n); }
#endif

}  // namespace brintle::qwen3asr::melkernels
