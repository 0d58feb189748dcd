// AVX2 + FMA version of the log-mel element-wise pass (compiled with
// -mavx2 -mfma; called only when the CPU has both).
#include "qwen3asr/features_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace brintle::qwen3asr::melkernels {

// Follows log10Positive step for step on eight lanes, so both must change together; fewer than
// eight remaining values go to the scalar tail.
float clipLog10MaxAvx2(float* p, int64_t n) {
  const __m256 floorV = _mm256_set1_ps(1e-10f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 sqrt2 = _mm256_set1_ps(1.41421356f);
  const __m256i mantMask = _mm256_set1_epi32(0x007FFFFF);
  const __m256i oneBits = _mm256_set1_epi32(0x3F800000);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 c9 = _mm256_set1_ps(1.0f / 9.0f);
  const __m256 c7 = _mm256_set1_ps(1.0f / 7.0f);
  const __m256 c5 = _mm256_set1_ps(1.0f / 5.0f);
  const __m256 c3 = _mm256_set1_ps(1.0f / 3.0f);
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 log10of2 = _mm256_set1_ps(0.30102999566f);
  const __m256 log10ofE = _mm256_set1_ps(0.43429448190f);
  __m256 best = _mm256_set1_ps(-INFINITY);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_max_ps(_mm256_loadu_ps(p + i), floorV);
    const __m256i bits = _mm256_castps_si256(x);
    // After the clip the sign bit is 0, so the shift leaves just the biased exponent: 8.0 gives
    // 130 - 127 = 3, with mantissa 1.
    __m256i e = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), bias);
    __m256 m = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, mantMask), oneBits));
    // Halving mantissas above sqrt(2) keeps s small enough for the short series: 1.5 becomes 0.75
    // with e = 1, so s is -0.143 instead of 0.2.
    const __m256 high = _mm256_cmp_ps(m, sqrt2, _CMP_GT_OQ);
    m = _mm256_blendv_ps(m, _mm256_mul_ps(m, half), high);
    // high lanes are all ones (-1 as integers): e - (-1) = e + 1.
    e = _mm256_sub_epi32(e, _mm256_castps_si256(high));
    const __m256 s = _mm256_div_ps(_mm256_sub_ps(m, one), _mm256_add_ps(m, one));
    const __m256 s2 = _mm256_mul_ps(s, s);
    // Horner evaluation from the highest term down, ending at 1 + s2/3 + s2^2/5 + s2^3/7 + s2^4/9.
    __m256 poly = _mm256_fmadd_ps(s2, c9, c7);
    poly = _mm256_fmadd_ps(s2, poly, c5);
    poly = _mm256_fmadd_ps(s2, poly, c3);
    poly = _mm256_fmadd_ps(s2, poly, one);
    const __m256 lnm = _mm256_mul_ps(_mm256_mul_ps(two, s), poly);
    const __m256 v = _mm256_fmadd_ps(_mm256_cvtepi32_ps(e), log10of2, _mm256_mul_ps(lnm, log10ofE));
    _mm256_storeu_ps(p + i, v);
    best = _mm256_max_ps(best, v);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, best);
  // With n below 8 no block has run and the lanes still hold -infinity, so the tail alone sets the
  // maximum; with n = 0 that is the result.
  float m = *std::max_element(lanes, lanes + 8);
  for (; i < n; ++i) {
    const float v = log10Positive(std::max(p[i], 1e-10f));
    p[i] = v;
    m = std::max(m, v);
  }
  return m;
}

}  // namespace brintle::qwen3asr::melkernels
#endif
