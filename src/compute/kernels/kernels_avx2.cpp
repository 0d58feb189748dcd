// AVX2 + FMA + F16C kernels (compiled with those flags only; chosen at run
// time when the CPU has them).
//
// Quantized rows are unpacked 8 values at a time into int32 lanes, converted
// to float and multiplied straight into the dot products; the group scale is
// applied once per group to the group's partial sum, and the bias term is
// bias * sum(x over the group), with the x sums computed once per call.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "compute/kernels/dispatch.h"

namespace brintle::compute::kernels {
namespace {

// Folds the upper half onto the lower, then 4 lanes to 2, then 2 to 1. The additions therefore run
// as a tree, ((v0+v4)+(v2+v6)) + ((v1+v5)+(v3+v7)), so the last bits can differ from a
// left-to-right loop.
inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Same halving scheme as hsum, with max in place of add.
inline float hmax(__m256 v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The index i counts elements, not bytes, so callers use one index whatever the storage width. The
// type is chosen at compile time, which keeps the branch out of the row loops.
template <ScaleType ST>
inline float scaleAt(const void* p, int64_t i) {
  if constexpr (ST == ScaleType::F32) {
    return static_cast<const float*>(p)[i];
  } else if constexpr (ST == ScaleType::F16) {
    return _cvtsh_ss(static_cast<const uint16_t*>(p)[i]);
  } else {
    // A bf16 value is the upper half of a float32, so shifting it up 16 bits restores the number
    // exactly: 0x3F80 becomes 0x3F800000, which is 1.0.
    uint32_t u = static_cast<uint32_t>(static_cast<const uint16_t*>(p)[i]) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
}

// Unpacks the 32 values of one 32-value block (32*BITS/8 bytes at p) into
// four float vectors, values 0..7, 8..15, 16..23, 24..31. Reads only the
// block's own bytes.
template <int BITS>
struct Unpack;

// Each 32-bit word holds eight values, lowest nibble first. The word is copied to all lanes and
// lane i shifts right by 4*i, so 0x76543210 unpacks to 0, 1, ..., 7.
template <>
struct Unpack<4> {
  __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  __m256i mask = _mm256_set1_epi32(0xF);
  inline void operator()(const uint8_t* p, __m256 f[4]) const {
    const uint32_t* w = reinterpret_cast<const uint32_t*>(p);
    for (int i = 0; i < 4; ++i) {
      __m256i v = _mm256_set1_epi32(static_cast<int>(w[i]));
      f[i] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(v, shifts), mask));
    }
  }
};

template <>
struct Unpack<8> {
  inline void operator()(const uint8_t* p, __m256 f[4]) const {
    for (int i = 0; i < 4; ++i) {
      // Loads exactly 8 bytes, so the last of the four steps ends at byte 32, the end of the
      // block.
      __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * i));
      f[i] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
    }
  }
};

template <>
struct Unpack<5> {
  // Group t of 8 values occupies bytes 5t .. 5t+4 of the 20-byte block. Load
  // 8 bytes from min(5t, 12) (never past the block), broadcast to both
  // halves, move the two bytes holding value i into lane i, shift, mask.
  __m256i shuf[4];
  // Entry i is (5 * i) mod 8, the bit offset of value i inside its first byte. Value 3 starts at
  // bit 15, which is byte 1, so its lane receives bytes 1 and 2 and shifts right by 7.
  __m256i shifts = _mm256_setr_epi32(0, 5, 2, 7, 4, 1, 6, 3);
  __m256i mask = _mm256_set1_epi32(0x1F);
  Unpack() {
    for (int t = 0; t < 4; ++t) {
      int base = t == 3 ? 3 : 0;  // t = 3 loads from 12 instead of 15
      alignas(32) int8_t c[32];
      for (int i = 0; i < 8; ++i) {
        int bit = 5 * i;
        int byte = bit / 8 + base;
        c[4 * i + 0] = static_cast<int8_t>(byte);
        // An index of -1 has its high bit set, which makes the shuffle write a zero byte. This
        // happens for t = 3, i = 7: the value starts at byte 4 + 3 = 7 with shift 3, so its five
        // bits end inside that byte and no second byte is needed.
        c[4 * i + 1] = static_cast<int8_t>(byte + 1 <= 7 ? byte + 1 : -1);
        c[4 * i + 2] = -1;
        c[4 * i + 3] = -1;
      }
      // pshufb works per 128-bit half; both halves hold the same 8 bytes
      shuf[t] = _mm256_load_si256(reinterpret_cast<const __m256i*>(c));
    }
  }
  inline void operator()(const uint8_t* p, __m256 f[4]) const {
    // The last offset is 12 rather than 15 so that the 8-byte load ends at byte 20. The
    // constructor's base of 3 makes up the difference in the shuffle indices.
    static constexpr int off[4] = {0, 5, 10, 12};
    for (int t = 0; t < 4; ++t) {
      uint64_t u;
      std::memcpy(&u, p + off[t], 8);
      __m256i v = _mm256_set1_epi64x(static_cast<int64_t>(u));
      v = _mm256_shuffle_epi8(v, shuf[t]);
      f[t] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(v, shifts), mask));
    }
  }
};

