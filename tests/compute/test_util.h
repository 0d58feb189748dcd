// Helpers for the compute tests: deterministic random tensors and plain
// double-precision reference loops.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "compute/tensor.h"

namespace brintle::compute::testing {

// The same seed gives the same values on every run, since the engine's sequence is fixed by the
// standard. The distribution's algorithm is not, so another standard library may give other
// values.
inline std::vector<float> randomFloats(int64_t n, uint32_t seed, float lo = -1.f, float hi = 1.f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(static_cast<size_t>(n));
  for (auto& x : v) x = d(rng);
  return v;
}

inline Tensor randomTensor(Shape s, uint32_t seed, float lo = -1.f, float hi = 1.f) {
  return Tensor::fromFloats(randomFloats(shapeNumel(s), seed, lo, hi), s);
}

// y[m][n] = sum_k x[m][k] * w[n][k]
inline std::vector<double> naiveLinear(const std::vector<float>& x, const std::vector<float>& w, int64_t M, int64_t N, int64_t K) {
  std::vector<double> y(static_cast<size_t>(M * N), 0.0);
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n = 0; n < N; ++n) {
      double acc = 0;
      // Both tensors are row-major: with K = 3, m = 1 and k = 2 this reads x[5]. Widening before
      // the multiplication keeps each product of two floats exact.
      for (int64_t k = 0; k < K; ++k) acc += static_cast<double>(x[m * K + k]) * w[n * K + k];
      y[m * N + n] = acc;
    }
  return y;
}

template <class A, class B>
double maxAbs(const A& a, const B& b) {
  double m = 0;
  // The length comes from a alone, so b needs at least as many elements. Empty input gives 0.
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
  return m;
}

}  // namespace brintle::compute::testing
