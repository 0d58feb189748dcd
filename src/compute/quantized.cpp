// Affine-quantized matrices: product, gather, dequantize, quantize.
//
// Few rows (token generation): the packed weights are streamed once and every
// value is unpacked straight into the dot products (qgemv kernel), split over
// output rows across the pool. Many rows (prefill): the packed GEMM
// (packed_gemm.h) dequantizes each panel of weight rows once into its packed
// layout, so the float copy of the matrix never exists as a whole.
#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <cstring>

#include "compute/gemm.h"
#include "compute/internal.h"
#include "compute/kernels/dispatch.h"
#include "compute/ops.h"
#include "compute/packed_gemm.h"

namespace brintle::compute {
namespace {

using kernels::QuantView;
using kernels::ScaleType;

// The view holds raw pointers into the storage of the three tensors beside it, so a PreparedQuant
// must stay alive for as long as its view is in use, including across a parallel loop.
struct PreparedQuant {
  QuantView view;
  Tensor keepWeight, keepScales, keepBiases;  // hold copies made on the way
  int64_t N = 0;
};

// Checks the matrix once, so that the kernels can work on bare pointers, and throws through fail
// before any product starts. Weights or scales are copied only when their layout or type doesn't
// fit what a view can describe.
PreparedQuant prepare(const QuantizedMatrix& q, const char* what) {
  if (q.bits != 2 && q.bits != 3 && q.bits != 4 && q.bits != 5 && q.bits != 6 && q.bits != 8)
    fail(std::string(what) + ": unsupported bit width " + std::to_string(q.bits));
  // 32 values of b bits fill exactly b words, so with a multiple of 32 every group starts on a
  // word boundary.
  if (q.groupSize <= 0 || q.groupSize % 32 != 0)
    fail(std::string(what) + ": group size " + std::to_string(q.groupSize) + " is not a multiple of 32");
  if (q.weight.dtype() != DType::UInt32 || q.weight.ndim() != 2)
    fail(std::string(what) + ": packed weight must be uint32 [N, words], got " + dtypeName(q.weight.dtype()) + " " + shapeString(q.weight.shape()));
  if (q.scales.ndim() != 2 || q.biases.shape() != q.scales.shape())
    fail(std::string(what) + ": scales " + shapeString(q.scales.shape()) + " / biases " + shapeString(q.biases.shape()) + " malformed");
  const int64_t N = q.weight.dim(0);
  // K isn't stored in the packed weight, so it is derived from the scales: 2 groups of 64 give K =
  // 128. At 4 bits a row then needs 128 * 4 / 32 = 16 words, which the next check compares with
  // the weight's second dimension.
  const int64_t K = q.scales.dim(1) * q.groupSize;
  if (q.scales.dim(0) != N || q.weight.dim(1) * 32 != K * q.bits)
    fail(std::string(what) + ": weight " + shapeString(q.weight.shape()) + " does not match scales " + shapeString(q.scales.shape()) +
         " at " + std::to_string(q.bits) + " bits, group " + std::to_string(q.groupSize));
  PreparedQuant p;
  p.N = N;
  Tensor w = q.weight;
  // Only the words within a row must be adjacent. The distance between rows goes into wordStride,
  // so a matrix with spaced rows is used without a copy, and a one-word row has no column stride
  // to care about.
  if (w.strides()[1] != 1 && w.dim(1) > 1) w = w.contiguous();
  p.keepScales = q.scales;
  p.keepBiases = q.biases;
  ScaleType st;
  auto scaleTypeOf = [](DType d, bool& ok) {
    ok = true;
    switch (d) {
      case DType::Float32: return ScaleType::F32;
      case DType::Float16: return ScaleType::F16;
      case DType::BFloat16: return ScaleType::BF16;
      default: ok = false; return ScaleType::F32;
    }
  };
  bool ok1, ok2;
  st = scaleTypeOf(q.scales.dtype(), ok1);
  ScaleType bt = scaleTypeOf(q.biases.dtype(), ok2);
  // The view has a single scaleStride and a single scaleType for scales and biases together. Both
  // tensors must therefore agree in row stride and type; if they don't, both are converted to
  // Float32, even when only one is the odd one out.
  bool rowsOk = (p.keepScales.strides()[1] == 1 || p.keepScales.dim(1) == 1) &&
                (p.keepBiases.strides()[1] == 1 || p.keepBiases.dim(1) == 1) &&
                p.keepScales.strides()[0] == p.keepBiases.strides()[0];
  if (!ok1 || !ok2 || st != bt || !rowsOk) {
    p.keepScales = q.scales.astype(DType::Float32);
    p.keepBiases = q.biases.astype(DType::Float32);
    st = ScaleType::F32;
  }
  p.keepWeight = w;
  p.view.w = w.data<uint32_t>();
  p.view.scales = p.keepScales.raw();
  p.view.biases = p.keepBiases.raw();
  p.view.scaleType = st;
  p.view.bits = q.bits;
  p.view.groupSize = q.groupSize;
  p.view.K = K;
  p.view.wordStride = w.strides()[0];
  p.view.scaleStride = p.keepScales.strides()[0];
  return p;
}

// Below this many rows the packed-weight kernel beats dequantize + sgemm.
constexpr int64_t kGemvMaxRows = 12;

// y [M, sum N_i] = x [M, K] times the parts stacked by rows (transposed).
// Parts share bits, group size and K (checked by the callers).
void qmatmulRows(const std::vector<PreparedQuant>& parts, const float* x, int64_t M, float* y) {
  const auto& k = kernels::active();
  const QuantView& v = parts.front().view;
  const int64_t Kd = v.K;
  const int64_t groups = Kd / v.groupSize;
  // Prefix sums of the parts' row counts: parts of 100, 50 and 30 rows give {0, 100, 150, 180}.
  // starts[i] is also the output column where part i begins.
  std::vector<int64_t> starts{0};
  for (const auto& p : parts) starts.push_back(starts.back() + p.N);
  const int64_t N = starts.back();
  // Calls fn(part, local n0, local n1, column offset) for the parts' pieces of [n0, n1).
  auto forParts = [&](int64_t n0, int64_t n1, auto&& fn) {
    // With those starts, the range [90, 160) is cut into part 0 rows 90..100 at column 0, part 1
    // rows 0..50 at column 100, and part 2 rows 0..10 at column 150. A part without rows is
    // skipped by the first test.
    for (size_t i = 0; i < parts.size() && n0 < n1; ++i) {
      if (starts[i + 1] <= n0) continue;
      const int64_t e = std::min(n1, starts[i + 1]);
      fn(parts[i].view, n0 - starts[i], e - starts[i], starts[i]);
      n0 = e;
    }
  };
  if (M <= kGemvMaxRows) {
    // ~32 KiB of packed weights per chunk at least.
    int64_t rowBytes = Kd * v.bits / 8;
    // K = 2048 at 4 bits is 1024 bytes a row, so the grain is 32 rows; K = 8192 at 8 bits would
    // give 4 and is raised to 8.
    int64_t grain = std::max<int64_t>(8, (int64_t{1} << 15) / std::max<int64_t>(1, rowBytes));
    bool qx = k.qxSupported != nullptr;
    // One part the qx kernel can't take sends the whole call down the float path, because the
    // prepared input rows are shared by all parts.
    for (const auto& p : parts) qx = qx && k.qxSupported(p.view);
    if (qx) {
      // The prepared rows depend on bits, group size and K only: shared by all parts.
      const size_t rowScratch = (k.qxBytes(v) + 63) / 64 * 64;
      // Each input row's slot is rounded up to 64 bytes (100 becomes 128), so rows stay aligned
      // once the first one is. The 64 spare bytes leave room to move the base up to an aligned
      // address.
      std::vector<uint8_t> scratch(rowScratch * static_cast<size_t>(M) + 64);
      uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(scratch.data()) + 63) / 64 * 64);
      std::vector<const void*> rows(static_cast<size_t>(M));
      for (int64_t m = 0; m < M; ++m) {
        // Preparation is finished on the calling thread before the loop starts; the pool threads
        // then share these buffers.
        k.qxPrepare(v, x + m * Kd, base + m * rowScratch);
        rows[m] = base + m * rowScratch;
      }
      parallelFor(N, grain, [&](int64_t n0, int64_t n1) {
        forParts(n0, n1, [&](const QuantView& pv, int64_t a, int64_t b, int64_t col) {
          // Input rows go to the kernel at most four at a time: M = 10 runs as 4, 4 and 2. Chunks
          // split the output columns, not the input rows, so each chunk goes through all M rows
          // for its own columns.
          for (int64_t m = 0; m < M; m += 4) {
            int mt = static_cast<int>(std::min<int64_t>(4, M - m));
            k.qxGemv(pv, rows.data() + m, mt, a, b, y + m * N + col, N);
          }
        });
      });
      return;
    }
    // A weight is scale * q + bias, so a group adds scale * sum(q * x) + bias * sum(x) to a dot
    // product. The second sum doesn't depend on the weight row, so it is computed once per input
    // row and group and reused for every output and part.
    std::vector<float> xsums(static_cast<size_t>(M * groups));
    for (int64_t m = 0; m < M; ++m)
      for (int64_t g = 0; g < groups; ++g) {
        const float* xs = x + m * Kd + g * v.groupSize;
        float s = 0;
        for (int i = 0; i < v.groupSize; ++i) s += xs[i];
        xsums[m * groups + g] = s;
      }
    parallelFor(N, grain, [&](int64_t n0, int64_t n1) {
      forParts(n0, n1, [&](const QuantView& pv, int64_t a, int64_t b, int64_t col) {
        for (int64_t m = 0; m < M; m += 4) {
          int mt = static_cast<int>(std::min<int64_t>(4, M - m));
          k.qgemv(pv, x + m * Kd, Kd, mt, xsums.data() + m * groups, a, b, y + m * N + col, N);
        }
      });
    });
    return;
  }
  // Many rows: weight rows are dequantized straight into packed GEMM panels,
  // each once per call.
  std::vector<QuantView> views;
  // Copying the views copies only pointers; the tensors behind them stay owned by parts, which
  // outlives this call.
  for (const auto& p : parts) views.push_back(p.view);
  packedGemm(M, N, Kd, x, Kd, QuantPanels(std::move(views), starts), y, N, 0.f);
}