// Multiplies weight rows n0..n1-1 with M input rows at once, so each weight block is unpacked once
// and used M times. K must be a whole number of groups and groupSize a multiple of 32. xsums holds
// M runs of K / groupSize sums, one per group.
template <int BITS, ScaleType ST, int M>
void qgemvT(const QuantView& q, const float* x, int64_t ldx, const float* xsums, int64_t n0, int64_t n1, float* y,
            int64_t ldy) {
  // Keeps three or four FMA chains running in parallel whatever M is: 1*4, 2*2, 3*1 or 4*1. With a
  // single chain each FMA would wait for the one before it. The accumulators are also few enough
  // to share the 16 vector registers with the unpacked weights.
  constexpr int A = M == 1 ? 4 : (M == 2 ? 2 : 1);  // independent accumulators per input row
  const Unpack<BITS> unpack;
  const int64_t groups = q.K / q.groupSize;
  const int blocksPerGroup = q.groupSize / 32;
  constexpr int blockBytes = 32 * BITS / 8;
  for (int64_t n = n0; n < n1; ++n) {
    // wordStride counts elements of q.w, so the row offset has to be applied before the pointer is
    // turned into a byte pointer.
    const uint8_t* row = reinterpret_cast<const uint8_t*>(q.w + n * q.wordStride);
    const int64_t srow = n * q.scaleStride;
    __m256 acc[M];
    float bacc[M];
    for (int m = 0; m < M; ++m) {
      acc[m] = _mm256_setzero_ps();
      bacc[m] = 0.f;
    }
    for (int64_t g = 0; g < groups; ++g) {
      __m256 ga[M][A];
      for (int m = 0; m < M; ++m)
        for (int a = 0; a < A; ++a) ga[m][a] = _mm256_setzero_ps();
      for (int blk = 0; blk < blocksPerGroup; ++blk) {
        const int64_t j = (g * blocksPerGroup + blk) * 32;
        __m256 f[4];
        unpack(row + (j / 32) * blockBytes, f);
        // Fetches the block 256 values (eight blocks) ahead, which is 128 bytes at 4 bits. The
        // test keeps the address inside the current row.
        if (j + 256 < q.K) _mm_prefetch(reinterpret_cast<const char*>(row + ((j + 256) / 32) * blockBytes), _MM_HINT_T0);
        for (int m = 0; m < M; ++m) {
          const float* xr = x + m * ldx + j;
          for (int i = 0; i < 4; ++i) ga[m][i % A] = _mm256_fmadd_ps(f[i], _mm256_loadu_ps(xr + 8 * i), ga[m][i % A]);
        }
      }
      const __m256 s = _mm256_set1_ps(scaleAt<ST>(q.scales, srow + g));
      const float b = scaleAt<ST>(q.biases, srow + g);
      for (int m = 0; m < M; ++m) {
        __m256 t = ga[m][0];
        for (int a = 1; a < A; ++a) t = _mm256_add_ps(t, ga[m][a]);
        // The group sum stays spread over eight lanes here. Only one horizontal sum per row and
        // input is then needed, at the end of the row.
        acc[m] = _mm256_fmadd_ps(s, t, acc[m]);
        bacc[m] += b * xsums[m * groups + g];
      }
    }
    // y is indexed by the absolute row n, not by n - n0, so callers that split the rows into
    // ranges can pass the same y to each of them.
    for (int m = 0; m < M; ++m) y[m * ldy + n] = hsum(acc[m]) + bacc[m];
  }
}

// Turns the run-time M into a template argument so that the inner loops have fixed bounds. M has
// to be 1 to 4: the default case runs the four-row kernel, which reads four input rows and writes
// four output rows.
template <int BITS, ScaleType ST>
void qgemvBits(const QuantView& q, const float* x, int64_t ldx, int M, const float* xs, int64_t n0, int64_t n1,
               float* y, int64_t ldy) {
  switch (M) {
    case 1: qgemvT<BITS, ST, 1>(q, x, ldx, xs, n0, n1, y, ldy); break;
    case 2: qgemvT<BITS, ST, 2>(q, x, ldx, xs, n0, n1, y, ldy); break;
    case 3: qgemvT<BITS, ST, 3>(q, x, ldx, xs, n0, n1, y, ldy); break;
    default: qgemvT<BITS, ST, 4>(q, x, ldx, xs, n0, n1, y, ldy); break;
  }
}

// Expands each weight to code * scale + bias. Unlike the product kernels, which index y by the
// absolute row, output row 0 is weight row n0, so out needs only n1 - n0 rows of stride ldo.
template <int BITS, ScaleType ST>
void qdequantT(const QuantView& q, int64_t n0, int64_t n1, float* out, int64_t ldo) {
  const Unpack<BITS> unpack;
  const int64_t groups = q.K / q.groupSize;
  const int blocksPerGroup = q.groupSize / 32;
  constexpr int blockBytes = 32 * BITS / 8;
  for (int64_t n = n0; n < n1; ++n) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(q.w + n * q.wordStride);
    float* o = out + (n - n0) * ldo;
    for (int64_t g = 0; g < groups; ++g) {
      const __m256 s = _mm256_set1_ps(scaleAt<ST>(q.scales, n * q.scaleStride + g));
      const __m256 b = _mm256_set1_ps(scaleAt<ST>(q.biases, n * q.scaleStride + g));
      for (int blk = 0; blk < blocksPerGroup; ++blk) {
        const int64_t j = (g * blocksPerGroup + blk) * 32;
        __m256 f[4];
        unpack(row + (j / 32) * blockBytes, f);
        for (int i = 0; i < 4; ++i) _mm256_storeu_ps(o + j + 8 * i, _mm256_fmadd_ps(f[i], s, b));
      }
    }
  }
}

using QgemvFn = void (*)(const QuantView&, const float*, int64_t, int, const float*, int64_t, int64_t, float*, int64_t);
using QdeqFn = void (*)(const QuantView&, int64_t, int64_t, float*, int64_t);

// Returns the instance for the given scale type, so the type is tested once per call and not per
// group. A type other than F32 or F16 is read as BF16.
template <int BITS>
QgemvFn pickGemv(ScaleType st) {
  switch (st) {
    case ScaleType::F32: return qgemvBits<BITS, ScaleType::F32>;
    case ScaleType::F16: return qgemvBits<BITS, ScaleType::F16>;
    default: return qgemvBits<BITS, ScaleType::BF16>;
  }
}
template <int BITS>
QdeqFn pickDeq(ScaleType st) {
  switch (st) {
    case ScaleType::F32: return qdequantT<BITS, ScaleType::F32>;
    case ScaleType::F16: return qdequantT<BITS, ScaleType::F16>;
    default: return qdequantT<BITS, ScaleType::BF16>;
  }
}

// The unpackers work on whole 32-value blocks, so the fast path needs a groupSize that is a
// multiple of 32. With 48, for example, blocksPerGroup would be 1 and 16 values per group would be
// lost. Such shapes, and bit widths other than 4, 5 and 8, go to the reference kernel.
void qgemvAvx2(const QuantView& q, const float* x, int64_t ldx, int M, const float* xs, int64_t n0, int64_t n1,
               float* y, int64_t ldy) {
  if (q.groupSize % 32 == 0) {
    switch (q.bits) {
      case 4: return pickGemv<4>(q.scaleType)(q, x, ldx, M, xs, n0, n1, y, ldy);
      case 5: return pickGemv<5>(q.scaleType)(q, x, ldx, M, xs, n0, n1, y, ldy);
      case 8: return pickGemv<8>(q.scaleType)(q, x, ldx, M, xs, n0, n1, y, ldy);
      default: break;
    }
  }
  reference().qgemv(q, x, ldx, M, xs, n0, n1, y, ldy);
}

// Uses the same conditions and the same fallback as qgemvAvx2, so both functions take the vector
// path for the same weight layouts.
void qdequantAvx2(const QuantView& q, int64_t n0, int64_t n1, float* out, int64_t ldo) {
  if (q.groupSize % 32 == 0) {
    switch (q.bits) {
      case 4: return pickDeq<4>(q.scaleType)(q, n0, n1, out, ldo);
      case 5: return pickDeq<5>(q.scaleType)(q, n0, n1, out, ldo);
      case 8: return pickDeq<8>(q.scaleType)(q, n0, n1, out, ldo);
      default: break;
    }
  }
  reference().qdequant(q, n0, n1, out, ldo);
}

