// AVX2/FMA GEMM tile: 6 rows x 16 columns held in twelve ymm accumulators;
// per depth step two panel loads, six broadcasts and twelve FMAs.
#include <immintrin.h>

#include <cstring>

#include "compute/kernels/gemm_kernels.h"
#include "compute/kernels/gemm_kernels_x86.h"

namespace brintle::compute::kernels {
namespace {

constexpr int MR = 6, NR = 16;

inline void fullTile(int64_t kc, const float* a, const float* b, __m256 acc[MR][2]) {
  __m256 c00 = _mm256_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00,
         c40 = c00, c41 = c00, c50 = c00, c51 = c00;
  for (int64_t k = 0; k < kc; ++k) {
    const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
    __m256 x = _mm256_broadcast_ss(a);
    c00 = _mm256_fmadd_ps(x, b0, c00);
    c01 = _mm256_fmadd_ps(x, b1, c01);
    x = _mm256_broadcast_ss(a + 1);
    c10 = _mm256_fmadd_ps(x, b0, c10);
    c11 = _mm256_fmadd_ps(x, b1, c11);
    x = _mm256_broadcast_ss(a + 2);
    c20 = _mm256_fmadd_ps(x, b0, c20);
    c21 = _mm256_fmadd_ps(x, b1, c21);
    x = _mm256_broadcast_ss(a + 3);
    c30 = _mm256_fmadd_ps(x, b0, c30);
    c31 = _mm256_fmadd_ps(x, b1, c31);
    x = _mm256_broadcast_ss(a + 4);
    c40 = _mm256_fmadd_ps(x, b0, c40);
    c41 = _mm256_fmadd_ps(x, b1, c41);
    x = _mm256_broadcast_ss(a + 5);
    c50 = _mm256_fmadd_ps(x, b0, c50);
    c51 = _mm256_fmadd_ps(x, b1, c51);
    a += MR;
    b += NR;
  }
  acc[0][0] = c00, acc[0][1] = c01, acc[1][0] = c10, acc[1][1] = c11, acc[2][0] = c20, acc[2][1] = c21;
  acc[3][0] = c30, acc[3][1] = c31, acc[4][0] = c40, acc[4][1] = c41, acc[5][0] = c50, acc[5][1] = c51;
}

void tileAvx2(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, int mr, int nr, bool accumulate) {
  __m256 acc[MR][2];
  fullTile(kc, a, b, acc);
  if (nr == NR) {
    for (int i = 0; i < mr; ++i) {
      float* ci = c + i * ldc;
      if (accumulate) {
        acc[i][0] = _mm256_add_ps(acc[i][0], _mm256_loadu_ps(ci));
        acc[i][1] = _mm256_add_ps(acc[i][1], _mm256_loadu_ps(ci + 8));
      }
      _mm256_storeu_ps(ci, acc[i][0]);
      _mm256_storeu_ps(ci + 8, acc[i][1]);
    }
    return;
  }
  alignas(32) float t[NR];
  for (int i = 0; i < mr; ++i) {
    _mm256_store_ps(t, acc[i][0]);
    _mm256_store_ps(t + 8, acc[i][1]);
    float* ci = c + i * ldc;
    for (int j = 0; j < nr; ++j) ci[j] = (accumulate ? ci[j] : 0.f) + t[j];
  }
}

void packAAvx2(const float* src, int64_t lda, int mr, int64_t kc, float* out) {
  if (mr < MR) {
    for (int64_t k = 0; k < kc; ++k)
      for (int i = 0; i < MR; ++i) out[k * MR + i] = i < mr ? src[i * lda + k] : 0.f;
    return;
  }
  int64_t k = 0;
  // Eight depths at a time: six row loads, scattered as 8 x 6.
  for (; k + 8 <= kc; k += 8) {
    alignas(32) float rows[MR][8];
    for (int i = 0; i < MR; ++i) _mm256_store_ps(rows[i], _mm256_loadu_ps(src + i * lda + k));
    for (int kk = 0; kk < 8; ++kk)
      for (int i = 0; i < MR; ++i) out[(k + kk) * MR + i] = rows[i][kk];
  }
  for (; k < kc; ++k)
    for (int i = 0; i < MR; ++i) out[k * MR + i] = src[i * lda + k];
}

void packRowsAvx2(const float* src, int64_t ld, int nr, int64_t kc, float* out) {
  int64_t k = 0;
  if (nr == NR) {
    for (; k + 8 <= kc; k += 8) {
      for (int half = 0; half < 2; ++half) {
        __m256 r[8];
        for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(src + (half * 8 + j) * ld + k);
        transpose8(r);
        for (int kk = 0; kk < 8; ++kk) _mm256_storeu_ps(out + (k + kk) * NR + half * 8, r[kk]);
      }
    }
  }
  for (; k < kc; ++k)
    for (int j = 0; j < NR; ++j) out[k * NR + j] = j < nr ? src[j * ld + k] : 0.f;
}

void packColsAvx2(const float* src, int64_t ld, int nr, int64_t kc, float* out) {
  if (nr == NR) {
    for (int64_t k = 0; k < kc; ++k) {
      _mm256_storeu_ps(out + k * NR, _mm256_loadu_ps(src + k * ld));
      _mm256_storeu_ps(out + k * NR + 8, _mm256_loadu_ps(src + k * ld + 8));
    }
    return;
  }
  for (int64_t k = 0; k < kc; ++k)
    for (int j = 0; j < NR; ++j) out[k * NR + j] = j < nr ? src[k * ld + j] : 0.f;
}

// Stores (or adds) the float accumulators of an integer tile: rows < mr,
// columns < nr.
template <int QMR>
inline void storeTile(const __m256 f[QMR][2], float* c, int64_t ldc, int mr, int nr, bool accumulate) {
  if (nr == NR) {
#pragma GCC unroll 6
    for (int i = 0; i < QMR; ++i) {
      if (i >= mr) break;
      float* ci = c + i * ldc;
      __m256 v0 = f[i][0], v1 = f[i][1];
      if (accumulate) {
        v0 = _mm256_add_ps(v0, _mm256_loadu_ps(ci));
        v1 = _mm256_add_ps(v1, _mm256_loadu_ps(ci + 8));
      }
      _mm256_storeu_ps(ci, v0);
      _mm256_storeu_ps(ci + 8, v1);
    }
    return;
  }
  alignas(32) float t[NR];
  for (int i = 0; i < mr; ++i) {
    _mm256_store_ps(t, f[i][0]);
    _mm256_store_ps(t + 8, f[i][1]);
    float* ci = c + i * ldc;
    for (int j = 0; j < nr; ++j) ci[j] = (accumulate ? ci[j] : 0.f) + t[j];
  }
}

// Integer tile (6 x 16): per group of 64 depths, twelve int32 accumulators
// gather exact dot products of int16 pairs (_mm256_madd_epi16: |code| <= 255
// and |q| <= 32767, so a group's sum stays inside int32), then scale * step *
// dot + bias * sum per group in float. The depth-pair loop is inline
// assembly: twelve accumulators, two panel vectors, the broadcast pair and
// one product fill the sixteen registers exactly.
void tileQ16Avx2(int64_t kc, const int16_t* a, const float* aStep, const float* aSum, const int16_t* b,
                 const float* bScale, const float* bBias, float* c, int64_t ldc, int mr, int nr, bool accumulate) {
  constexpr int QMR = 6;
  __m256 f[QMR][2];
#pragma GCC unroll 6
  for (int i = 0; i < QMR; ++i) f[i][0] = f[i][1] = _mm256_setzero_ps();
  for (int64_t g = 0; g < kc / 64; ++g) {
    __m256i c00 = _mm256_setzero_si256(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00,
            c31 = c00, c40 = c00, c41 = c00, c50 = c00, c51 = c00;
    for (int kp = 0; kp < 32; ++kp) {
      __asm__(
#define BRINTLE_Q16_ROW(I, ACC0, ACC1)                     \
  "vpbroadcastd " #I "*4(%[a]), %%ymm14\n\t"               \
  "vpmaddwd %%ymm14, %%ymm12, %%ymm15\n\t"                 \
  "vpaddd %%ymm15, %[" #ACC0 "], %[" #ACC0 "]\n\t"          \
  "vpmaddwd %%ymm14, %%ymm13, %%ymm15\n\t"                 \
  "vpaddd %%ymm15, %[" #ACC1 "], %[" #ACC1 "]\n\t"
          "vmovdqu (%[b]), %%ymm12\n\t"
          "vmovdqu 32(%[b]), %%ymm13\n\t"
          BRINTLE_Q16_ROW(0, c00, c01) BRINTLE_Q16_ROW(1, c10, c11) BRINTLE_Q16_ROW(2, c20, c21)
              BRINTLE_Q16_ROW(3, c30, c31) BRINTLE_Q16_ROW(4, c40, c41) BRINTLE_Q16_ROW(5, c50, c51)
#undef BRINTLE_Q16_ROW
          : [c00] "+x"(c00), [c01] "+x"(c01), [c10] "+x"(c10), [c11] "+x"(c11), [c20] "+x"(c20), [c21] "+x"(c21),
            [c30] "+x"(c30), [c31] "+x"(c31), [c40] "+x"(c40), [c41] "+x"(c41), [c50] "+x"(c50), [c51] "+x"(c51)
          : [a] "r"(a), [b] "r"(b), "m"(*reinterpret_cast<const char(*)[4 * QMR]>(a)),
            "m"(*reinterpret_cast<const char(*)[4 * NR]>(b))
          : "xmm12", "xmm13", "xmm14", "xmm15");
      a += 2 * QMR;
      b += 2 * NR;
    }
    const __m256i acc[QMR][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
    const __m256 s0 = _mm256_loadu_ps(bScale), s1 = _mm256_loadu_ps(bScale + 8);
    const __m256 o0 = _mm256_loadu_ps(bBias), o1 = _mm256_loadu_ps(bBias + 8);
#pragma GCC unroll 6
    for (int i = 0; i < QMR; ++i) {
      const __m256 st = _mm256_broadcast_ss(aStep + i), sm = _mm256_broadcast_ss(aSum + i);
      f[i][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[i][0]), _mm256_mul_ps(s0, st), f[i][0]);
      f[i][1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[i][1]), _mm256_mul_ps(s1, st), f[i][1]);
      f[i][0] = _mm256_fmadd_ps(o0, sm, f[i][0]);
      f[i][1] = _mm256_fmadd_ps(o1, sm, f[i][1]);
    }
    aStep += QMR;
    aSum += QMR;
    bScale += NR;
    bBias += NR;
  }
  storeTile<QMR>(f, c, ldc, mr, nr, accumulate);
}

// Byte tile (4 x 16): per group of 64 depths, eight int32 accumulators gather
// exact dot products. _mm256_maddubs_epi16 multiplies the unsigned codes by
// the signed activations and adds pairs into int16 (|2 * 31 * 127| = 7874, no
// saturation); four such products of 16 depths are added in int16 (|sum| <=
// 31496 < 32767) before _mm256_madd_epi16 with ones widens them to int32.
// Then scale * step * dot + bias * sum per group in float.
void tileQ8Avx2(int64_t kc, const int8_t* a, const float* aStep, const float* aSum, const uint8_t* b,
                const float* bScale, const float* bBias, float* c, int64_t ldc, int mr, int nr, bool accumulate) {
  constexpr int QMR = 4;
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 f[QMR][2];
#pragma GCC unroll 4
  for (int i = 0; i < QMR; ++i) f[i][0] = f[i][1] = _mm256_setzero_ps();
  for (int64_t g = 0; g < kc / 64; ++g) {
    __m256i c00 = _mm256_setzero_si256(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00,
            c31 = c00;
    // Four blocks of four depth quads; a quad row is 4 * NR bytes of B and
    // 4 * QMR bytes of A. Written as inline assembly: with the intrinsics GCC
    // 12 keeps the sixteen broadcast quads of a block live across both halves
    // of the tile and spills them and the accumulators to the stack. Here the
    // accumulators, ones and seven temporaries are the sixteen registers.
    for (int blk = 0; blk < 4; ++blk) {
      const uint8_t* bb = b + blk * 4 * 4 * NR;
      const int8_t* ab = a + blk * 4 * 4 * QMR;
      __asm__(
#define BRINTLE_Q8_LOADB(H)                  \
  "vmovdqu " #H "*32(%[b]), %%ymm8\n\t"      \
  "vmovdqu " #H "*32+64(%[b]), %%ymm9\n\t"   \
  "vmovdqu " #H "*32+128(%[b]), %%ymm10\n\t" \
  "vmovdqu " #H "*32+192(%[b]), %%ymm11\n\t"
#define BRINTLE_Q8_ROW(I, ACC)                        \
  "vpbroadcastd " #I "*4(%[a]), %%ymm13\n\t"          \
  "vpmaddubsw %%ymm13, %%ymm8, %%ymm12\n\t"           \
  "vpbroadcastd 16+" #I "*4(%[a]), %%ymm13\n\t"       \
  "vpmaddubsw %%ymm13, %%ymm9, %%ymm14\n\t"           \
  "vpaddw %%ymm14, %%ymm12, %%ymm12\n\t"              \
  "vpbroadcastd 32+" #I "*4(%[a]), %%ymm13\n\t"       \
  "vpmaddubsw %%ymm13, %%ymm10, %%ymm14\n\t"          \
  "vpaddw %%ymm14, %%ymm12, %%ymm12\n\t"              \
  "vpbroadcastd 48+" #I "*4(%[a]), %%ymm13\n\t"       \
  "vpmaddubsw %%ymm13, %%ymm11, %%ymm14\n\t"          \
  "vpaddw %%ymm14, %%ymm12, %%ymm12\n\t"              \
  "vpmaddwd %[ones], %%ymm12, %%ymm12\n\t"            \
  "vpaddd %%ymm12, %[" #ACC "], %[" #ACC "]\n\t"
          BRINTLE_Q8_LOADB(0) BRINTLE_Q8_ROW(0, c00) BRINTLE_Q8_ROW(1, c10) BRINTLE_Q8_ROW(2, c20)
              BRINTLE_Q8_ROW(3, c30) BRINTLE_Q8_LOADB(1) BRINTLE_Q8_ROW(0, c01) BRINTLE_Q8_ROW(1, c11)
                  BRINTLE_Q8_ROW(2, c21) BRINTLE_Q8_ROW(3, c31)
#undef BRINTLE_Q8_ROW
#undef BRINTLE_Q8_LOADB
          : [c00] "+x"(c00), [c10] "+x"(c10), [c20] "+x"(c20), [c30] "+x"(c30), [c01] "+x"(c01), [c11] "+x"(c11),
            [c21] "+x"(c21), [c31] "+x"(c31)
          : [a] "r"(ab), [b] "r"(bb), [ones] "x"(ones), "m"(*reinterpret_cast<const char(*)[64]>(ab)),
            "m"(*reinterpret_cast<const char(*)[256]>(bb))
          : "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14");
    }
    const __m256i acc[QMR][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}};
    const __m256 s0 = _mm256_loadu_ps(bScale), s1 = _mm256_loadu_ps(bScale + 8);
    const __m256 o0 = _mm256_loadu_ps(bBias), o1 = _mm256_loadu_ps(bBias + 8);
#pragma GCC unroll 4
    for (int i = 0; i < QMR; ++i) {
      const __m256 st = _mm256_broadcast_ss(aStep + i), sm = _mm256_broadcast_ss(aSum + i);
      f[i][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[i][0]), _mm256_mul_ps(s0, st), f[i][0]);
      f[i][1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[i][1]), _mm256_mul_ps(s1, st), f[i][1]);
      f[i][0] = _mm256_fmadd_ps(o0, sm, f[i][0]);
      f[i][1] = _mm256_fmadd_ps(o1, sm, f[i][1]);
    }
    a += 64 * QMR;
    b += 64 * NR;
    aStep += QMR;
    aSum += QMR;
    bScale += NR;
    bBias += NR;
  }
  storeTile<QMR>(f, c, ldc, mr, nr, accumulate);
}

const GemmKernels kAvx2{"avx2",   MR, NR, 256, tileAvx2, packAAvx2, packRowsAvx2, packColsAvx2, packRowsHalf<NR>,
                        6,        tileQ16Avx2, 4,        tileQ8Avx2, true};

}  // namespace

const GemmKernels* gemmAvx2() { return &kAvx2; }

}  // namespace brintle::compute::kernels
