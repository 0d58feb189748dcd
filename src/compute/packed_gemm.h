// Cache-blocked float32 GEMM over packed operands (compute layer internal):
// C[M, N] = A[M, K] B[K, N] + beta C, where B arrives as packed panels of
// NR output columns (the tile width of the kernel table) from a PanelSource (a
// float matrix, or a quantized matrix dequantized straight into the panel). A
// is packed once per call in strips of MR rows and blocks of depth; every panel is packed
// once per (panel, row range) task and then swept by the register tile over
// all row strips of each depth block while it sits in the first-level cache.
// Split over output-column panels (and row ranges when the panels are too few
// for the threads) on the worker pool; inline when called from inside it.
#pragma once

#include <cstdint>
#include <vector>

#include "compute/gemm.h"
#include "compute/kernels/dispatch.h"
#include "compute/kernels/gemm_kernels.h"

namespace brintle::compute {

class PanelSource {
 public:
  virtual ~PanelSource() = default;
  // out[k * g.NR + j] = B[k, n0 + j] for k < K, j < nr; zeros for j >= nr.
  // Called from several pool threads at once.
  virtual void pack(const kernels::GemmKernels& g, int64_t n0, int nr, float* out) const = 0;
};

// Float32 B: rows of B^T ([N, K], transB) or rows of B ([K, N]).
class DensePanels : public PanelSource {
 public:
  DensePanels(const float* b, int64_t ldb, bool transB, int64_t K) : b_(b), ldb_(ldb), transB_(transB), K_(K) {}
  void pack(const kernels::GemmKernels& g, int64_t n0, int nr, float* out) const override;

 private:
  const float* b_;
  int64_t ldb_;
  bool transB_;
  int64_t K_;
};

// A float16 or bfloat16 matrix [N, K] (B^T, rows ldb apart) kept in its
// stored form: the panel's rows are widened to float32 and transposed
// straight into the panel.
class Half16Panels : public PanelSource {
 public:
  Half16Panels(const uint16_t* b, int64_t ldb, bool bfloat16, int64_t K) : b_(b), ldb_(ldb), bf16_(bfloat16), K_(K) {}
  void pack(const kernels::GemmKernels& g, int64_t n0, int nr, float* out) const override;

 private:
  const uint16_t* b_;
  int64_t ldb_;
  bool bf16_;
  int64_t K_;
};

// Packed affine-quantized matrices [N_i, K] stacked by rows into one B^T
// (one part for a single matrix): the panel's rows are dequantized into a
// small per-thread buffer and transposed into the panel. Panels may straddle
// parts. Where the kernel table has an integer tile, the groups hold 64
// values and the integer tile is chosen, packedGemm runs the product on it
// instead: the weights' codes go into the panel as integers and A is rounded
// per row and group (int16 for GemmKernels::tileQ16, AVX2 and AVX-512; int8
// for GemmKernels::tileQ8, AVX2, codes of at most 5 bits).
class QuantPanels : public PanelSource {
 public:
  explicit QuantPanels(const kernels::QuantView& q, int64_t rows) : parts_{q}, starts_{0, rows} {}
  // parts[i] supplies rows [starts[i], starts[i + 1]); all parts share K.
  QuantPanels(std::vector<kernels::QuantView> parts, std::vector<int64_t> starts)
      : parts_(std::move(parts)), starts_(std::move(starts)) {}
  void pack(const kernels::GemmKernels& g, int64_t n0, int nr, float* out) const override;
  // True when every part has groups of 64 and at most maxBits bits (8: the
  // int16 tile; 5: the byte tile).
  bool integerCodes(int maxBits = 8) const;
  // The integer panel: codes as int16 pairs (codeBytes 2, layout of
  // GemmKernels::tileQ16) or unsigned byte quads (codeBytes 1, layout of
  // GemmKernels::tileQ8), scales and biases per group [K / 64][NR]; zeros
  // past nr.
  void packCodes(const kernels::GemmKernels& g, int64_t n0, int nr, int codeBytes, void* out, float* scales,
                 float* biases) const;

 private:
  std::vector<kernels::QuantView> parts_;
  std::vector<int64_t> starts_;  // parts_.size() + 1 entries
};

// Row-major A (lda) and C (ldc). beta 0 overwrites C (its old values are not
// read). The epilogue, when given, runs once per finished block of C on the
// thread that computed it (see GemmEpilogue). integerTile: which tile
// quantized panels run on where the table has it and the codes fit
// (kFloatTile, kInt16Tile, kByteTile; -1: the table's default, the int16
// tile on AVX2 and the float tile elsewhere, unless BRINTLE_GEMM_INT16=0/1
// or BRINTLE_GEMM_INT8=1 say otherwise, see compute/README.md).
constexpr int kFloatTile = 0, kInt16Tile = 16, kByteTile = 8;
void packedGemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, const PanelSource& b, float* c,
                int64_t ldc, float beta, const GemmEpilogue* epilogue = nullptr,
                const kernels::GemmKernels* table = nullptr, int integerTile = -1);

}  // namespace brintle::compute