// ---- integer-activation product ------------------------------------------------
//
// One group of 64 weights unpacks to four vectors of 16 int16 lanes; each
// input row was quantized to int16 in the matching lane order by qxPrepare,
// so _mm256_madd_epi16 gives exact integer partial dots (|w| <= 255,
// |x| <= 32767: a group's sum stays far inside int32).

// Lane order of the four int16 vectors of a group: xperm[v * 16 + lane] is
// the index (within the group) of the value that lands there.
struct GroupPerm {
  int idx[3][64];  // by bits: 0 -> 4, 1 -> 5, 2 -> 8
  // These tables must mirror how UnpackI16 distributes the weights; changing one side alone pairs
  // weights with the wrong activations. At 4 bits, lane 2 holds values 8 to 11, so k = 1, i = 2
  // gives value 9. At 8 bits, h = 1, i = 3 gives value 38 in vector 2 and value 39 in vector 3.
  GroupPerm() {
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 16; ++i) idx[0][k * 16 + i] = 4 * i + k;  // nibble k of 16-bit lane i
    for (int j = 0; j < 64; ++j) idx[1][j] = j;                     // 5 bits: in order
    for (int h = 0; h < 2; ++h)
      for (int i = 0; i < 16; ++i) {
        idx[2][h * 32 + i] = 32 * h + 2 * i;           // low byte of lane i
        idx[2][h * 32 + 16 + i] = 32 * h + 2 * i + 1;  // high byte
      }
  }
};

// The tables are built on the first call and then shared. Initialisation of a function-local
// static is thread-safe in C++, so concurrent first calls need no lock.
const GroupPerm& groupPerm() {
  static const GroupPerm p;
  return p;
}

// Activations are prepared in blocks of 64, so a weight group must consist of whole blocks. This
// test has to pass before the other qx functions are used, because they do not repeat it and treat
// any width other than 4 or 5 as 8 bits.
bool qxSupportedAvx2(const QuantView& q) {
  return q.groupSize % 64 == 0 && (q.bits == 4 || q.bits == 5 || q.bits == 8);
}

// Two bytes per value plus one float step and one float sum per 64-value block. K = 128 needs 256
// + 2 * 8 = 272 bytes for one input row. The size does not depend on the bit width or groupSize.
size_t qxBytesAvx2(const QuantView& q) {
  const int64_t groups = q.K / 64;  // prepared per 64 values
  return static_cast<size_t>(q.K * 2 + groups * 8);
}

// Scratch row: int16 xq[K] (per 64-value block, permuted), float step[K/64],
// float sum[K/64].
void qxPrepareAvx2(const QuantView& q, const float* x, void* row) {
  const int64_t blocks = q.K / 64;
  int16_t* xq = static_cast<int16_t*>(row);
  // The floats start directly behind the K int16 values. K is a multiple of 64, so this offset is
  // a multiple of 128 bytes and the floats are as well aligned as the row itself. The qxGemv
  // kernels recompute these same offsets from q.K.
  float* step = reinterpret_cast<float*>(xq + q.K);
  float* sum = step + blocks;
  // The lane order depends on the weight width, so a prepared row can be used only with weights of
  // the same bits and the same K.
  const int* perm = groupPerm().idx[q.bits == 4 ? 0 : (q.bits == 5 ? 1 : 2)];
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  for (int64_t b = 0; b < blocks; ++b) {
    const float* xb = x + b * 64;
    __m256 m = _mm256_setzero_ps(), sv = _mm256_setzero_ps();
    for (int i = 0; i < 64; i += 8) {
      __m256 v = _mm256_loadu_ps(xb + i);
      m = _mm256_max_ps(m, _mm256_and_ps(v, absMask));
      sv = _mm256_add_ps(sv, v);
    }
    float mx = hmax(m);
    // The sum is taken from the original floats, not from the rounded integers, so the bias term
    // carries no quantization error from the activations.
    sum[b] = hsum(sv);
    // The block's largest magnitude maps to 32767. With mx = 2, inv is 16383.5, so x = 1 rounds to
    // 16384 and comes back as 16384 * 2 / 32767, about 1.00003. In an all-zero block both inv and
    // step become 0, which avoids the division and makes the block contribute nothing.
    float inv = mx > 0 ? 32767.0f / mx : 0.0f;
    step[b] = mx > 0 ? mx / 32767.0f : 0.0f;
    // Round to nearest even (the default rounding mode, as lrint), then
    // place each value at its lane.
    alignas(32) int32_t r[64];
    const __m256 vinv = _mm256_set1_ps(inv);
    for (int i = 0; i < 64; i += 8)
      _mm256_store_si256(reinterpret_cast<__m256i*>(r + i), _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xb + i), vinv)));
    int16_t* o = xq + b * 64;
    // r is in the original order; reading it through perm puts each value in the lane where its
    // weight will appear.
    for (int j = 0; j < 64; ++j) o[j] = static_cast<int16_t>(r[perm[j]]);
  }
}

// Exact integer dot of one 64-value group: unpacked weight codes (four
// vectors of 16 int16) against 64 int16 activations; eight int32 partial sums.
inline __m256i groupDot64(const __m256i w[4], const int16_t* x) {
  const __m256i* xv = reinterpret_cast<const __m256i*>(x);
  // madd multiplies 16 int16 pairs and adds neighbours into eight int32 lanes. Even all 64
  // products at their limit, 64 * 255 * 32767 = 534757440, fit in one int32. Since everything is
  // summed in the end, the lane order is free as long as w and x agree on it.
  __m256i d0 = _mm256_madd_epi16(w[0], _mm256_loadu_si256(xv));
  __m256i d1 = _mm256_madd_epi16(w[1], _mm256_loadu_si256(xv + 1));
  __m256i d2 = _mm256_madd_epi16(w[2], _mm256_loadu_si256(xv + 2));
  __m256i d3 = _mm256_madd_epi16(w[3], _mm256_loadu_si256(xv + 3));
  return _mm256_add_epi32(_mm256_add_epi32(d0, d1), _mm256_add_epi32(d2, d3));
}

template <int BITS>
struct UnpackI16;

