// Portable reference loops: the definition of every kernel's result, and the
// fallback on CPUs without a faster table.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "compute/kernels/dispatch.h"
#include "compute/tensor.h"

namespace brintle::compute::kernels {
namespace {

// Decodes entry i of a scale or bias array stored in one of three formats. i counts elements, not
// bytes, so the cast to the stored type must come before indexing. A type outside the switch
// yields 0.
float loadScale(const void* p, ScaleType t, int64_t i) {
  switch (t) {
    case ScaleType::F32: return static_cast<const float*>(p)[i];
    case ScaleType::F16: return f16ToFloat(static_cast<const uint16_t*>(p)[i]);
    case ScaleType::BF16: return bf16ToFloat(static_cast<const uint16_t*>(p)[i]);
  }
  return 0.f;
}

// Multiplies M input rows by quantized weight rows n0 to n1. Each code is unpacked and mapped to
// code * s + b with its group's pair: code 5 with s 0.5 and b -1 becomes 1.5. The xsums argument
// is ignored here.
void qgemvRef(const QuantView& q, const float* x, int64_t ldx, int M, const float* /*xsums*/,
              int64_t n0, int64_t n1, float* y, int64_t ldy) {
  // K has to be a multiple of groupSize, because the integer division drops a partial last group
  // and its inputs would not be summed.
  int64_t groups = q.K / q.groupSize;
  for (int64_t n = n0; n < n1; ++n) {
    const uint32_t* row = q.w + n * q.wordStride;
    for (int m = 0; m < M; ++m) {
      const float* xr = x + m * ldx;
      // Summing in double keeps rounding error small over long rows; the result is narrowed once,
      // at the store.
      double acc = 0;
      for (int64_t g = 0; g < groups; ++g) {
        float s = loadScale(q.scales, q.scaleType, n * q.scaleStride + g);
        float b = loadScale(q.biases, q.scaleType, n * q.scaleStride + g);
        for (int64_t j = g * q.groupSize; j < (g + 1) * q.groupSize; ++j) {
          float w = static_cast<float>(unpackValue(row, q.bits, j)) * s + b;
          acc += static_cast<double>(w) * xr[j];
        }
      }
      // The output column is the absolute n, so callers splitting the range pass the same y to
      // each piece. qdequantRef differs: its output starts at row n0.
      y[m * ldy + n] = static_cast<float>(acc);
    }
  }
}

// Expands weight rows n0 to n1 to float with the same mapping as qgemvRef. Row n0 lands at out
// itself, so out needs space for n1 - n0 rows of stride ldo.
void qdequantRef(const QuantView& q, int64_t n0, int64_t n1, float* out, int64_t ldo) {
  for (int64_t n = n0; n < n1; ++n) {
    const uint32_t* row = q.w + n * q.wordStride;
    float* o = out + (n - n0) * ldo;
    for (int64_t j = 0; j < q.K; ++j) {
      int64_t g = j / q.groupSize;
      float s = loadScale(q.scales, q.scaleType, n * q.scaleStride + g);
      float b = loadScale(q.biases, q.scaleType, n * q.scaleStride + g);
      o[j] = static_cast<float>(unpackValue(row, q.bits, j)) * s + b;
    }
  }
}

void f16ToF32Ref(const uint16_t* s, float* d, int64_t n) {
  for (int64_t i = 0; i < n; ++i) d[i] = f16ToFloat(s[i]);
}
void bf16ToF32Ref(const uint16_t* s, float* d, int64_t n) {
  for (int64_t i = 0; i < n; ++i) d[i] = bf16ToFloat(s[i]);
}
void f32ToF16Ref(const float* s, uint16_t* d, int64_t n) {
  for (int64_t i = 0; i < n; ++i) d[i] = floatToF16(s[i]);
}
// Goes through float32, which holds any bfloat16 value exactly, so rounding happens only in the
// final step to float16.
void bf16ToF16Ref(const uint16_t* s, uint16_t* d, int64_t n) {
  for (int64_t i = 0; i < n; ++i) d[i] = floatToF16(bf16ToFloat(s[i]));
}

float dotRef(const float* a, const float* b, int64_t n) {
  double acc = 0;
  for (int64_t i = 0; i < n; ++i) acc += static_cast<double>(a[i]) * b[i];
  return static_cast<float>(acc);
}
void axpyRef(float a, const float* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}
// Starting at minus infinity makes that the result for an empty row. A NaN fails the comparison
// and is passed over.
float maxvalRef(const float* x, int64_t n) {
  float m = -INFINITY;
  for (int64_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}
// Overwrites x with exp(x - m) and returns the sum, so a softmax needs just one more pass to
// divide by it.
float expShiftSumRef(float* x, int64_t n, float m) {
  double s = 0;
  for (int64_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - m);
    s += x[i];
  }
  return static_cast<float>(s);
}
void scaleRef(float* x, int64_t n, float a) {
  for (int64_t i = 0; i < n; ++i) x[i] *= a;
}
// Divides x by its root mean square, then applies the weight. With x = {3, 4} and eps 0, the mean
// square is 12.5 and r is about 0.283, giving 0.849 and 1.131 before weighting. eps sits inside
// the root and keeps an all-zero row from dividing by zero.
void rmsNormRowRef(const float* x, const float* w, float eps, float* y, int64_t n) {
  double ss = 0;
  for (int64_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
  float r = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + eps));
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] * r * w[i];
}
// Uses the population variance, dividing by n rather than n - 1. For x = {1, 3} the mean is 2, the
// variance 1, and the normalized values are -1 and 1 before weight and bias.
void layerNormRowRef(const float* x, const float* w, const float* b, float eps, float* y, int64_t n) {
  double mean = 0;
  for (int64_t i = 0; i < n; ++i) mean += x[i];
  mean /= static_cast<double>(n);
  double var = 0;
  for (int64_t i = 0; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
  var /= static_cast<double>(n);
  float r = static_cast<float>(1.0 / std::sqrt(var + eps));
  float mu = static_cast<float>(mean);
  for (int64_t i = 0; i < n; ++i) y[i] = (x[i] - mu) * r * w[i] + b[i];
}
// The exact erf form of GELU, not the tanh approximation; the constant is 1/sqrt(2).
void geluRef(const float* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}
void siluRef(const float* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] / (1.0f + std::exp(-x[i]));
}
void swigluRef(const float* a, const float* b, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = a[i] / (1.0f + std::exp(-a[i])) * b[i];
}
void addRef(const float* a, const float* b, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = a[i] + b[i];
}
void mulRef(const float* a, const float* b, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = a[i] * b[i];
}
// Works in place and returns the largest logarithm, sparing the caller a second scan. The floor of
// 1e-10 keeps zeros and negatives out of the logarithm.
float clipLog10MaxRef(float* p, int64_t n) {
  float m = -INFINITY;
  for (int64_t i = 0; i < n; ++i) {
    const float v = log10Positive(std::max(p[i], 1e-10f));
    p[i] = v;
    m = std::max(m, v);
  }
  return m;
}

