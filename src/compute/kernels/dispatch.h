// Kernel table: the inner loops of the compute layer behind one set of
// function pointers. A portable reference table always exists; the AVX2
// table (AVX2+FMA+F16C on x86-64) is chosen once per process where the CPU
// has it, AVX-512 CPUs included (the GEMM register tile is chosen apart, in
// gemm_kernels.h, and has an AVX-512 form). Tests run every table they can
// against the reference.
//
// All kernels are single-threaded; callers split work across the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brintle::compute::kernels {

enum class ScaleType : uint8_t { F32, F16, BF16 };

// A packed affine-quantized matrix [N, K]: row n holds K values of `bits`
// bits as a little-endian bit stream in uint32 words (lowest bits first);
// group g of row n has value = q * scale[n, g] + bias[n, g].
struct QuantView {
  const uint32_t* w = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
  ScaleType scaleType = ScaleType::F32;
  int bits = 4;
  int groupSize = 64;
  int64_t K = 0;
  int64_t wordStride = 0;   // words between rows of w
  int64_t scaleStride = 0;  // elements between rows of scales / biases
};

struct Kernels {
  const char* name;

  // y[m*ldy + n] = sum_k x[m*ldx + k] * W[n, k] for
  // n in [n0, n1) and m < M (M <= 4). xsums[m*groups + g] is the sum of x row
  // m over group g (the bias term), groups = K / groupSize.
  void (*qgemv)(const QuantView& q, const float* x, int64_t ldx, int M, const float* xsums,
                int64_t n0, int64_t n1, float* y, int64_t ldy);
  // Dequantizes rows [n0, n1) to float32: out[(n - n0) * ldo + k].
  void (*qdequant)(const QuantView& q, int64_t n0, int64_t n1, float* out, int64_t ldo);

  void (*f16ToF32)(const uint16_t* s, float* d, int64_t n);
  void (*bf16ToF32)(const uint16_t* s, float* d, int64_t n);
  void (*f32ToF16)(const float* s, uint16_t* d, int64_t n);
  void (*bf16ToF16)(const uint16_t* s, uint16_t* d, int64_t n);

  float (*dot)(const float* a, const float* b, int64_t n);
  void (*axpy)(float a, const float* x, float* y, int64_t n);  // y += a * x
  float (*maxval)(const float* x, int64_t n);
  // x[i] = exp(x[i] - m); returns the sum of the new values.
  float (*expShiftSum)(float* x, int64_t n, float m);
  void (*scale)(float* x, int64_t n, float a);

  // y = x / rms(x) * w  (over n)
  void (*rmsNormRow)(const float* x, const float* w, float eps, float* y, int64_t n);
  // y = (x - mean) / sqrt(var + eps) * w + b
  void (*layerNormRow)(const float* x, const float* w, const float* b, float eps, float* y, int64_t n);
  void (*gelu)(const float* x, float* y, int64_t n);
  void (*silu)(const float* x, float* y, int64_t n);
  // y = silu(a) * b
  void (*swiglu)(const float* a, const float* b, float* y, int64_t n);
  void (*add)(const float* a, const float* b, float* y, int64_t n);
  void (*mul)(const float* a, const float* b, float* y, int64_t n);
  // p[i] = log10(max(p[i], 1e-10)); returns the largest result (-infinity for
  // n == 0). Accurate to about 1e-6 absolute (the log-mel features).
  float (*clipLog10Max)(float* p, int64_t n);

  // Rounds the 64 values x[0, 64) to integers q[k] = round(x[k] * levels /
  // max|x|), half away from zero (all 0 when max|x| is 0), stored as int16
  // (bytes 2) or int8 (bytes 1) at q, |q| <= levels; *amax = max|x| and
  // *sum = the sum of the values (the activations of the integer GEMM tiles).
  // q is the same in every table; the sum may differ in its rounding.
  void (*roundGroup64)(const float* x, float levels, int bytes, void* q, float* amax, float* sum);

  // Optional integer-activation product (null when the table has none, or
  // qxSupported says no for a matrix). Each input row is quantized once per
  // call to int16 per group (step = max|x| / 32767, in a lane order matched
  // to the unpacked weights), so a weight group is one exact integer dot
  // product: y = sum_g scale * step * dot_g + bias * sum(x over g).
  bool (*qxSupported)(const QuantView& q);
  size_t (*qxBytes)(const QuantView& q);  // scratch per input row
  void (*qxPrepare)(const QuantView& q, const float* x, void* row);
  // rows[m] points at the prepared scratch of input row m (M <= 4)
  void (*qxGemv)(const QuantView& q, const void* const* rows, int M, int64_t n0, int64_t n1, float* y, int64_t ldy);
};

const Kernels& reference();
// The table for this CPU (reference when nothing better is available).
const Kernels& active();
// Tables built into this binary that this CPU can run, widest last
// (reference first). For tests and benchmarks.
int availableCount();
const Kernels& available(int i);

// Value j of a packed row (portable, used by reference loops and tests).
inline uint32_t unpackValue(const uint32_t* row, int bits, int64_t j) {
  int64_t bit = j * bits;
  int64_t word = bit >> 5;
  int off = static_cast<int>(bit & 31);
  uint64_t v = row[word] >> off;
  if (off + bits > 32) v |= static_cast<uint64_t>(row[word + 1]) << (32 - off);
  return static_cast<uint32_t>(v) & ((1u << bits) - 1u);
}

// log10 of one positive normal float (portable; the reference loop and the
// tails of the vector versions of clipLog10Max).
inline float log10Positive(float x) {
  // x = m * 2^e with m in [sqrt(1/2), sqrt(2)); ln m from the atanh series
  // 2 (s + s^3/3 + ... + s^9/9), s = (m - 1) / (m + 1), |s| < 0.172.
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  int e = static_cast<int>(bits >> 23) - 127;
  bits = (bits & 0x007FFFFFu) | 0x3F800000u;
  float m;
  std::memcpy(&m, &bits, sizeof m);
  const bool high = m > 1.41421356f;
  m = high ? m * 0.5f : m;
  e += high ? 1 : 0;
  const float s = (m - 1.0f) / (m + 1.0f);
  const float s2 = s * s;
  const float poly =
      1.0f + s2 * (1.0f / 3.0f + s2 * (1.0f / 5.0f + s2 * (1.0f / 7.0f + s2 * (1.0f / 9.0f))));
  const float lnm = 2.0f * s * poly;
  return static_cast<float>(e) * 0.30102999566f + lnm * 0.43429448190f;
}

// The AVX2 table (defined in kernels_avx2.cpp; null on other targets).
const Kernels* avx2Table();

}  // namespace brintle::compute::kernels
