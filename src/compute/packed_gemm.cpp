#include "compute/packed_gemm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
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

bool QuantPanels::integerCodes(int maxBits) const {
  for (const auto& p : parts_)
    if (p.groupSize != 64 || p.bits > maxBits || p.K % 64 != 0) return false;
  return true;
}

namespace {

float scaleValue(const void* p, kernels::ScaleType t, int64_t i) {
  switch (t) {
    case kernels::ScaleType::F32: return static_cast<const float*>(p)[i];
    case kernels::ScaleType::F16: return f16ToFloat(static_cast<const uint16_t*>(p)[i]);
    default: return bf16ToFloat(static_cast<const uint16_t*>(p)[i]);
  }
}

}  // namespace

void QuantPanels::packCodes(const kernels::GemmKernels& g, int64_t n0, int nr, int codeBytes, void* out,
                            float* scales, float* biases) const {
  const int64_t K = parts_.front().K, groups = K / 64;
  // Codes come out of the dequantization loops with scale 1 and bias 0.
  static const float ones[kRowsBlock / 64] = {1.f, 1.f, 1.f, 1.f}, zeros[kRowsBlock / 64] = {};
  thread_local std::vector<float> rows;
  thread_local std::vector<int16_t> codes;
  float* r = threadBuffer(rows, static_cast<size_t>(g.NR * kRowsLd));
  if (codes.size() < static_cast<size_t>(g.NR * kRowsLd)) codes.resize(static_cast<size_t>(g.NR * kRowsLd));
  int16_t* q = codes.data();
  uint8_t* q8 = reinterpret_cast<uint8_t*>(codes.data());
  // Per 32-bit panel element: two int16 codes or four byte codes.
  const int64_t perWord = 4 / codeBytes;
  bool fourBit = true;
  for (const auto& p : parts_) fourBit = fourBit && p.bits == 4;
  const auto& k = kernels::active();
  for (int64_t k0 = 0; k0 < K; k0 += kRowsBlock) {
    const int64_t kc = std::min(kRowsBlock, K - k0);
    size_t part = 0;
    for (int64_t n = n0, end = n0 + nr; n < end;) {
      while (starts_[part + 1] <= n) ++part;
      const int64_t runEnd = std::min(end, starts_[part + 1]);
      kernels::QuantView v = depthSlice(parts_[part], k0, kc);
      if (fourBit) {
        // 4-bit codes straight into the code rows: byte i of a row's
        // little-endian stream holds codes 2i (low nibble) and 2i + 1.
        for (int64_t row = n - starts_[part], rowEnd = runEnd - starts_[part]; row < rowEnd; ++row) {
          const auto* src = reinterpret_cast<const uint8_t*>(v.w + row * v.wordStride);
          const int64_t at = (row + starts_[part] - n0) * kRowsLd;
          if (codeBytes == 1) {
            for (int64_t i = 0; i < kc / 2; ++i) {
              q8[at + 2 * i] = src[i] & 15;
              q8[at + 2 * i + 1] = src[i] >> 4;
            }
          } else {
            for (int64_t i = 0; i < kc / 2; ++i) {
              q[at + 2 * i] = src[i] & 15;
              q[at + 2 * i + 1] = src[i] >> 4;
            }
          }
        }
        n = runEnd;
        continue;
      }
      v.scales = ones;
      v.biases = zeros;
      v.scaleType = kernels::ScaleType::F32;
      v.scaleStride = 0;
      k.qdequant(v, n - starts_[part], runEnd - starts_[part], r + (n - n0) * kRowsLd, kRowsLd);
      n = runEnd;
    }
    // Other widths: the dequantized codes converted.
    if (!fourBit && codeBytes == 2) {
      for (int j = 0; j < nr; ++j)
        for (int64_t i = 0; i < kc; ++i) q[j * kRowsLd + i] = static_cast<int16_t>(r[j * kRowsLd + i]);
    } else if (!fourBit) {
      for (int j = 0; j < nr; ++j)
        for (int64_t i = 0; i < kc; ++i) q8[j * kRowsLd + i] = static_cast<uint8_t>(r[j * kRowsLd + i]);
    }
    // A pair of int16 codes or a quad of byte codes is one 32-bit element:
    // the float transpose moves it unchanged (rows past nr become zeros).
    g.packRows(reinterpret_cast<const float*>(codes.data()), kRowsLd * codeBytes / 4, nr, kc / perWord,
               reinterpret_cast<float*>(static_cast<char*>(out) + k0 * g.NR * codeBytes));
  }
  size_t part = 0;
  for (int j = 0; j < g.NR; ++j) {
    const int64_t n = n0 + j;
    if (j < nr) {
      while (starts_[part + 1] <= n) ++part;
    }
    const kernels::QuantView& v = parts_[part];
    for (int64_t gi = 0; gi < groups; ++gi) {
      const int64_t at = (n - starts_[part]) * v.scaleStride + gi;
      scales[gi * g.NR + j] = j < nr ? scaleValue(v.scales, v.scaleType, at) : 0.f;
      biases[gi * g.NR + j] = j < nr ? scaleValue(v.biases, v.scaleType, at) : 0.f;
    }
  }
}