// Treats the 32 bytes as sixteen 16-bit lanes of four nibbles each, so vector k receives nibble k
// of every lane and nothing has to cross a 128-bit half.
template <>
struct UnpackI16<4> {
  static constexpr int bytes = 32;
  __m256i m4 = _mm256_set1_epi16(0xF);
  inline void operator()(const uint8_t* p, __m256i v[4]) const {
    __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    v[0] = _mm256_and_si256(w, m4);
    v[1] = _mm256_and_si256(_mm256_srli_epi16(w, 4), m4);
    v[2] = _mm256_and_si256(_mm256_srli_epi16(w, 8), m4);
    // The logical shift already fills the upper bits with zeros, so this one needs no mask.
    v[3] = _mm256_srli_epi16(w, 12);
  }
};

// Splits each 16-bit lane into its low and high byte, which takes only a mask and a shift. The
// codes 0 to 255 stay non-negative as int16, which matters because madd treats its inputs as
// signed.
template <>
struct UnpackI16<8> {
  static constexpr int bytes = 64;
  __m256i m8 = _mm256_set1_epi16(0xFF);
  inline void operator()(const uint8_t* p, __m256i v[4]) const {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    v[0] = _mm256_and_si256(a, m8);
    v[1] = _mm256_srli_epi16(a, 8);
    v[2] = _mm256_and_si256(b, m8);
    v[3] = _mm256_srli_epi16(b, 8);
  }
};

template <>
struct UnpackI16<5> {
  // 16 values = 10 bytes per vector; chunk c is loaded as 16 bytes from
  // 10c (c < 3) or 24 (c = 3, so the load ends with the group) and each
  // 16-bit lane picks the two bytes holding its value, then
  // (v * 2^(8-s)) >> 8 & 31 extracts it (AVX2 has no per-lane 16-bit shift).
  static constexpr int bytes = 40;
  __m256i ctrl[4];
  __m256i mult;
  __m256i m5 = _mm256_set1_epi16(0x1F);
  UnpackI16() {
    alignas(32) int16_t mu[16];
    for (int c = 0; c < 4; ++c) {
      // Chunk 3 begins at byte 30 but is loaded from byte 24, so its indices move up by 6.
      const int adj = c == 3 ? 6 : 0;
      alignas(32) int8_t cb[32];
      // The shuffle works within each 128-bit half, and both halves hold the same 16 loaded bytes.
      // The lower half therefore picks values 0 to 7 and the upper half values 8 to 15, which
      // start 40 bits, or 5 bytes, further on.
      for (int h = 0; h < 2; ++h)
        for (int i = 0; i < 8; ++i) {
          int bit = 5 * (8 * h + i);
          int byte = bit / 8 + adj;
          cb[16 * h + 2 * i] = static_cast<int8_t>(byte);
          // Index 0x80 makes the shuffle write zero. Value 15 of chunk 3 starts at bit 75, byte 9
          // + 6 = 15, with its five bits ending inside that byte, so the missing second byte is
          // not needed.
          cb[16 * h + 2 * i + 1] = static_cast<int8_t>(byte + 1 <= 15 ? byte + 1 : 0x80);
          // The multiplier moves the value to bits 8 to 12 whatever its offset was. Value 3 starts
          // at bit 15, offset 7, so it is multiplied by 2. The factor does not depend on the
          // chunk, so every pass over c writes the same 16 entries.
          mu[8 * h + i] = static_cast<int16_t>(1 << (8 - bit % 8));
        }
      ctrl[c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(cb));
    }
    mult = _mm256_load_si256(reinterpret_cast<const __m256i*>(mu));
  }
  inline void operator()(const uint8_t* p, __m256i v[4]) const {
    static constexpr int off[4] = {0, 10, 20, 24};
    for (int c = 0; c < 4; ++c) {
      __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + off[c])));
      b = _mm256_shuffle_epi8(b, ctrl[c]);
      v[c] = _mm256_and_si256(_mm256_srli_epi16(_mm256_mullo_epi16(b, mult), 8), m5);
    }
  }
};

// Prefetch distance, in weight rows, shared by both integer kernels.
constexpr int64_t kAhead = 4;

// Handles groups of one or more 64-value blocks. Each entry of rows must point to a row filled by
// qxPrepareAvx2 for the same K and bits. The scale belongs to the weight group but the step to the
// block, so the two are combined block by block.
template <int BITS, ScaleType ST, int M>
void qxGemvT(const QuantView& q, const void* const* rows, int64_t n0, int64_t n1, float* y, int64_t ldy) {
  const UnpackI16<BITS> unpack;
  const int64_t blocks = q.K / 64;
  const int64_t blocksPerGroup = q.groupSize / 64;
  const int64_t groups = q.K / q.groupSize;
  const int16_t* xq[M];
  const float* step[M];
  const float* xs[M];
  for (int m = 0; m < M; ++m) {
    xq[m] = static_cast<const int16_t*>(rows[m]);
    step[m] = reinterpret_cast<const float*>(xq[m] + q.K);
    xs[m] = step[m] + blocks;
  }
  for (int64_t n = n0; n < n1; ++n) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(q.w + n * q.wordStride);
    const int64_t srow = n * q.scaleStride;
    __m256 acc[M];
    float bacc[M];
    for (int m = 0; m < M; ++m) {
      acc[m] = _mm256_setzero_ps();
      bacc[m] = 0.f;
    }
    {
      const size_t es = ST == ScaleType::F32 ? 4 : 2;
      // Fetches the scales and biases of the row kAhead further on, one 64-byte cache line at a
      // time. A prefetch is only a hint and does not fault, so the addresses are not checked
      // against the last row.
      const char* sp = static_cast<const char*>(q.scales) + (srow + kAhead * q.scaleStride) * es;
      const char* bp = static_cast<const char*>(q.biases) + (srow + kAhead * q.scaleStride) * es;
      for (int64_t off = 0; off < q.scaleStride * static_cast<int64_t>(es); off += 64) {
        _mm_prefetch(sp + off, _MM_HINT_T0);
        _mm_prefetch(bp + off, _MM_HINT_T0);
      }
    }
    // b counts 64-value blocks across the whole row and is not reset per group. With groupSize
    // 128, group 0 covers blocks 0 and 1, and group 1 covers blocks 2 and 3.
    for (int64_t g = 0, b = 0; g < groups; ++g) {
      const float sc = scaleAt<ST>(q.scales, srow + g);
      const float bi = scaleAt<ST>(q.biases, srow + g);
      for (int64_t e = b + blocksPerGroup; b < e; ++b) {
        __m256i w[4];
        unpack(row + b * UnpackI16<BITS>::bytes, w);
        // Stream ahead: the same block 4 rows further on (rows are adjacent).
        _mm_prefetch(reinterpret_cast<const char*>(row + b * UnpackI16<BITS>::bytes) + kAhead * q.wordStride * 4, _MM_HINT_T0);
        for (int m = 0; m < M; ++m) {
          const __m256i d = groupDot64(w, xq[m] + b * 64);
          // The integer dot counts in units of step, so a single factor sc * step converts it to a
          // float and applies the weight scale.
          acc[m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(d), _mm256_set1_ps(sc * step[m][b]), acc[m]);
          // The bias is constant over the group, so adding bias times each block's sum gives the
          // same term as bias times the group's sum, apart from rounding.
          bacc[m] += bi * xs[m][b];
        }
      }
    }
    for (int m = 0; m < M; ++m) y[m * ldy + n] = hsum(acc[m]) + bacc[m];
  }
}

