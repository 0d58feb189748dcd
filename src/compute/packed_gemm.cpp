#include "compute/packed_gemm.h"

#include <algorithm>
#include <vector>

#include "compute/internal.h"
#include "compute/ops.h"

namespace brintle::compute {
namespace {

// Quantized panels are dequantized in blocks of this many depths into
// rows kRowsLd apart (padded: rows 1 or 4 KiB apart would share cache sets),
// then transposed into the panel while the rows sit in the first-level cache.
constexpr int64_t kRowsBlock = 256, kRowsLd = kRowsBlock + 16;
// Largest packed A of one row block (see packedGemm).
constexpr int64_t kPackedABytes = int64_t{8} << 20;

// Grows a per-thread buffer (never shrinks; pool threads live for the process).
float* threadBuffer(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

}  // namespace

void DensePanels::pack(const kernels::GemmKernels& g, int64_t n0, int nr, float* out) const {
  if (transB_) g.packRows(b_ + n0 * ldb_, ldb_, nr, K_, out);
  else g.packCols(b_ + n0, ldb_, nr, K_, out);
}

void Half16Panels::pack(const kernels::GemmKernels& g, int64_t n0, int nr, float* out) const {
  g.packRowsHalf(b_ + n0 * ldb_, ldb_, bf16_, nr, K_, out);
}

namespace {

// Depths [k0, k0 + kc) of a quantized matrix as a matrix of its own (k0 and
// kc whole groups).
kernels::QuantView depthSlice(const kernels::QuantView& q, int64_t k0, int64_t kc) {
  kernels::QuantView v = q;
  v.w = q.w + k0 * q.bits / 32;
  const size_t scaleBytes = q.scaleType == kernels::ScaleType::F32 ? 4 : 2;
  v.scales = static_cast<const char*>(q.scales) + static_cast<size_t>(k0 / q.groupSize) * scaleBytes;
  v.biases = static_cast<const char*>(q.biases) + static_cast<size_t>(k0 / q.groupSize) * scaleBytes;
  v.K = kc;
  return v;
}

}  // namespace

void QuantPanels::pack(const kernels::GemmKernels& g, int64_t n0, int nr, float* out) const {
  const int64_t K = parts_.front().K;
  // Dequantized in depth blocks of whole groups so the rows stay in the
  // first-level cache until transposed into the panel (the whole depth at
  // once when the groups do not divide the block).
  bool blocked = true;
  for (const auto& p : parts_) blocked = blocked && kRowsBlock % p.groupSize == 0 && (kRowsBlock * p.bits) % 32 == 0;
  const int64_t block = blocked ? kRowsBlock : K, ld = blocked ? kRowsLd : K;
  thread_local std::vector<float> rows;
  float* r = threadBuffer(rows, static_cast<size_t>(g.NR * ld));
  const auto& k = kernels::active();
  for (int64_t k0 = 0; k0 < K; k0 += block) {
    const int64_t kc = std::min(block, K - k0);
    size_t part = 0;
    for (int64_t n = n0, end = n0 + nr; n < end;) {
      while (starts_[part + 1] <= n) ++part;
      const int64_t runEnd = std::min(end, starts_[part + 1]);
      const kernels::QuantView v = blocked ? depthSlice(parts_[part], k0, kc) : parts_[part];
      k.qdequant(v, n - starts_[part], runEnd - starts_[part], r + (n - n0) * ld, ld);
      n = runEnd;
    }
    g.packRows(r, ld, nr, kc, out + k0 * g.NR);
  }
}

namespace {

// Rows [0, M) of a product whose packed A fits the row block; rowBase is the
// block's first row in the caller's C (the epilogue's coordinates).
void packedRows(const kernels::GemmKernels& g, int64_t M, int64_t N, int64_t K, const float* a, int64_t lda,
                const PanelSource& b, float* c, int64_t ldc, float beta, const GemmEpilogue* epilogue,
                int64_t rowBase) {
  const int MR = g.MR, NR = g.NR;
  // Depth block: a panel slice of KC x NR floats stays in the first-level
  // cache while all row strips pass over it.
  const int64_t KC = g.KC;
  auto finish = [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
    if (epilogue && *epilogue) (*epilogue)(rowBase + m0, rowBase + m1, n0, n1);
  };
  const int64_t strips = (M + MR - 1) / MR;
  const int64_t kBlocks = (K + KC - 1) / KC;
  const int64_t panels = (N + NR - 1) / NR;

  // A packed as [depth block][strip][depth][MR]: block kb starts at
  // kb * KC * strips * MR, strip s of it s * kc * MR further.
  thread_local std::vector<float> packedA;
  float* ap = threadBuffer(packedA, static_cast<size_t>(strips * MR * K));
  auto stripA = [&](int64_t kb, int64_t s) {
    const int64_t kc = std::min(KC, K - kb * KC);
    return ap + kb * KC * strips * MR + s * kc * MR;
  };
  parallelFor(strips * kBlocks, 8, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t kb = t / strips, s = t % strips;
      const int64_t m0 = s * MR, k0 = kb * KC;
      g.packA(a + m0 * lda + k0, lda, static_cast<int>(std::min<int64_t>(MR, M - m0)), std::min(KC, K - k0),
              stripA(kb, s));
    }
  });