namespace {

// The sweep both register tiles share. Tasks are (panel, range of row
// strips): a task packs its panel (once for a run of tasks on the same
// panel) with pack(n0, nr), which returns what the tile reads, then runs
// tile(panel, kb, s, n0, nr, accumulate) for each depth block kb and strip s
// of its range, then the epilogue over its rows. C is scaled by beta first
// when beta is neither 0 nor 1 (the tile accumulates onto C or overwrites).
template <class Pack, class Tile>
void sweepPanels(int MR, int NR, int64_t KC, int64_t M, int64_t N, int64_t K, float* c, int64_t ldc, float beta,
                 const GemmEpilogue* epilogue, int64_t rowBase, Pack&& pack, Tile&& tile) {
  const int64_t strips = (M + MR - 1) / MR;
  const int64_t kBlocks = (K + KC - 1) / KC;
  const int64_t panels = (N + NR - 1) / NR;
  // Row ranges per panel: enough tasks for every thread when panels are few.
  const int threads = inParallelRegion() ? 1 : computeThreads();
  int64_t rowChunks = 1;
  if (panels < int64_t{threads} * 3) rowChunks = std::min<int64_t>(strips, (int64_t{threads} * 3 + panels - 1) / panels);
  const bool scaleFirst = beta != 0.f && beta != 1.f;

  parallelFor(panels * rowChunks, 1, [&](int64_t t0, int64_t t1) {
    decltype(pack(int64_t{0}, 0)) panel{};
    int64_t packedPanel = -1;
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t p = t / rowChunks, rc = t % rowChunks;
      const int64_t n0 = p * NR;
      const int nr = static_cast<int>(std::min<int64_t>(NR, N - n0));
      if (p != packedPanel) {
        panel = pack(n0, nr);
        packedPanel = p;
      }
      const int64_t s0 = strips * rc / rowChunks, s1 = strips * (rc + 1) / rowChunks;
      if (s0 >= s1) continue;
      const int64_t m0 = s0 * MR, m1 = std::min(M, s1 * MR);
      if (scaleFirst)
        for (int64_t i = m0; i < m1; ++i)
          for (int j = 0; j < nr; ++j) c[i * ldc + n0 + j] *= beta;
      for (int64_t kb = 0; kb < kBlocks; ++kb) {
        const bool accumulate = kb > 0 || beta != 0.f;
        for (int64_t s = s0; s < s1; ++s) tile(panel, kb, s, n0, nr, accumulate);
      }
      if (epilogue && *epilogue) (*epilogue)(rowBase + m0, rowBase + m1, n0, n0 + nr);
    }
  });
}

void packedRows(const kernels::GemmKernels& g, int64_t M, int64_t N, int64_t K, const float* a, int64_t lda,
                const PanelSource& b, float* c, int64_t ldc, float beta, const GemmEpilogue* epilogue,
                int64_t rowBase) {
  const int MR = g.MR, NR = g.NR;
  // Depth block: a panel slice of KC x NR floats stays in the first-level
  // cache while all row strips pass over it.
  const int64_t KC = g.KC;
  const int64_t strips = (M + MR - 1) / MR;
  const int64_t kBlocks = (K + KC - 1) / KC;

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

  sweepPanels(
      MR, NR, KC, M, N, K, c, ldc, beta, epilogue, rowBase,
      [&](int64_t n0, int nr) {
        thread_local std::vector<float> panelBuf;
        float* panel = threadBuffer(panelBuf, static_cast<size_t>(K * NR));
        b.pack(g, n0, nr, panel);
        return panel;
      },
      [&](const float* panel, int64_t kb, int64_t s, int64_t n0, int nr, bool accumulate) {
        const int64_t k0 = kb * KC, r0 = s * MR;
        g.tile(std::min(KC, K - k0), stripA(kb, s), panel + k0 * NR, c + r0 * ldc + n0, ldc,
               static_cast<int>(std::min<int64_t>(MR, M - r0)), nr, accumulate);
      });
}