// Eight scales (or biases) of a row as float32.
template <ScaleType ST>
inline __m256 loadScales8(const void* p, int64_t i) {
  // Reads eight consecutive elements from index i, so the caller must make sure that eight remain
  // in the row; scaleAt handles the rest.
  if constexpr (ST == ScaleType::F32) {
    return _mm256_loadu_ps(static_cast<const float*>(p) + i);
  } else if constexpr (ST == ScaleType::F16) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i)));
  } else {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
}

// Groups of exactly 64 (one prepared block per group): per row and per span
// of up to kSpan groups, the factors scale * step and the bias term
// sum(bias * xsum) are formed eight groups at a time, so the per-group work
// is the integer dot, one conversion and one FMA with a broadcast factor.
constexpr int64_t kSpan = 64;

// Requires groupSize == 64, so that one index b addresses the weight block, its scale and bias,
// and the step and sum of each input. Every span takes two passes: the first fills factor and adds
// up the bias terms, the second runs the integer dots with those factors.
template <int BITS, ScaleType ST, int M>
void qxGemv64T(const QuantView& q, const void* const* rows, int64_t n0, int64_t n1, float* y, int64_t ldy) {
  const UnpackI16<BITS> unpack;
  const int64_t blocks = q.K / 64;
  const int16_t* xq[M];
  const float* step[M];
  const float* xs[M];
  for (int m = 0; m < M; ++m) {
    xq[m] = static_cast<const int16_t*>(rows[m]);
    step[m] = reinterpret_cast<const float*>(xq[m] + q.K);
    xs[m] = step[m] + blocks;
  }
  // Scratch space reused by every row and span. The first pass of a span writes each entry that
  // the second pass reads, so nothing carries over.
  alignas(32) float factor[M][kSpan];
  for (int64_t n = n0; n < n1; ++n) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(q.w + n * q.wordStride);
    const int64_t srow = n * q.scaleStride;
    {
      const size_t es = ST == ScaleType::F32 ? 4 : 2;
      const char* sp = static_cast<const char*>(q.scales) + (srow + kAhead * q.scaleStride) * es;
      const char* bp = static_cast<const char*>(q.biases) + (srow + kAhead * q.scaleStride) * es;
      for (int64_t off = 0; off < q.scaleStride * static_cast<int64_t>(es); off += 64) {
        _mm_prefetch(sp + off, _MM_HINT_T0);
        _mm_prefetch(bp + off, _MM_HINT_T0);
      }
    }
    __m256 acc[M];
    __m256 bacc[M];
    float btail[M];
    for (int m = 0; m < M; ++m) {
      acc[m] = _mm256_setzero_ps();
      bacc[m] = _mm256_setzero_ps();
      btail[m] = 0.f;
    }
    // Spans bound the size of factor whatever K is. With K = 4480 there are 70 blocks: the first
    // span covers 0 to 63 in eight vector steps, the second covers 64 to 69 entirely in the scalar
    // loop.
    for (int64_t b0 = 0; b0 < blocks; b0 += kSpan) {
      const int64_t b1 = std::min(blocks, b0 + kSpan);
      int64_t b = b0;
      for (; b + 8 <= b1; b += 8) {
        const __m256 sc = loadScales8<ST>(q.scales, srow + b);
        const __m256 bi = loadScales8<ST>(q.biases, srow + b);
        for (int m = 0; m < M; ++m) {
          // The aligned store is valid because b - b0 is a multiple of 8 here and each factor[m]
          // is 256 bytes long, so every target address is a multiple of 32.
          _mm256_store_ps(factor[m] + (b - b0), _mm256_mul_ps(sc, _mm256_loadu_ps(step[m] + b)));
          bacc[m] = _mm256_fmadd_ps(bi, _mm256_loadu_ps(xs[m] + b), bacc[m]);
        }
      }
      // Finishes the groups that do not fill a vector, so no scale or bias beyond the span is
      // loaded. Their bias terms go to btail because bacc is a vector.
      for (; b < b1; ++b) {
        const float sc = scaleAt<ST>(q.scales, srow + b);
        const float bi = scaleAt<ST>(q.biases, srow + b);
        for (int m = 0; m < M; ++m) {
          factor[m][b - b0] = sc * step[m][b];
          btail[m] += bi * xs[m][b];
        }
      }
      // Starts again at b0, since the loops above have advanced b to b1.
      for (b = b0; b < b1; ++b) {
        __m256i w[4];
        unpack(row + b * UnpackI16<BITS>::bytes, w);
        _mm_prefetch(reinterpret_cast<const char*>(row + b * UnpackI16<BITS>::bytes) + kAhead * q.wordStride * 4, _MM_HINT_T0);
        for (int m = 0; m < M; ++m) {
          const __m256i d = groupDot64(w, xq[m] + b * 64);
          acc[m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(d), _mm256_broadcast_ss(&factor[m][b - b0]), acc[m]);
        }
      }
    }
    for (int m = 0; m < M; ++m) y[m * ldy + n] = hsum(acc[m]) + (hsum(bacc[m]) + btail[m]);
  }
}

// Picks the kernel by group size, then by M. The 64-value case returns from its own switch, so the
// second switch is reached only for larger groups. As in qgemvBits, M must be 1 to 4.
template <int BITS, ScaleType ST>
void qxGemvBits(const QuantView& q, const void* const* rows, int M, int64_t n0, int64_t n1, float* y, int64_t ldy) {
  if (q.groupSize == 64) {
    switch (M) {
      case 1: return qxGemv64T<BITS, ST, 1>(q, rows, n0, n1, y, ldy);
      case 2: return qxGemv64T<BITS, ST, 2>(q, rows, n0, n1, y, ldy);
      case 3: return qxGemv64T<BITS, ST, 3>(q, rows, n0, n1, y, ldy);
      default: return qxGemv64T<BITS, ST, 4>(q, rows, n0, n1, y, ldy);
    }
  }
  switch (M) {
    case 1: qxGemvT<BITS, ST, 1>(q, rows, n0, n1, y, ldy); break;
    case 2: qxGemvT<BITS, ST, 2>(q, rows, n0, n1, y, ldy); break;
    case 3: qxGemvT<BITS, ST, 3>(q, rows, n0, n1, y, ldy); break;
    default: qxGemvT<BITS, ST, 4>(q, rows, n0, n1, y, ldy); break;
  }
}

