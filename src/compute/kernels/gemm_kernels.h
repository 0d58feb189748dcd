// Inner loops of the packed float32 GEMM (compute/packed_gemm.h): a register
// tile of MR x NR results over packed operands, and the packing of operands
// into that layout. Each table has its own tile shape. A portable reference
// table always exists (and a portable table of every other shape, the
// definition of that table's results); an AVX2/FMA table and an AVX-512 table
// where the CPU has them. Tests compare every available table with the
// portable loops of its shape on odd sizes.
//
// Layouts: a packed A strip holds rows [m0, m0 + MR) over kc depths as
// a[k * MR + i]; a packed B panel holds output columns [n0, n0 + NR) as
// b[k * NR + j]. Rows or columns past the matrix edge are packed as zeros.
#pragma once

#include <cstdint>

namespace brintle::compute::kernels {

struct GemmKernels {
  const char* name;
  int MR;  // rows of the register tile
  int NR;  // columns of the register tile (the panel width)
  int KC;  // depth block: a KC x NR panel slice stays in the first-level cache
  // c[i * ldc + j] = (accumulate ? c[i * ldc + j] : 0) + sum_k a[k * MR + i] * b[k * NR + j]
  // for i < mr, j < nr (mr <= MR, nr <= NR); the rest of the tile is not touched.
  void (*tile)(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, int mr, int nr, bool accumulate);
  // A strip from row-major rows: src[i * lda + k], i < mr, k < kc.
  void (*packA)(const float* src, int64_t lda, int mr, int64_t kc, float* out);
  // B panel from rows of B^T (a row per output column): src[j * ld + k], j < nr.
  void (*packRows)(const float* src, int64_t ld, int nr, int64_t kc, float* out);
  // B panel from rows of B (a row per depth): src[k * ld + j], j < nr.
  void (*packCols)(const float* src, int64_t ld, int nr, int64_t kc, float* out);
  // B panel from bfloat16 (bf16) or float16 rows of B^T, widened (exactly):
  // src[j * ld + k], j < nr.
  void (*packRowsHalf)(const uint16_t* src, int64_t ld, bool bf16, int nr, int64_t kc, float* out);

  // Integer tile for quantized weights (null where the table has none): QMR
  // rows x NR columns over groups of 64 depths. A holds int16 activations,
  // a pair of depths per row at a time: a[(k / 2 * QMR + i) * 2 + k % 2],
  // with per group g the step aStep[g * QMR + i] (x ~ q * step) and the sum
  // aSum[g * QMR + i] of the row's float values; B holds the weights' codes
  // as int16 pairs b[(k / 2 * NR + j) * 2 + k % 2] with bScale / bBias
  // [g * NR + j]. c[i * ldc + j] (+)= sum_g scale * step * dot_g + bias * sum_g,
  // where dot_g is the exact integer dot product of the group.
  // The portable tables have none: their quantized products stay in float.
  using TileQ16 = void (*)(int64_t kc, const int16_t* a, const float* aStep, const float* aSum, const int16_t* b,
                           const float* bScale, const float* bBias, float* c, int64_t ldc, int mr, int nr,
                           bool accumulate);
  int QMR;
  TileQ16 tileQ16;

  // Byte tile for quantized weights of at most 5 bits (null where the table
  // has none): Q8MR rows x NR columns over groups of 64 depths. A holds int8
  // activations (|q| <= 127), four depths per row at a time:
  // a[(k / 4 * Q8MR + i) * 4 + k % 4], with per group g the step
  // aStep[g * Q8MR + i] and the sum aSum[g * Q8MR + i] as in tileQ16; B holds
  // the weights' codes (at most 31) as unsigned bytes b[(k / 4 * NR + j) * 4 + k % 4]
  // with bScale / bBias [g * NR + j]. c[i * ldc + j] (+)= sum_g scale * step * dot_g
  // + bias * sum_g, dot_g the exact integer dot product of the group.
  using TileQ8 = void (*)(int64_t kc, const int8_t* a, const float* aStep, const float* aSum, const uint8_t* b,
                          const float* bScale, const float* bBias, float* c, int64_t ldc, int mr, int nr,
                          bool accumulate);
  int Q8MR;
  TileQ8 tileQ8;
  // Whether many-row quantized products run on tileQ16 unless a setting
  // says otherwise (see compute/packed_gemm.h).
  bool q16ByDefault;
};

// The portable loops of the integer tile of a shape (its definition, for tests).
GemmKernels::TileQ16 gemmReferenceTileQ16(int QMR, int NR);
GemmKernels::TileQ8 gemmReferenceTileQ8(int Q8MR, int NR);

// The portable table (6 x 16 tile).
const GemmKernels& gemmReference();
// The portable loops of a table's shape (the results it must reproduce);
// null for a shape no table uses.
const GemmKernels* gemmReferenceFor(int MR, int NR);
// The AVX2/FMA table, or null when not built for this target.
const GemmKernels* gemmAvx2();
// The AVX-512 table (F/DQ/BW/VL), or null when not built for this target.
const GemmKernels* gemmAvx512();
// The table for this CPU: the widest available one, unless BRINTLE_KERNELS
// names a table ("reference", "avx2", "avx512"); with BRINTLE_KERNELS=reference
// the element-wise kernels (compute/kernels/dispatch.h) are portable too.
const GemmKernels& gemmActive();
// Tables this CPU can run, reference first, widest last (tests and benchmarks).
int gemmAvailableCount();
const GemmKernels& gemmAvailable(int i);

}  // namespace brintle::compute::kernels
