// AVX-512 GEMM tile: MR rows x 16 * NV columns held in MR * NV zmm
// accumulators; per depth step NV panel loads and MR broadcasts, each
// broadcast feeding NV FMAs. Partial tiles store through lane masks.
#include <immintrin.h>

#include <cstring>

#include "compute/kernels/gemm_kernels.h"
#include "compute/kernels/gemm_kernels_x86.h"

namespace brintle::compute::kernels {
namespace {

template <int MR, int NV>
void tile512(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, int mr, int nr, bool accumulate) {
  constexpr int NR = 16 * NV;
  __m512 acc[MR][NV];
#pragma GCC unroll 16
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) acc[i][j] = _mm512_setzero_ps();
  for (int64_t k = 0; k < kc; ++k) {
    __m512 bv[NV];
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) bv[j] = _mm512_loadu_ps(b + 16 * j);
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i) {
      const __m512 x = _mm512_set1_ps(a[i]);
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) acc[i][j] = _mm512_fmadd_ps(x, bv[j], acc[i][j]);
    }
    a += MR;
    b += NR;
  }
#pragma GCC unroll 16
  for (int i = 0; i < MR; ++i) {
    if (i >= mr) break;
    float* ci = c + i * ldc;
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) {
      const int rem = nr - 16 * j;
      if (rem <= 0) break;
      __m512 v = acc[i][j];
      if (rem >= 16) {
        if (accumulate) v = _mm512_add_ps(v, _mm512_loadu_ps(ci + 16 * j));
        _mm512_storeu_ps(ci + 16 * j, v);
      } else {
        const __mmask16 m = static_cast<__mmask16>((1u << rem) - 1u);
        if (accumulate) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, ci + 16 * j));
        _mm512_mask_storeu_ps(ci + 16 * j, m, v);
      }
    }
  }
}

// Rows [0, n) of a group of eight, depths [k, k + 8); rows past n are zero.
inline void loadRows8(const float* src, int64_t ld, int n, int64_t k, __m256 r[8]) {
  for (int j = 0; j < 8; ++j) r[j] = j < n ? _mm256_loadu_ps(src + j * ld + k) : _mm256_setzero_ps();
}

template <int MR>
void packA512(const float* src, int64_t lda, int mr, int64_t kc, float* out) {
  int64_t k = 0;
  if constexpr (MR == 8) {
    for (; k + 8 <= kc; k += 8) {
      __m256 r[8];
      loadRows8(src, lda, mr, k, r);
      transpose8(r);
      for (int kk = 0; kk < 8; ++kk) _mm256_storeu_ps(out + (k + kk) * MR, r[kk]);
    }
  } else {
    // Sixteen depths at a time: the strip's rows, scattered as 16 x MR.
    for (; k + 16 <= kc; k += 16) {
      alignas(64) float rows[MR][16];
      for (int i = 0; i < MR; ++i)
        _mm512_store_ps(rows[i], i < mr ? _mm512_loadu_ps(src + i * lda + k) : _mm512_setzero_ps());
      for (int kk = 0; kk < 16; ++kk)
        for (int i = 0; i < MR; ++i) out[(k + kk) * MR + i] = rows[i][kk];
    }
  }
  for (; k < kc; ++k)
    for (int i = 0; i < MR; ++i) out[k * MR + i] = i < mr ? src[i * lda + k] : 0.f;
}

template <int NR>
void packRows512(const float* src, int64_t ld, int nr, int64_t kc, float* out) {
  // Eight rows at a time over all depths (eight read streams, as packRowsHalf).
  const int64_t k8 = kc / 8 * 8;
  for (int g = 0; g < NR / 8; ++g)
    for (int64_t k = 0; k < k8; k += 8) {
      __m256 r[8];
      loadRows8(src + g * 8 * ld, ld, nr - g * 8, k, r);
      transpose8(r);
      for (int kk = 0; kk < 8; ++kk) _mm256_storeu_ps(out + (k + kk) * NR + g * 8, r[kk]);
    }
  for (int64_t k = k8; k < kc; ++k)
    for (int j = 0; j < NR; ++j) out[k * NR + j] = j < nr ? src[j * ld + k] : 0.f;
}

template <int NR>
void packCols512(const float* src, int64_t ld, int nr, int64_t kc, float* out) {
  __mmask16 masks[NR / 16];
  for (int j = 0; j < NR / 16; ++j) {
    const int rem = nr - 16 * j;
    masks[j] = rem >= 16 ? __mmask16(0xFFFF) : rem <= 0 ? __mmask16(0) : static_cast<__mmask16>((1u << rem) - 1u);
  }
  for (int64_t k = 0; k < kc; ++k)
    for (int j = 0; j < NR / 16; ++j)
      _mm512_storeu_ps(out + k * NR + 16 * j, _mm512_maskz_loadu_ps(masks[j], src + k * ld + 16 * j));
}