// Quantizes 64 floats symmetrically so that the largest magnitude maps to levels, and reports that
// magnitude and the plain sum. levels must fit the code type selected by bytes.
void roundGroup64Ref(const float* x, float levels, int bytes, void* q, float* amax, float* sum) {
  float m = 0.f, s = 0.f;
  for (int k = 0; k < 64; ++k) {
    m = std::max(m, std::fabs(x[k]));
    s += x[k];
  }
  // An all-zero group gets a factor of 0 instead of a division by zero, so its codes are all 0.
  const float inv = m > 0.f ? levels / m : 0.f;
  for (int k = 0; k < 64; ++k) {
    const float v = x[k] * inv;
    // The cast truncates toward zero, so adding half with the sign of v rounds to nearest, ties
    // away from zero. With levels 127 and maximum 2, x = -0.5 scales to -31.75, becomes -32.25 and
    // is stored as -32.
    const int32_t r = static_cast<int32_t>(v + (v >= 0.f ? 0.5f : -0.5f));
    if (bytes == 2) static_cast<int16_t*>(q)[k] = static_cast<int16_t>(r);
    else static_cast<int8_t*>(q)[k] = static_cast<int8_t>(r);
  }
  *amax = m;
  *sum = s;
}

// Entries are matched to the fields of Kernels by position. Neighbours with equal signatures, such
// as geluRef and siluRef, would swap without a compile error. The last four slots are null because
// there is no reference loop for them here.
const Kernels kReference{
    "reference", qgemvRef,     qdequantRef,     f16ToF32Ref,    bf16ToF32Ref,      f32ToF16Ref, bf16ToF16Ref,
    dotRef,      axpyRef,      maxvalRef,       expShiftSumRef, scaleRef,          rmsNormRowRef,
    layerNormRowRef, geluRef,  siluRef,         swigluRef,      addRef,            mulRef,
    clipLog10MaxRef, roundGroup64Ref, nullptr,  nullptr,         nullptr,   nullptr,
};

}  // namespace

const Kernels& reference() { return kReference; }

}  // namespace brintle::compute::kernels
