// Helpers shared by the compute layer's implementation files (not used above
// this layer): buffer-cache allocation, the worker pool, float conversion of
// operands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "compute/tensor.h"

namespace brintle::compute {

void* cacheAcquire(size_t bytes, size_t& granted);
void cacheRelease(void* p, size_t granted);

// Runs body(begin, end) over [0, n) in chunks of at least `grain` items on the
// shared worker pool; the calling thread takes part. Blocks until every chunk
// ran. Called from inside a pool task it runs inline (no nesting).
using RangeFn = void (*)(void* ctx, int64_t begin, int64_t end);
void parallelForRaw(int64_t n, int64_t grain, RangeFn fn, void* ctx);

template <class F>
void parallelFor(int64_t n, int64_t grain, F&& body) {
  if (n <= 0) return;
  using Fn = std::remove_reference_t<F>;
  auto thunk = [](void* ctx, int64_t b, int64_t e) { (*static_cast<Fn*>(ctx))(b, e); };
  parallelForRaw(n, grain, thunk, const_cast<void*>(static_cast<const void*>(&body)));
}

// True on a pool worker (or the caller while it runs a parallel region).
bool inParallelRegion();

// The float32 contiguous form of a tensor (no copy when it already is one).
Tensor asF32(const Tensor& t);

[[noreturn]] inline void fail(const std::string& what) { throw std::invalid_argument(what); }

}  // namespace brintle::compute
