// Portable GEMM tile and packing loops (the definition of every table's
// result), and the choice of table.
#include "compute/kernels/gemm_kernels.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "compute/kernels/dispatch.h"
#include "compute/tensor.h"
#include "runtime/cpu_features.h"

namespace brintle::compute::kernels {
namespace {

template <int MR, int NR>
void tileRef(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, int mr, int nr, bool accumulate) {
  float acc[MR][NR] = {};
  for (int64_t k = 0; k < kc; ++k)
    for (int i = 0; i < MR; ++i)
      for (int j = 0; j < NR; ++j) acc[i][j] += a[k * MR + i] * b[k * NR + j];
  for (int i = 0; i < mr; ++i)
    for (int j = 0; j < nr; ++j) c[i * ldc + j] = (accumulate ? c[i * ldc + j] : 0.f) + acc[i][j];
}

template <int MR>
void packARef(const float* src, int64_t lda, int mr, int64_t kc, float* out) {
  for (int64_t k = 0; k < kc; ++k)
    for (int i = 0; i < MR; ++i) out[k * MR + i] = i < mr ? src[i * lda + k] : 0.f;
}

template <int NR>
void packRowsRef(const float* src, int64_t ld, int nr, int64_t kc, float* out) {
  for (int64_t k = 0; k < kc; ++k)
    for (int j = 0; j < NR; ++j) out[k * NR + j] = j < nr ? src[j * ld + k] : 0.f;
}

template <int NR>
void packColsRef(const float* src, int64_t ld, int nr, int64_t kc, float* out) {
  for (int64_t k = 0; k < kc; ++k)
    for (int j = 0; j < NR; ++j) out[k * NR + j] = j < nr ? src[k * ld + j] : 0.f;
}

template <int NR>
void packRowsHalfRef(const uint16_t* src, int64_t ld, bool bf16, int nr, int64_t kc, float* out) {
  for (int64_t k = 0; k < kc; ++k)
    for (int j = 0; j < NR; ++j)
      out[k * NR + j] = j >= nr ? 0.f : bf16 ? bf16ToFloat(src[j * ld + k]) : f16ToFloat(src[j * ld + k]);
}

// The integer tiles' product: activations and codes stored in runs of PAIR
// depths per row (2 for int16, 4 for int8), exact integer dots per group of
// 64, then y += scale * step * dot + bias * sum(x) per group in float.
template <int QMR, int NR, int PAIR, class A, class B>
void tileQIntRef(int64_t kc, const A* a, const float* aStep, const float* aSum, const B* b, const float* bScale,
                 const float* bBias, float* c, int64_t ldc, int mr, int nr, bool accumulate) {
  float acc[QMR][NR] = {};
  for (int64_t g = 0; g < kc / 64; ++g) {
    int32_t dot[QMR][NR] = {};
    for (int64_t k = g * 64; k < g * 64 + 64; ++k)
      for (int i = 0; i < QMR; ++i)
        for (int j = 0; j < NR; ++j)
          dot[i][j] += int32_t{a[(k / PAIR * QMR + i) * PAIR + k % PAIR]} *
                       int32_t{b[(k / PAIR * NR + j) * PAIR + k % PAIR]};
    for (int i = 0; i < QMR; ++i)
      for (int j = 0; j < NR; ++j)
        acc[i][j] += static_cast<float>(dot[i][j]) * (bScale[g * NR + j] * aStep[g * QMR + i]) +
                     bBias[g * NR + j] * aSum[g * QMR + i];
  }
  for (int i = 0; i < mr; ++i)
    for (int j = 0; j < nr; ++j) c[i * ldc + j] = (accumulate ? c[i * ldc + j] : 0.f) + acc[i][j];
}

template <int QMR, int NR>
constexpr auto tileQ16Ref = tileQIntRef<QMR, NR, 2, int16_t, int16_t>;
template <int QMR, int NR>
constexpr auto tileQ8Ref = tileQIntRef<QMR, NR, 4, int8_t, uint8_t>;

template <int MR, int NR>
constexpr GemmKernels refTable(const char* name) {
  return {name, MR, NR, 256, tileRef<MR, NR>, packARef<MR>, packRowsRef<NR>, packColsRef<NR>,
          packRowsHalfRef<NR>, 0, nullptr, 0, nullptr, false};
}

// The reference table, then the portable loops of every other table's shape.
const GemmKernels kShapes[] = {refTable<6, 16>("reference"), refTable<8, 32>("reference 8x32")};

struct GemmTables {
  std::vector<const GemmKernels*> list{&kShapes[0]};
  const GemmKernels* chosen = &kShapes[0];
  GemmTables() {
    // The AVX2 tile runs where the AVX2 element-wise table does (the same
    // CPU check); the AVX-512 tile where the CPU and the OS support AVX-512.
    bool avx2 = false;
    for (int i = 0; i < availableCount(); ++i) avx2 = avx2 || std::strcmp(available(i).name, "avx2") == 0;
    if (const GemmKernels* t = gemmAvx2(); avx2 && t) list.push_back(t);
    if (const GemmKernels* t = gemmAvx512(); avx2 && runtime::cpuFeatures().avx512 && t) list.push_back(t);
    chosen = list.back();
    if (std::strcmp(active().name, "reference") == 0) chosen = list.front();
    // BRINTLE_KERNELS=avx2 keeps the AVX2 tile on an AVX-512 CPU (comparisons).
    if (const char* force = std::getenv("BRINTLE_KERNELS"))
      for (const GemmKernels* t : list)
        if (std::strcmp(t->name, force) == 0) chosen = t;
  }
};

const GemmTables& gemmTables() {
  static const GemmTables t;
  return t;
}

}  // namespace

const GemmKernels& gemmReference() { return kShapes[0]; }
const GemmKernels* gemmReferenceFor(int MR, int NR) {
  for (const GemmKernels& t : kShapes)
    if (t.MR == MR && t.NR == NR) return &t;
  return nullptr;
}
GemmKernels::TileQ16 gemmReferenceTileQ16(int QMR, int NR) {
  if (QMR == 6 && NR == 32) return tileQ16Ref<6, 32>;
  if (QMR == 6 && NR == 16) return tileQ16Ref<6, 16>;
  return nullptr;
}
GemmKernels::TileQ8 gemmReferenceTileQ8(int Q8MR, int NR) {
  if (Q8MR == 4 && NR == 16) return tileQ8Ref<4, 16>;
  return nullptr;
}
const GemmKernels& gemmActive() { return *gemmTables().chosen; }
int gemmAvailableCount() { return static_cast<int>(gemmTables().list.size()); }
const GemmKernels& gemmAvailable(int i) { return *gemmTables().list.at(static_cast<size_t>(i)); }

#if !(defined(__x86_64__) || defined(__i386__))
const GemmKernels* gemmAvx2() { return nullptr; }
const GemmKernels* gemmAvx512() { return nullptr; }
#endif

}  // namespace brintle::compute::kernels
