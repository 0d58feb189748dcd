// Packing helpers shared by the AVX2 and AVX-512 GEMM tables. Internal
// linkage: each table's file keeps its own build of them for its instruction
// set (an inline function with external linkage could be merged with the
// AVX-512 build and then run on a CPU without AVX-512).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "compute/tensor.h"

namespace brintle::compute::kernels {
namespace {

// 8 x 8 transpose of rows r[0..7] (8 floats each).
inline void transpose8(__m256 r[8]) {
  __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Eight values of a bfloat16 (BF16) or float16 row widened to float32 (exact).
template <bool BF16>
inline __m256 widen8(const uint16_t* p) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (BF16) return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  else return _mm256_cvtph_ps(h);
}

// B panel of NR columns from 16-bit rows of B^T, widened and transposed in
// blocks of 8 rows x 8 depths; rows past nr are zero.
template <int NR, bool BF16>
void packRowsHalfT(const uint16_t* src, int64_t ld, int nr, int64_t kc, float* out) {
  // A group of eight rows at a time over all depths: eight read streams
  // (all NR rows at once would be more than the prefetchers follow).
  const int64_t k8 = kc / 8 * 8;
  for (int g = 0; g < NR / 8; ++g)
    for (int64_t k = 0; k < k8; k += 8) {
      __m256 r[8];
      for (int j = 0; j < 8; ++j)
        r[j] = g * 8 + j < nr ? widen8<BF16>(src + (g * 8 + j) * ld + k) : _mm256_setzero_ps();
      transpose8(r);
      for (int kk = 0; kk < 8; ++kk) _mm256_storeu_ps(out + (k + kk) * NR + g * 8, r[kk]);
    }
  for (int64_t k = k8; k < kc; ++k)
    for (int j = 0; j < NR; ++j)
      out[k * NR + j] = j < nr ? (BF16 ? bf16ToFloat(src[j * ld + k]) : f16ToFloat(src[j * ld + k])) : 0.f;
}

template <int NR>
void packRowsHalf(const uint16_t* src, int64_t ld, bool bf16, int nr, int64_t kc, float* out) {
  if (bf16) packRowsHalfT<NR, true>(src, ld, nr, kc, out);
  else packRowsHalfT<NR, false>(src, ld, nr, kc, out);
}

}  // namespace
}  // namespace brintle::compute::kernels
