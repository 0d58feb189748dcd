// Element-wise passes of the log-mel computation, with a portable version and
// an AVX2+FMA one chosen once from the CPU's features.
#pragma once

#include <cstdint>
#include <cstring>

namespace brintle::qwen3asr::melkernels {

// p[i] = log10(max(p[i], 1e-10)) for i < n; returns the largest result (or
// -infinity for n == 0). Accurate to about 1e-6 absolute.
float clipLog10Max(float* p, int64_t n);

// Portable and AVX2 versions (the AVX2 one only when the CPU has AVX2 + FMA).
float clipLog10MaxPortable(float* p, int64_t n);
float clipLog10MaxAvx2(float* p, int64_t n);
bool avx2Available();

// log10 of one positive normal float; the tail of both versions.
inline float log10Positive(float x) {
  // x = m * 2^e with m in [sqrt(1/2), sqrt(2)); ln m from the atanh series
  // 2 (s + s^3/3 + ... + s^9/9), s = (m - 1) / (m + 1), |s| < 0.172.
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  int e = static_cast<int>(bits >> 23) - 127;
  bits = (bits & 0x007FFFFFu) | 0x3F800000u;
  float m;
  std::memcpy(&m, &bits, sizeof m);
  const bool high = m > 1.41421356f;
  m = high ? m * 0.5f : m;
  e += high ? 1 : 0;
  const float s = (m - 1.0f) / (m + 1.0f);
  const float s2 = s * s;
  const float poly =
      1.0f + s2 * (1.0f / 3.0f + s2 * (1.0f / 5.0f + s2 * (1.0f / 7.0f + s2 * (1.0f / 9.0f))));
  const float lnm = 2.0f * s * poly;
  return static_cast<float>(e) * 0.30102999566f + lnm * 0.43429448190f;
}

}  // namespace brintle::qwen3asr::melkernels