// The int16 pair of row i at a, broadcast to every 32-bit lane.
inline __m512i pair(const int16_t* a, int i) {
  int32_t v;
  std::memcpy(&v, a + 2 * i, 4);
  return _mm512_set1_epi32(v);
}

inline __m512i dpwssd(__m512i acc, __m512i x, __m512i b) {
  __asm__("vpdpwssd %2, %1, %0" : "+v"(acc) : "v"(x), "v"(b));
  return acc;
}

// Integer tile (6 x 32): per group of 64 depths, twelve int32 accumulators
// gather exact dot products of int16 pairs (vpdpwssd: |code| <= 255 and
// |q| <= 32767, so a group's sum stays inside int32), then twelve float
// accumulators take scale * step * dot + bias * sum.
void tileQ16Avx512(int64_t kc, const int16_t* a, const float* aStep, const float* aSum, const int16_t* b,
                   const float* bScale, const float* bBias, float* c, int64_t ldc, int mr, int nr, bool accumulate) {
  constexpr int QMR = 6;
  __m512 f[QMR][2];
#pragma GCC unroll 6
  for (int i = 0; i < QMR; ++i) f[i][0] = f[i][1] = _mm512_setzero_ps();
  for (int64_t g = 0; g < kc / 64; ++g) {
    // Named accumulators and the instruction as inline assembly: with the
    // intrinsic GCC 12 copies every accumulator once per depth pair.
    __m512i c00 = _mm512_setzero_si512(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00,
            c31 = c00, c40 = c00, c41 = c00, c50 = c00, c51 = c00;
    for (int kp = 0; kp < 32; ++kp) {
      const __m512i b0 = _mm512_loadu_si512(b), b1 = _mm512_loadu_si512(b + 32);
      __m512i x = pair(a, 0);
      c00 = dpwssd(c00, x, b0);
      c01 = dpwssd(c01, x, b1);
      x = pair(a, 1);
      c10 = dpwssd(c10, x, b0);
      c11 = dpwssd(c11, x, b1);
      x = pair(a, 2);
      c20 = dpwssd(c20, x, b0);
      c21 = dpwssd(c21, x, b1);
      x = pair(a, 3);
      c30 = dpwssd(c30, x, b0);
      c31 = dpwssd(c31, x, b1);
      x = pair(a, 4);
      c40 = dpwssd(c40, x, b0);
      c41 = dpwssd(c41, x, b1);
      x = pair(a, 5);
      c50 = dpwssd(c50, x, b0);
      c51 = dpwssd(c51, x, b1);
      a += 2 * QMR;
      b += 64;
    }
    const __m512i acc[QMR][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
    const __m512 s0 = _mm512_loadu_ps(bScale), s1 = _mm512_loadu_ps(bScale + 16);
    const __m512 o0 = _mm512_loadu_ps(bBias), o1 = _mm512_loadu_ps(bBias + 16);
#pragma GCC unroll 6
    for (int i = 0; i < QMR; ++i) {
      const __m512 st = _mm512_set1_ps(aStep[i]), sm = _mm512_set1_ps(aSum[i]);
      f[i][0] = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, acc[i][0]), _mm512_mul_ps(s0, st), f[i][0]);
      f[i][1] = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, acc[i][1]), _mm512_mul_ps(s1, st), f[i][1]);
      f[i][0] = _mm512_fmadd_ps(o0, sm, f[i][0]);
      f[i][1] = _mm512_fmadd_ps(o1, sm, f[i][1]);
    }
    aStep += QMR;
    aSum += QMR;
    bScale += 32;
    bBias += 32;
  }
#pragma GCC unroll 6
  for (int i = 0; i < QMR; ++i) {
    if (i >= mr) break;
    float* ci = c + i * ldc;
#pragma GCC unroll 2
    for (int j = 0; j < 2; ++j) {
      const int rem = nr - 16 * j;
      if (rem <= 0) break;
      const __mmask16 m = rem >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << rem) - 1u);
      __m512 v = f[i][j];
      if (accumulate) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, ci + 16 * j));
      _mm512_mask_storeu_ps(ci + 16 * j, m, v);
    }
  }
}

template <int MR, int NV>
constexpr GemmKernels table512(int kcBlock) {
  return {"avx512", MR, 16 * NV, kcBlock, tile512<MR, NV>, packA512<MR>, packRows512<16 * NV>, packCols512<16 * NV>,
          packRowsHalf<16 * NV>, 6, NV == 2 ? tileQ16Avx512 : nullptr, 0, nullptr, false};
}

// 8 x 32: sixteen accumulators, two panel loads and eight broadcasts per
// depth step (6, 12 and 14 rows measured, see compute/README.md).
const GemmKernels kAvx512 = table512<8, 2>(256);

}  // namespace

const GemmKernels* gemmAvx512() { return &kAvx512; }

}  // namespace brintle::compute::kernels