// x (any leading shape, last dimension K) times the parts stacked along the
// output dimension: [..., N] with N the parts' rows together.
Tensor productOfParts(const Tensor& x0, const std::vector<PreparedQuant>& parts, int64_t N, const char* name) {
  const int64_t Kd = parts.front().view.K;
  if (x0.ndim() < 1 || x0.dim(-1) != Kd)
    fail(std::string(name) + ": input " + shapeString(x0.shape()) + " does not match " + std::to_string(Kd) +
         " inputs");
  Tensor x = asF32(x0);
  Shape outShape = x.shape();
  outShape.back() = N;
  Tensor y = Tensor::empty(DType::Float32, outShape);
  // All leading dimensions are flattened into M rows: an input of [2, 5, K] is multiplied as 10
  // rows, while the result keeps the shape [2, 5, N].
  const int64_t M = Kd ? x.numel() / Kd : 0;
  if (M == 0 || N == 0) return y;
  qmatmulRows(parts, x.data<float>(), M, y.data<float>());
  return y;
}

}  // namespace

// The bias is optional and is added after the product, one output row at a time. Its element count
// is checked only when there are output rows to add it to.
Tensor quantizedLinear(const Tensor& x0, const QuantizedMatrix& q, const Tensor* bias) {
  std::vector<PreparedQuant> parts;
  parts.push_back(prepare(q, "quantizedLinear"));
  const int64_t N = parts.front().N;
  Tensor y = productOfParts(x0, parts, N, "quantizedLinear");
  const int64_t M = N ? y.numel() / N : 0;
  if (bias && M > 0) {
    Tensor b = asF32(*bias);
    if (b.numel() != N) fail("quantizedLinear: bias does not match " + std::to_string(N) + " outputs");
    const float* pb = b.data<float>();
    float* py = y.data<float>();
    const auto& k = kernels::active();
    // The output row is both operand and destination, so the sum needs no second buffer.
    for (int64_t r = 0; r < M; ++r) k.add(py + r * N, pb, py + r * N, N);
  }
  return y;
}