template <int BITS>
void qxGemvScale(const QuantView& q, const void* const* rows, int M, int64_t n0, int64_t n1, float* y, int64_t ldy) {
  switch (q.scaleType) {
    case ScaleType::F32: return qxGemvBits<BITS, ScaleType::F32>(q, rows, M, n0, n1, y, ldy);
    case ScaleType::F16: return qxGemvBits<BITS, ScaleType::F16>(q, rows, M, n0, n1, y, ldy);
    default: return qxGemvBits<BITS, ScaleType::BF16>(q, rows, M, n0, n1, y, ldy);
  }
}

// The default case covers 8 bits. Other widths have no reference fallback here, so the caller has
// to consult qxSupportedAvx2 first.
void qxGemvAvx2(const QuantView& q, const void* const* rows, int M, int64_t n0, int64_t n1, float* y, int64_t ldy) {
  switch (q.bits) {
    case 4: return qxGemvScale<4>(q, rows, M, n0, n1, y, ldy);
    case 5: return qxGemvScale<5>(q, rows, M, n0, n1, y, ldy);
    default: return qxGemvScale<8>(q, rows, M, n0, n1, y, ldy);
  }
}

// ---- conversions --------------------------------------------------------------

void f16ToF32Avx2(const uint16_t* s, float* d, int64_t n) {
  // Whole vectors of eight come first and single values after them: n = 19 takes two vector steps
  // and three scalar ones. The loop condition i + 8 <= n keeps loads and stores within n elements,
  // and n = 0 does nothing. The other element-wise kernels follow the same pattern.
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(d + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
  for (; i < n; ++i) d[i] = _cvtsh_ss(s[i]);
}

// Only moves bits, so the conversion is exact: each 16-bit value is zero-extended and shifted into
// the upper half of a float32, as in scaleAt.
void bf16ToF32Avx2(const uint16_t* s, float* d, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    _mm256_storeu_ps(d + i, _mm256_castsi256_ps(_mm256_slli_epi32(v, 16)));
  }
  for (; i < n; ++i) {
    uint32_t u = static_cast<uint32_t>(s[i]) << 16;
    std::memcpy(d + i, &u, 4);
  }
}

// The rounding mode is given explicitly in both loops, so a value converts the same way whether it
// falls in a vector or in the tail. Ties go to even, and magnitudes of 65520 and above become
// infinity.
void f32ToF16Avx2(const float* s, uint16_t* d, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm256_cvtps_ph(_mm256_loadu_ps(s + i), _MM_FROUND_TO_NEAREST_INT));
  for (; i < n; ++i) d[i] = _cvtss_sh(s[i], _MM_FROUND_TO_NEAREST_INT);
}

// Goes through float32, which holds every bf16 value exactly, so rounding happens only once. bf16
// has 8 significant bits and half precision 11, so rounding matters only below the half format's
// normal range; values too large for it become infinity.
void bf16ToF16Avx2(const uint16_t* s, uint16_t* d, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    __m256 f = _mm256_castsi256_ps(_mm256_slli_epi32(v, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm256_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) {
    uint32_t u = static_cast<uint32_t>(s[i]) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    d[i] = _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT);
  }
}

// ---- vector math ----------------------------------------------------------------

// exp(x) for float32: range reduction by ln 2 and a degree-6 polynomial
// (relative error ~1 ulp over the float range; underflows to 0, overflows to inf).
inline __m256 expV(__m256 x) {
  const __m256 hi = _mm256_set1_ps(88.3762626647949f), lo = _mm256_set1_ps(-103.972084045410f);
  x = _mm256_min_ps(x, hi);
  // The mask has to be taken before x is raised to lo, because afterwards these lanes look like
  // ordinary inputs. The last line uses it to force their result to 0.
  __m256 under = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  x = _mm256_max_ps(x, lo);
  const __m256 log2e = _mm256_set1_ps(1.44269504088896341f);
  // k is the nearest integer to x / ln 2, so the remainder r stays within about 0.35 of zero,
  // where the polynomial is accurate. For x = 1, k = 1 and r = 0.30685; exp(r) = 1.35914, and
  // doubling it gives 2.71828.
  __m256 k = _mm256_round_ps(_mm256_mul_ps(x, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // The two constants together make ln 2 (0.693359375 - 0.000212194 = 0.693147). Subtracting k
  // times each part in turn keeps low bits of r that a single float constant would lose.
  __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(k, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500E-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507E-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073E-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894E-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459E-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201E-1f));
  __m256 r2 = _mm256_mul_ps(r, r);
  // Forms 1 + r + r^2 * p, the last step of the polynomial, with the two largest terms added
  // exactly as they are instead of through fitted coefficients.
  p = _mm256_fmadd_ps(p, r2, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // 2^k, split in two factors so k down to -150 stays representable
  __m256i ki = _mm256_cvtps_epi32(k);
  // The arithmetic shift rounds down and k2 takes the rest, so k1 + k2 is k for odd and negative
  // values too: -5 gives -3 and -2. For k = -150 both halves are -75, with exponent field 52,
  // whereas a single factor would need the impossible field -23.
  __m256i k1 = _mm256_srai_epi32(ki, 1);
  __m256i k2 = _mm256_sub_epi32(ki, k1);
  __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k1, _mm256_set1_epi32(127)), 23));
  __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k2, _mm256_set1_epi32(127)), 23));
  // p is multiplied by the two factors one after the other. Computing s1 * s2 first would bring
  // back the out-of-range power of two that the split avoids.
  __m256 res = _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
  return _mm256_andnot_ps(under, res);
}

// erf(x) with |error| < 1.5e-7 (Abramowitz & Stegun 7.1.26 refined by a
// rational form): erf(x) = sign(x) * (1 - t * poly(t) * exp(-x^2)), t = 1/(1+p|x|).
inline __m256 erfV(__m256 x) {
  // erf is odd, so the work is done on |x| and the sign bit is put back at the end: x = -2 is
  // evaluated as 2 and then negated. The formula for t holds only for non-negative arguments.
  const __m256 signMask = _mm256_set1_ps(-0.0f);
  __m256 sign = _mm256_and_ps(x, signMask);
  __m256 a = _mm256_andnot_ps(signMask, x);
  __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), a, _mm256_set1_ps(1.0f)));
  __m256 p = _mm256_set1_ps(1.061405429f);
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
  p = _mm256_mul_ps(p, t);
  __m256 e = expV(_mm256_mul_ps(_mm256_sub_ps(_mm256_setzero_ps(), a), a));
  __m256 r = _mm256_fnmadd_ps(p, e, _mm256_set1_ps(1.0f));
  return _mm256_or_ps(r, sign);
}