// The integer tiles' product (quantized weights, see GemmKernels::tileQ16
// and tileQ8): rows [0, M) as in packedRows, A rounded per row and group of
// 64 to Act (int16: step = max|x| / 32767; int8: max|x| / 127), the
// weights' codes as Code in the panel. `tile` is the table's integer tile.
template <typename Act, typename Code, typename Tile>
void quantRowsInteger(const kernels::GemmKernels& g, int MR, Tile tile, int64_t M, int64_t N, int64_t K,
                      const float* a, int64_t lda, const QuantPanels& b, float* c, int64_t ldc, float beta,
                      const GemmEpilogue* epilogue, int64_t rowBase) {
  constexpr float kLevels = float(std::numeric_limits<Act>::max());
  constexpr int kPerWord = 4 / int(sizeof(Act));  // depths per 32-bit element
  const int NR = g.NR;
  const int64_t KC = g.KC, groups = K / 64;
  const int64_t strips = (M + MR - 1) / MR;

  // A as [depth block][strip][depth word][MR][kPerWord], steps and sums as
  // [strip][group][MR].
  thread_local std::vector<Act> packedA;
  thread_local std::vector<float> stepsA, sumsA;
  if (packedA.size() < static_cast<size_t>(strips * MR * K)) packedA.resize(static_cast<size_t>(strips * MR * K));
  float* steps = threadBuffer(stepsA, static_cast<size_t>(strips * groups * MR));
  float* sums = threadBuffer(sumsA, static_cast<size_t>(strips * groups * MR));
  Act* ap = packedA.data();
  auto stripA = [&](int64_t kb, int64_t s) {
    const int64_t kc = std::min(KC, K - kb * KC);
    return ap + kb * KC * strips * MR + s * kc * MR;
  };
  const auto& rounding = kernels::active();
  parallelFor(strips * groups, 8, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t s = t / groups, gi = t % groups;
      const int64_t k0 = gi * 64, kb = k0 / KC;
      Act* out = stripA(kb, s) + (k0 - kb * KC) * MR;
      for (int i = 0; i < MR; ++i) {
        const int64_t m = s * MR + i;
        float amax = 0.f, sum = 0.f;
        alignas(64) Act q[64] = {};
        if (m < M) rounding.roundGroup64(a + m * lda + k0, kLevels, int(sizeof(Act)), q, &amax, &sum);
        // Words of depths as 32-bit elements: word kw of row i at [kw * MR + i].
        for (int kw = 0; kw < 64 / kPerWord; ++kw) std::memcpy(out + (kw * MR + i) * kPerWord, q + kPerWord * kw, 4);
        steps[(s * groups + gi) * MR + i] = amax / kLevels;
        sums[(s * groups + gi) * MR + i] = sum;
      }
    }
  });

  struct Panel {
    const Code* codes;
    const float* scales;
    const float* biases;
  };
  sweepPanels(
      MR, NR, KC, M, N, K, c, ldc, beta, epilogue, rowBase,
      [&](int64_t n0, int nr) {
        thread_local std::vector<Code> panelBuf;
        thread_local std::vector<float> scaleBuf, biasBuf;
        if (panelBuf.size() < static_cast<size_t>(K * NR)) panelBuf.resize(static_cast<size_t>(K * NR));
        float* bScale = threadBuffer(scaleBuf, static_cast<size_t>(groups * NR));
        float* bBias = threadBuffer(biasBuf, static_cast<size_t>(groups * NR));
        b.packCodes(g, n0, nr, int(sizeof(Code)), panelBuf.data(), bScale, bBias);
        return Panel{panelBuf.data(), bScale, bBias};
      },
      [&](const Panel& panel, int64_t kb, int64_t s, int64_t n0, int nr, bool accumulate) {
        const int64_t k0 = kb * KC, g0 = k0 / 64, r0 = s * MR;
        tile(std::min(KC, K - k0), stripA(kb, s), steps + (s * groups + g0) * MR, sums + (s * groups + g0) * MR,
             panel.codes + k0 * NR, panel.scales + g0 * NR, panel.biases + g0 * NR, c + r0 * ldc + n0, ldc,
             static_cast<int>(std::min<int64_t>(MR, M - r0)), nr, accumulate);
      });
}