  // Row ranges per panel: enough tasks for every thread when panels are few.
  const int threads = inParallelRegion() ? 1 : computeThreads();
  int64_t rowChunks = 1;
  if (panels < int64_t{threads} * 3) rowChunks = std::min<int64_t>(strips, (int64_t{threads} * 3 + panels - 1) / panels);
  const bool scaleFirst = beta != 0.f && beta != 1.f;

  parallelFor(panels * rowChunks, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<float> panelBuf;
    float* panel = threadBuffer(panelBuf, static_cast<size_t>(K * NR));
    int64_t packedPanel = -1;
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t p = t / rowChunks, rc = t % rowChunks;
      const int64_t n0 = p * NR;
      const int nr = static_cast<int>(std::min<int64_t>(NR, N - n0));
      if (p != packedPanel) {
        b.pack(g, n0, nr, panel);
        packedPanel = p;
      }
      const int64_t s0 = strips * rc / rowChunks, s1 = strips * (rc + 1) / rowChunks;
      if (s0 >= s1) continue;
      const int64_t m0 = s0 * MR, m1 = std::min(M, s1 * MR);
      if (scaleFirst)
        for (int64_t i = m0; i < m1; ++i)
          for (int j = 0; j < nr; ++j) c[i * ldc + n0 + j] *= beta;
      for (int64_t kb = 0; kb < kBlocks; ++kb) {
        const int64_t k0 = kb * KC, kc = std::min(KC, K - k0);
        const bool accumulate = kb > 0 || beta != 0.f;
        for (int64_t s = s0; s < s1; ++s) {
          const int64_t r0 = s * MR;
          g.tile(kc, stripA(kb, s), panel + k0 * NR, c + r0 * ldc + n0, ldc,
                 static_cast<int>(std::min<int64_t>(MR, M - r0)), nr, accumulate);
        }
      }
      finish(m0, m1, n0, n0 + nr);
    }
  });
}

}  // namespace

void packedGemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, const PanelSource& b, float* c,
                int64_t ldc, float beta, const GemmEpilogue* epilogue, const kernels::GemmKernels* table) {
  if (M <= 0 || N <= 0) return;
  const kernels::GemmKernels& g = table ? *table : kernels::gemmActive();
  if (K <= 0) {
    scaleOutputWithoutInnerTerms(M, N, c, ldc, beta);
    if (epilogue && *epilogue) (*epilogue)(0, M, 0, N);
    return;
  }
  // Row blocks of at most kPackedABytes of packed A, so every panel sweep
  // reads A from the cache rather than memory; each block packs the panels
  // again (products of the network's shapes are one block).
  const int64_t mc = std::max<int64_t>(g.MR, kPackedABytes / (K * 4) / g.MR * g.MR);
  for (int64_t m0 = 0; m0 < M; m0 += mc)
    packedRows(g, std::min(mc, M - m0), N, K, a + m0 * lda, lda, b, c + m0 * ldc, ldc, beta, epilogue, m0);
}

}  // namespace brintle::compute