// Four independent sums let the FMAs overlap instead of waiting for each other. For n = 45 there
// is one step of 32, one step of 8 added to s0, and five scalar products; n = 0 returns 0. The
// summation order differs from a plain loop, so the last bits can too.
float dotAvx2(const float* a, const float* b, int64_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  float s = hsum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Adds a * x to y in place. The vector part uses FMA, which rounds once per element.
void axpyAvx2(float a, const float* x, float* y, int64_t n) {
  __m256 av = _mm256_set1_ps(a);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * x[i];
}

float maxvalAvx2(const float* x, int64_t n) {
  // The vector path starts from a full load of eight values, so shorter inputs go to the reference
  // kernel, which also decides the result for n = 0.
  if (n < 8) return reference().maxval(x, n);
  __m256 m = _mm256_loadu_ps(x);
  int64_t i = 8;
  for (; i + 8 <= n; i += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(x + i));
  float r = hmax(m);
  for (; i < n; ++i) r = x[i] > r ? x[i] : r;
  return r;
}

// Replaces x by exp(x - mx) and returns the sum of the new values. With mx as the maximum of x, no
// exponent is above 0, so no term exceeds 1. For {1, 3} and mx = 3 it stores about {0.135, 1} and
// returns 1.135; scaling by the reciprocal of that sum completes a softmax.
float expShiftSumAvx2(float* x, int64_t n, float mx) {
  __m256 m = _mm256_set1_ps(mx), s = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 e = expV(_mm256_sub_ps(_mm256_loadu_ps(x + i), m));
    _mm256_storeu_ps(x + i, e);
    s = _mm256_add_ps(s, e);
  }
  float r = hsum(s);
  for (; i < n; ++i) {
    x[i] = std::exp(x[i] - mx);
    r += x[i];
  }
  return r;
}

void scaleAvx2(float* x, int64_t n, float a) {
  __m256 av = _mm256_set1_ps(a);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), av));
  for (; i < n; ++i) x[i] *= a;
}

// Divides x by its root mean square and multiplies by w. For {3, 4} with eps = 0 the mean square
// is 12.5 and r is about 0.283. A positive eps, added inside the root, keeps r finite for an
// all-zero row. r is complete before the first write, so y may be the same array as x.
void rmsNormRowAvx2(const float* x, const float* w, float eps, float* y, int64_t n) {
  float ss = dotAvx2(x, x, n);
  float r = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
  __m256 rv = _mm256_set1_ps(r);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), rv), _mm256_loadu_ps(w + i)));
  for (; i < n; ++i) y[i] = x[i] * r * w[i];
}

// Three passes: mean, variance around that mean, then output. The variance divides by n, not n -
// 1: {1, 3} has mean 2 and variance 1, so with eps = 0 it normalises to {-1, 1} before w and b are
// applied. Nothing is written until the last pass, so y may be the same array as x.
void layerNormRowAvx2(const float* x, const float* w, const float* b, float eps, float* y, int64_t n) {
  __m256 s = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) s = _mm256_add_ps(s, _mm256_loadu_ps(x + i));
  float sum = hsum(s);
  for (; i < n; ++i) sum += x[i];
  float mean = sum / static_cast<float>(n);
  __m256 mv = _mm256_set1_ps(mean);
  __m256 v = _mm256_setzero_ps();
  i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), mv);
    v = _mm256_fmadd_ps(d, d, v);
  }
  float var = hsum(v);
  for (; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
  float r = 1.0f / std::sqrt(var / static_cast<float>(n) + eps);
  __m256 rv = _mm256_set1_ps(r);
  i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 d = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv), rv);
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(d, _mm256_loadu_ps(w + i), _mm256_loadu_ps(b + i)));
  }
  for (; i < n; ++i) y[i] = (x[i] - mean) * r * w[i] + b[i];
}

// Computes 0.5 * x * (1 + erf(x / sqrt(2))), the erf form rather than the tanh approximation.
// Vector lanes use erfV and the tail uses std::erf, so equal inputs can differ slightly with their
// position.
void geluAvx2(const float* x, float* y, int64_t n) {
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), rs2 = _mm256_set1_ps(0.70710678118654752f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    __m256 e = erfV(_mm256_mul_ps(v, rs2));
    _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, e)));
  }
  for (; i < n; ++i) y[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

// x times the logistic function, written as v / (1 + exp(-v)). For very negative v, expV caps its
// argument near 88.4, so the denominator stays finite and the result is a tiny negative number.
inline __m256 siluV(__m256 v) {
  __m256 e = expV(_mm256_sub_ps(_mm256_setzero_ps(), v));
  return _mm256_div_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

void siluAvx2(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, siluV(_mm256_loadu_ps(x + i)));
  for (; i < n; ++i) y[i] = x[i] / (1.0f + std::exp(-x[i]));
}

// Gates b with silu(a), element by element. The vector part shares siluV with siluAvx2, and the
// tail repeats the same formula with std::exp.
void swigluAvx2(const float* a, const float* b, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(siluV(_mm256_loadu_ps(a + i)), _mm256_loadu_ps(b + i)));
  for (; i < n; ++i) y[i] = a[i] / (1.0f + std::exp(-a[i])) * b[i];
}

void addAvx2(const float* a, const float* b, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  for (; i < n; ++i) y[i] = a[i] + b[i];
}

void mulAvx2(const float* a, const float* b, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  for (; i < n; ++i) y[i] = a[i] * b[i];
}