void quantRowsInt16(const kernels::GemmKernels& g, int64_t M, int64_t N, int64_t K, const float* a, int64_t lda,
                    const QuantPanels& b, float* c, int64_t ldc, float beta, const GemmEpilogue* epilogue,
                    int64_t rowBase) {
  quantRowsInteger<int16_t, int16_t>(g, g.QMR, g.tileQ16, M, N, K, a, lda, b, c, ldc, beta, epilogue, rowBase);
}

void quantRowsInt8(const kernels::GemmKernels& g, int64_t M, int64_t N, int64_t K, const float* a, int64_t lda,
                   const QuantPanels& b, float* c, int64_t ldc, float beta, const GemmEpilogue* epilogue,
                   int64_t rowBase) {
  quantRowsInteger<int8_t, uint8_t>(g, g.Q8MR, g.tileQ8, M, N, K, a, lda, b, c, ldc, beta, epilogue, rowBase);
}

}  // namespace

void packedGemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, const PanelSource& b, float* c,
                int64_t ldc, float beta, const GemmEpilogue* epilogue, const kernels::GemmKernels* table,
                int integerTile) {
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
  // Quantized weights with groups of 64 on a table with an integer tile:
  // integer activations, exact integer dot products per group (see
  // compute/README.md). The int16 tile runs where the table says so
  // (AVX2) or BRINTLE_GEMM_INT16=1 asks for it (AVX-512: it moves a 4-bit
  // greedy near-tie, not checked against the teacher-forced comparison on
  // such a CPU); BRINTLE_GEMM_INT16=0 keeps the float tile. The byte tile
  // (AVX2, codes of at most 5 bits) only with BRINTLE_GEMM_INT8=1: its int8
  // activations move tokens of the torch comparison.
  static const int int16Setting = [] {
    const char* v = std::getenv("BRINTLE_GEMM_INT16");
    return !v || !*v ? -1 : std::strcmp(v, "1") == 0 ? 1 : 0;
  }();
  static const bool int8Setting = [] {
    const char* v = std::getenv("BRINTLE_GEMM_INT8");
    return v && std::strcmp(v, "1") == 0;
  }();
  const int tile = integerTile >= 0                                        ? integerTile
                   : int8Setting                                           ? kByteTile
                   : int16Setting == 1 || (int16Setting < 0 && g.q16ByDefault) ? kInt16Tile
                                                                           : kFloatTile;
  const auto* q = dynamic_cast<const QuantPanels*>(&b);
  if (q && g.tileQ16 && tile == kInt16Tile && q->integerCodes() && g.KC % 64 == 0) {
    const int64_t mq = std::max<int64_t>(g.QMR, kPackedABytes / (K * 2) / g.QMR * g.QMR);
    for (int64_t m0 = 0; m0 < M; m0 += mq)
      quantRowsInt16(g, std::min(mq, M - m0), N, K, a + m0 * lda, lda, *q, c + m0 * ldc, ldc, beta, epilogue, m0);
    return;
  }
  if (q && g.tileQ8 && tile == kByteTile && q->integerCodes(5) && g.KC % 64 == 0) {
    const int64_t mq = std::max<int64_t>(g.Q8MR, kPackedABytes / K / g.Q8MR * g.Q8MR);
    for (int64_t m0 = 0; m0 < M; m0 += mq)
      quantRowsInt8(g, std::min(mq, M - m0), N, K, a + m0 * lda, lda, *q, c + m0 * ldc, ldc, beta, epilogue, m0);
    return;
  }
  for (int64_t m0 = 0; m0 < M; m0 += mc)
    packedRows(g, std::min(mc, M - m0), N, K, a + m0 * lda, lda, b, c + m0 * ldc, ldc, beta, epilogue, m0);
}

}  // namespace brintle::compute