// The first matrix is also compared with itself, which puts it through the same checks as the
// others. The order of the tests matters: cols() is reached only after both scales are known to be
// defined and two-dimensional. An empty list is refused because the product reads its common K
// from the first part.
bool quantizedStackable(std::span<const QuantizedMatrix* const> parts) {
  if (parts.empty()) return false;
  const QuantizedMatrix& f = *parts.front();
  for (const QuantizedMatrix* p : parts) {
    if (!p->weight.defined() || !p->scales.defined() || p->bits != f.bits || p->groupSize != f.groupSize ||
        p->scales.ndim() != 2 || !f.scales.defined() || f.scales.ndim() != 2 || p->cols() != f.cols())
      return false;
  }
  return true;
}

// Computes the outputs of several matrices for one input in a single pass over the pool. Results
// lie side by side in argument order: matrices with 100 and 50 outputs give [..., 150], the second
// starting at column 100.
Tensor quantizedLinearStacked(const Tensor& x0, std::span<const QuantizedMatrix* const> matrices) {
  if (!quantizedStackable(matrices))
    fail("quantizedLinearStacked: matrices differ in bits, group size or inputs");
  std::vector<PreparedQuant> parts;
  int64_t N = 0;
  for (const QuantizedMatrix* q : matrices) {
    parts.push_back(prepare(*q, "quantizedLinearStacked"));
    N += parts.back().N;
  }
  return productOfParts(x0, parts, N, "quantizedLinearStacked");
}