// Replaces each p by log10(max(p, 1e-10)) and returns the largest result. Each value is split into
// m * 2^e, which gives log10 = e * log10(2) + ln(m) * log10(e). For 100, m = 1.5625 and e = 6
// become 0.78125 and 7, and 7 * 0.30103 - 0.10721 = 2.
float clipLog10MaxAvx2(float* p, int64_t n) {
  const __m256 floorV = _mm256_set1_ps(1e-10f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 sqrt2 = _mm256_set1_ps(1.41421356f);
  const __m256i mantMask = _mm256_set1_epi32(0x007FFFFF);
  const __m256i oneBits = _mm256_set1_epi32(0x3F800000);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 c9 = _mm256_set1_ps(1.0f / 9.0f);
  const __m256 c7 = _mm256_set1_ps(1.0f / 7.0f);
  const __m256 c5 = _mm256_set1_ps(1.0f / 5.0f);
  const __m256 c3 = _mm256_set1_ps(1.0f / 3.0f);
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 log10of2 = _mm256_set1_ps(0.30102999566f);
  const __m256 log10ofE = _mm256_set1_ps(0.43429448190f);
  // Starting from minus infinity means unused lanes never win when n < 8, and that n = 0 returns
  // minus infinity.
  __m256 best = _mm256_set1_ps(-INFINITY);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // The floor also makes every lane a positive normal number. The exponent extraction below
    // relies on that, since it takes the sign bit to be 0 and the leading mantissa bit to be 1.
    const __m256 x = _mm256_max_ps(_mm256_loadu_ps(p + i), floorV);
    const __m256i bits = _mm256_castps_si256(x);
    __m256i e = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), bias);
    // Replacing the exponent field with that of 1.0 leaves the mantissa as a number in [1, 2).
    __m256 m = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, mantMask), oneBits));
    // Mantissas above sqrt(2) are halved and their exponent raised by one, which centres m around
    // 1, between about 0.707 and 1.414. That keeps |s| below about 0.172, so the short series is
    // enough.
    const __m256 high = _mm256_cmp_ps(m, sqrt2, _CMP_GT_OQ);
    m = _mm256_blendv_ps(m, _mm256_mul_ps(m, half), high);
    // high lanes are all ones (-1 as integers): e - (-1) = e + 1.
    e = _mm256_sub_epi32(e, _mm256_castps_si256(high));
    // Uses ln(m) = 2 * (s + s^3/3 + s^5/5 + s^7/7 + s^9/9 + ...) with s = (m - 1) / (m + 1). The
    // constants c3 to c9 are these fractions, evaluated from the highest power down.
    const __m256 s = _mm256_div_ps(_mm256_sub_ps(m, one), _mm256_add_ps(m, one));
    const __m256 s2 = _mm256_mul_ps(s, s);
    __m256 poly = _mm256_fmadd_ps(s2, c9, c7);
    poly = _mm256_fmadd_ps(s2, poly, c5);
    poly = _mm256_fmadd_ps(s2, poly, c3);
    poly = _mm256_fmadd_ps(s2, poly, one);
    const __m256 lnm = _mm256_mul_ps(_mm256_mul_ps(two, s), poly);
    const __m256 v = _mm256_fmadd_ps(_mm256_cvtepi32_ps(e), log10of2, _mm256_mul_ps(lnm, log10ofE));
    _mm256_storeu_ps(p + i, v);
    best = _mm256_max_ps(best, v);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, best);
  float m = *std::max_element(lanes, lanes + 8);
  for (; i < n; ++i) {
    const float v = log10Positive(std::max(p[i], 1e-10f));
    p[i] = v;
    m = std::max(m, v);
  }
  return m;
}

// Quantizes 64 floats to signed integers so that the largest magnitude maps to levels, and reports
// that magnitude and the plain sum. bytes == 2 writes 64 int16 values to q; any other value writes
// 64 int8.
void roundGroup64Avx2(const float* x, float levels, int bytes, void* q, float* amax, float* sum) {
  const __m256 sign = _mm256_set1_ps(-0.f), half = _mm256_set1_ps(0.5f);
  __m256 v[8];
  __m256 m = _mm256_setzero_ps();
  for (int i = 0; i < 8; ++i) {
    v[i] = _mm256_loadu_ps(x + 8 * i);
    m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v[i]));
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(v[0], v[1]), _mm256_add_ps(v[2], v[3])),
                                 _mm256_add_ps(_mm256_add_ps(v[4], v[5]), _mm256_add_ps(v[6], v[7])));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m);
  float mx = 0.f;
  for (float l : lanes) mx = std::max(mx, l);
  _mm256_store_ps(lanes, s);
  *sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  *amax = mx;
  // An all-zero group gets inv = 0, which avoids the division and makes every code 0.
  const __m256 inv = _mm256_set1_ps(mx > 0.f ? levels / mx : 0.f);
  __m256i r[8];
  for (int i = 0; i < 8; ++i) {
    // v + 0.5 with v's sign, truncated: half away from zero (-0 gives 0 as
    // in the portable loop).
    const __m256 t = _mm256_mul_ps(v[i], inv);
    // Gives 2.4 -> 2.9 -> 2 and -2.5 -> -3.0 -> -3. This differs from qxPrepareAvx2, which rounds
    // ties to even, so the two cannot be exchanged without changing results.
    r[i] = _mm256_cvttps_epi32(_mm256_add_ps(t, _mm256_or_ps(_mm256_and_ps(t, sign), half)));
  }
  // packs works within 128-bit lanes; the permutes restore the order.
  if (bytes == 2) {
    // Packing a and b yields a0-3, b0-3, a4-7, b4-7 in 64-bit pieces; 0xD8 selects pieces 0, 2, 1,
    // 3 and so puts all of a before b.
    for (int i = 0; i < 4; ++i)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(static_cast<int16_t*>(q) + 16 * i),
                          _mm256_permute4x64_epi64(_mm256_packs_epi32(r[2 * i], r[2 * i + 1]), 0xD8));
  } else {
    // After two packing steps the lower half holds the first four values of each of the four
    // inputs and the upper half their last four. Taking 32-bit pieces 0, 4, 1, 5, ... joins the
    // two parts of each input again. Both packs saturate, so a code above 127 would be stored as
    // 127.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int i = 0; i < 2; ++i) {
      const __m256i w0 = _mm256_packs_epi32(r[4 * i], r[4 * i + 1]), w1 = _mm256_packs_epi32(r[4 * i + 2], r[4 * i + 3]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(static_cast<int8_t*>(q) + 32 * i),
                          _mm256_permutevar8x32_epi32(_mm256_packs_epi16(w0, w1), order));
    }
  }
}

// Filled by position, so the order must follow the member order of Kernels. Several entries share
// a signature, such as gelu and silu, or swiglu, add and mul; swapping those would still compile
// and silently call the wrong kernel.
const Kernels kAvx2{
    "avx2",         qgemvAvx2,      qdequantAvx2, f16ToF32Avx2,     bf16ToF32Avx2,
    f32ToF16Avx2,   bf16ToF16Avx2,  dotAvx2,      axpyAvx2,         maxvalAvx2,
    expShiftSumAvx2, scaleAvx2,     rmsNormRowAvx2, layerNormRowAvx2, geluAvx2,
    siluAvx2,       swigluAvx2,     addAvx2,      mulAvx2,          clipLog10MaxAvx2,
    roundGroup64Avx2, qxSupportedAvx2, qxBytesAvx2,   qxPrepareAvx2, qxGemvAvx2,
};

}  // namespace

// The only function here with external linkage; everything else is reached through the table. The
// table is static and stays owned by this code. No CPU check is made here, so the caller must have
// confirmed AVX2, FMA and F16C before calling through it.
const Kernels* avx2Table() { return &kAvx2; }

}  // namespace brintle::compute::kernels
