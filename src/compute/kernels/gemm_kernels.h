// Inner loops of the packed float32 GEMM (compute/packed_gemm.h): a register
// tile of MR x NR results over packed operands, and the packing of operands
// into that layout. A portable reference table always exists; an AVX2/FMA
// table where the CPU has it. Tests compare every available table with the
// reference on odd sizes.
//
// Layouts: a packed A strip holds rows [m0, m0 + MR) over kc depths as
// a[k * MR + i]; a packed B panel holds output columns [n0, n0 + NR) as
// b[k * NR + j]. Rows or columns past the matrix edge are packed as zeros.
#pragma once

#include <cstdint>

namespace brintle::compute::kernels {

inline constexpr int kGemmMR = 6;
inline constexpr int kGemmNR = 16;

struct GemmKernels {
  const char* name;
  // c[i * ldc + j] = (accumulate ? c[i * ldc + j] : 0) + sum_k a[k * MR + i] * b[k * NR + j]
  // for i < mr, j < nr (mr <= MR, nr <= NR); the rest of the tile is not touched.
  void (*tile)(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, int mr, int nr, bool accumulate);
  // A strip from row-major rows: src[i * lda + k], i < mr, k < kc.
  void (*packA)(const float* src, int64_t lda, int mr, int64_t kc, float* out);
  // B panel from rows of B^T (a row per output column): src[j * ld + k], j < nr.
  void (*packRows)(const float* src, int64_t ld, int nr, int64_t kc, float* out);
  // B panel from rows of B (a row per depth): src[k * ld + j], j < nr.
  void (*packCols)(const float* src, int64_t ld, int nr, int64_t kc, float* out);
};

const GemmKernels& gemmReference();
// The AVX2/FMA table, or null when not built for this target.
const GemmKernels* gemmAvx2();
// The table matching the active kernel table (compute/kernels/dispatch.h), so
// BRINTLE_KERNELS=reference also selects the portable loops here.
const GemmKernels& gemmActive();
// Tables this CPU can run, reference first (tests and benchmarks).
int gemmAvailableCount();
const GemmKernels& gemmAvailable(int i);

}  // namespace brintle::compute::kernels