// Ids of shape [2, 3] give a result of [2, 3, K]. A repeated id is unpacked again for each place
// it occurs, so every place has its own output row and the loop needs no locking.
Tensor quantizedGather(const QuantizedMatrix& q, const Tensor& ids0) {
  PreparedQuant p = prepare(q, "quantizedGather");
  Tensor ids = ids0.dtype() == DType::Int32 || ids0.dtype() == DType::UInt32 ? ids0.contiguous() : ids0.astype(DType::Int32);
  Shape out = ids.shape();
  const int64_t Kd = p.view.K;
  out.push_back(Kd);
  Tensor y = Tensor::empty(DType::Float32, out);
  const int64_t n = ids.numel();
  const int32_t* pid = static_cast<const int32_t*>(ids.raw());
  // All ids are checked on the calling thread before the parallel loop, since the pool has no way
  // to hand an exception from a worker back to the caller.
  for (int64_t i = 0; i < n; ++i) {
    // Int32 and UInt32 ids share one pointer type, so unsigned ones are reinterpreted here: the
    // bits of -1 are read as 4294967295 and reported as that number.
    int64_t r = ids.dtype() == DType::UInt32 ? static_cast<int64_t>(static_cast<uint32_t>(pid[i])) : pid[i];
    if (r < 0 || r >= p.N) fail("quantizedGather: id " + std::to_string(r) + " outside 0.." + std::to_string(p.N - 1));
  }
  float* py = y.data<float>();
  const auto& k = kernels::active();
  parallelFor(n, 4, [&](int64_t s, int64_t e) {
    for (int64_t i = s; i < e; ++i) {
      int64_t r = ids.dtype() == DType::UInt32 ? static_cast<int64_t>(static_cast<uint32_t>(pid[i])) : pid[i];
      k.qdequant(p.view, r, r + 1, py + i * Kd, Kd);
    }
  });
  return y;
}

