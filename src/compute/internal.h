// Helpers shared by the compute layer's implementation files (not used above
// this layer): buffer-cache allocation, float conversion of operands. The
// worker pool is public (compute/parallel.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "compute/parallel.h"
#include "compute/tensor.h"

namespace brintle::compute {

// The size of a transparent huge page (and of a PMD-mapped folio) on x86-64.
constexpr size_t kHugePage = size_t{2} << 20;

// A block of at least `bytes`; `granted` is its size, `zeroed` tells whether
// it is fresh from the system (all zero, not yet touched).
void* cacheAcquire(size_t bytes, size_t& granted, bool& zeroed);
void cacheRelease(void* p, size_t granted);

// The float32 contiguous form of a tensor (no copy when it already is one).
Tensor asF32(const Tensor& t);

[[noreturn]] inline void fail(const std::string& what) { throw std::invalid_argument(what); }

// C = beta * C for a product without inner terms (K = 0); beta 0 writes
// zeros, whatever C held (NaN included).
inline void scaleOutputWithoutInnerTerms(int64_t M, int64_t N, float* c, int64_t ldc, float beta) {
  for (int64_t i = 0; i < M; ++i)
    for (int64_t j = 0; j < N; ++j) c[i * ldc + j] = beta == 0.f ? 0.f : c[i * ldc + j] * beta;
}

}  // namespace brintle::compute
