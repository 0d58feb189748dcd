// Portable GEMM tile and packing loops (the definition of every table's
// result), and the choice of table.
#include "compute/kernels/gemm_kernels.h"

#include <cstring>
#include <vector>

#include "compute/kernels/dispatch.h"

namespace brintle::compute::kernels {
namespace {

constexpr int MR = kGemmMR, NR = kGemmNR;

void tileRef(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, int mr, int nr, bool accumulate) {
  float acc[MR][NR] = {};
  for (int64_t k = 0; k < kc; ++k)
    for (int i = 0; i < MR; ++i)
      for (int j = 0; j < NR; ++j) acc[i][j] += a[k * MR + i] * b[k * NR + j];
  for (int i = 0; i < mr; ++i)
    for (int j = 0; j < nr; ++j) c[i * ldc + j] = (accumulate ? c[i * ldc + j] : 0.f) + acc[i][j];
}

void packARef(const float* src, int64_t lda, int mr, int64_t kc, float* out) {
  for (int64_t k = 0; k < kc; ++k)
    for (int i = 0; i < MR; ++i) out[k * MR + i] = i < mr ? src[i * lda + k] : 0.f;
}

void packRowsRef(const float* src, int64_t ld, int nr, int64_t kc, float* out) {
  for (int64_t k = 0; k < kc; ++k)
    for (int j = 0; j < NR; ++j) out[k * NR + j] = j < nr ? src[j * ld + k] : 0.f;
}

void packColsRef(const float* src, int64_t ld, int nr, int64_t kc, float* out) {
  for (int64_t k = 0; k < kc; ++k)
    for (int j = 0; j < NR; ++j) out[k * NR + j] = j < nr ? src[k * ld + j] : 0.f;
}

const GemmKernels kReference{"reference", tileRef, packARef, packRowsRef, packColsRef};

struct GemmTables {
  std::vector<const GemmKernels*> list{&kReference};
  const GemmKernels* chosen = &kReference;
  GemmTables() {
    // The AVX2 tile runs where the AVX2 element-wise table does (the same
    // CPU check); BRINTLE_KERNELS=reference selects the portable loops.
    bool avx2 = false;
    for (int i = 0; i < availableCount(); ++i) avx2 = avx2 || std::strcmp(available(i).name, "avx2") == 0;
    if (const GemmKernels* t = gemmAvx2(); avx2 && t) list.push_back(t);
    chosen = std::strcmp(active().name, "reference") == 0 ? &kReference : list.back();
  }
};

const GemmTables& gemmTables() {
  static const GemmTables t;
  return t;
}

}  // namespace

const GemmKernels& gemmReference() { return kReference; }
const GemmKernels& gemmActive() { return *gemmTables().chosen; }
int gemmAvailableCount() { return static_cast<int>(gemmTables().list.size()); }
const GemmKernels& gemmAvailable(int i) { return *gemmTables().list.at(static_cast<size_t>(i)); }

#if !(defined(__x86_64__) || defined(__i386__))
const GemmKernels* gemmAvx2() { return nullptr; }
#endif

}  // namespace brintle::compute::kernels