Tensor dequantize(const QuantizedMatrix& q) {
  PreparedQuant p = prepare(q, "dequantize");
  const int64_t Kd = p.view.K;
  Tensor y = Tensor::empty(DType::Float32, {p.N, Kd});
  float* py = y.data<float>();
  const auto& k = kernels::active();
  // The destination is moved to row s because each chunk fills only its own rows of y.
  parallelFor(p.N, 16, [&](int64_t s, int64_t e) { k.qdequant(p.view, s, e, py + s * Kd, Kd); });
  return y;
}

// Each group gets its minimum as bias and its range divided by the highest code as scale. At 2
// bits a group spanning -1 to 2 has scale 1 and bias -1; the value 0.4 becomes code 1, which
// decodes to 0.
QuantizedMatrix quantize(const Tensor& w0, int bits, int groupSize) {
  if (w0.ndim() != 2) fail("quantize: expected [N, K], got " + shapeString(w0.shape()));
  if (bits < 2 || bits > 8) fail("quantize: unsupported bit width " + std::to_string(bits));
  const int64_t N = w0.dim(0), Kd = w0.dim(1);
  if (groupSize <= 0 || Kd % groupSize != 0)
    fail("quantize: K = " + std::to_string(Kd) + " is not a multiple of the group size " + std::to_string(groupSize));
  // Whole words per row mean that two rows never share a word, so threads can pack different rows
  // without atomics.
  if ((Kd * bits) % 32 != 0) fail("quantize: K * bits is not a whole number of 32-bit words");
  Tensor w = asF32(w0);
  const int64_t groups = Kd / groupSize, words = Kd * bits / 32;
  QuantizedMatrix q;
  q.bits = bits;
  q.groupSize = groupSize;
  // The words must start at zero because codes are ORed into them; scales and biases are written
  // in full and need no clearing.
  q.weight = Tensor::zeros(DType::UInt32, {N, words});
  q.scales = Tensor::empty(DType::Float32, {N, groups});
  q.biases = Tensor::empty(DType::Float32, {N, groups});
  const float* pw = w.data<float>();
  uint32_t* pq = q.weight.data<uint32_t>();
  float* ps = q.scales.data<float>();
  float* pb = q.biases.data<float>();
  const float levels = static_cast<float>((1 << bits) - 1);
  parallelFor(N, 4, [&](int64_t r0, int64_t r1) {
    for (int64_t n = r0; n < r1; ++n) {
      uint32_t* row = pq + n * words;
      for (int64_t g = 0; g < groups; ++g) {
        const float* src = pw + n * Kd + g * groupSize;
        float lo = src[0], hi = src[0];
        for (int i = 1; i < groupSize; ++i) {
          lo = std::min(lo, src[i]);
          hi = std::max(hi, src[i]);
        }
        float s = (hi - lo) / levels;
        if (!(s > 0)) s = 1.0f;  // constant group: every q is 0, value = bias
        ps[n * groups + g] = s;
        pb[n * groups + g] = lo;
        for (int i = 0; i < groupSize; ++i) {
          float qf = std::nearbyint((src[i] - lo) / s);
          // Rounding in the division can put the quotient slightly outside the code range, and a
          // code too wide would overwrite its neighbour's bits.
          uint32_t qv = static_cast<uint32_t>(std::clamp(qf, 0.0f, levels));
          int64_t bit = (g * groupSize + i) * bits;
          int64_t word = bit >> 5;
          int off = static_cast<int>(bit & 31);
          row[word] |= qv << off;
          // A code may straddle two words. At 6 bits, value 5 starts at bit 30: its low 2 bits go
          // into word 0 and the other 4, qv >> 2, into word 1. The row's last code ends on a word
          // boundary at the latest, so this never reaches past the row.
          if (off + bits > 32) row[word + 1] |= qv >> (32 - off);
        }
      }
    }
  });
  return q;
}

}  // namespace brintle::compute
