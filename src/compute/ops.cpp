// The network's operations over float32 tensors: element-wise with
// broadcasting, norms, activations, RoPE, products, convolution, shape ops.
#include "compute/ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "compute/gemm.h"
#include "compute/internal.h"
#include "compute/packed_gemm.h"
#include "compute/kernels/dispatch.h"

namespace brintle::compute {
namespace {

// Fetches the active kernel table at each use, so the operations below stay independent of the
// CPU.
const kernels::Kernels& K() { return kernels::active(); }

// Smallest number of elements worth giving to one task in flat element-wise loops.
constexpr int64_t kElemGrain = 1 << 14;

// Turns the same 16384-element target into a number of rows: length 100 gives 163 rows per task,
// length 20000 gives 1. Both clamps matter, since a zero length would divide by zero and a zero
// grain is no usable task size.
int64_t rowGrain(int64_t rowLen) { return std::max<int64_t>(1, (int64_t{1} << 14) / std::max<int64_t>(1, rowLen)); }

// Aligns the shapes at their last axis and treats missing leading axes as 1. For example [4, 1, 3]
// with [2, 3] gives [4, 2, 3].
Shape broadcastShape(const Shape& a, const Shape& b, const char* what) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      fail(std::string(what) + ": shapes " + shapeString(a) + " and " + shapeString(b) + " do not broadcast");
    // Taking the other side when da is 1 also makes an axis of 1 against 0 come out as 0, so empty
    // tensors broadcast to empty results.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// Strides of `t` viewed with shape `out` (0 on broadcast axes).
std::vector<int64_t> broadcastStrides(const Tensor& t, const Shape& out) {
  // Starts at 0 so that leading axes the tensor lacks are repeated, just like its axes of length
  // 1.
  std::vector<int64_t> st(out.size(), 0);
  size_t off = out.size() - t.shape().size();
  for (size_t i = 0; i < t.shape().size(); ++i) st[i + off] = t.shape()[i] == 1 ? 0 : t.strides()[i];
  return st;
}

using BinKernel = void (*)(const float*, const float*, float*, int64_t);

// Tries three routes from fastest to slowest: equal shapes, b repeated over a's leading axes, then
// general strides. The first two use kern and the last uses op, so both must compute the same
// function or results would depend on the shapes.
Tensor binary(const Tensor& a0, const Tensor& b0, BinKernel kern, float (*op)(float, float), const char* what) {
  Tensor a = asF32(a0), b = asF32(b0);
  Shape out = broadcastShape(a.shape(), b.shape(), what);
  Tensor y = Tensor::empty(DType::Float32, out);
  int64_t n = y.numel();
  if (n == 0) return y;
  const float* pa = a.data<float>();
  const float* pb = b.data<float>();
  float* py = y.data<float>();
  // With both shapes equal to the output, the data is treated as flat arrays and may be cut at any
  // element.
  if (a.shape() == out && b.shape() == out) {
    parallelFor(n, kElemGrain, [&](int64_t s, int64_t e) { kern(pa + s, pb + s, py + s, e - s); });
    return y;
  }
  // b repeats over leading axes of a (the common bias / residual case).
  int64_t nb = b.numel();
  // Covers b as the repeated operand but not a; a smaller a goes to the general route even when
  // the operation is commutative.
  if (a.shape() == out && nb > 0 && n % nb == 0) {
    bool suffix = true;
    const Shape& bs = b.shape();
    // Leading ones in b do not affect the layout. For b [1, 3] against [4, 2, 3], skip is 1, tail
    // is 1, and the kernel runs on 8 rows of 3.
    size_t skip = 0;
    while (skip < bs.size() && bs[skip] == 1) ++skip;
    size_t tail = bs.size() - skip;
    if (tail > out.size()) suffix = false;
    // Divisibility alone is not enough: b [2, 1] against [2, 3] has 6 % 2 == 0 but must repeat
    // along the last axis. Comparing the trailing axes sends it to the general route.
    for (size_t i = 0; suffix && i < tail; ++i)
      if (bs[skip + i] != out[out.size() - tail + i]) suffix = false;
    if (suffix) {
      int64_t rows = n / nb;
      parallelFor(rows, rowGrain(nb), [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) kern(pa + r * nb, pb, py + r * nb, nb);
      });
      return y;
    }
  }
  // General broadcasting.
  auto sa = broadcastStrides(a, out), sb = broadcastStrides(b, out);
  int nd = static_cast<int>(out.size());
  // A rank-0 output cannot reach this point, since both operands would then have matched the
  // output shape above; out[nd - 1] is therefore valid.
  int64_t inner = out[nd - 1];
  int64_t ia = sa[nd - 1], ib = sb[nd - 1];
  int64_t rows = n / inner;
  parallelFor(rows, rowGrain(inner), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      // Each task decodes its row number into coordinates, last leading axis first, so rows can
      // start anywhere. For out [4, 2, 3], row 5 gives index 1 on axis 1 and index 2 on axis 0.
      int64_t rem = r, oa = 0, ob = 0;
      for (int d = nd - 2; d >= 0; --d) {
        int64_t i = rem % out[d];
        rem /= out[d];
        oa += i * sa[d];
        ob += i * sb[d];
      }
      float* yr = py + r * inner;
      // ia or ib is 0 when that operand has a last axis of 1, which rereads the same element along
      // the row.
      for (int64_t j = 0; j < inner; ++j) yr[j] = op(pa[oa + j * ia], pb[ob + j * ib]);
    }
  });
  return y;
}

// Applies a kernel to a flat array in chunks. Chunk borders ignore the shape, so kern must treat
// elements independently; row-wise kernels such as the norms cannot go through here.
Tensor unary(const Tensor& x0, void (*kern)(const float*, float*, int64_t)) {
  Tensor x = asF32(x0);
  Tensor y = Tensor::empty(DType::Float32, x.shape());
  const float* px = x.data<float>();
  float* py = y.data<float>();
  parallelFor(x.numel(), kElemGrain, [&](int64_t s, int64_t e) { kern(px + s, py + s, e - s); });
  return y;
}

// cos/sin of pos * base^(-2i/D) for positions 0 .. size-1, computed in
// float32 like the rest of the network. Tables only grow and are immutable
// once published, so readers keep using the one they got.
struct RopeTable {
  float base;
  int64_t dim;
  int64_t positions;
  std::vector<float> cosv, sinv;
};

// Returns a table for this base and dimension covering at least the requested positions, from the
// cache if possible. The caller's shared pointer keeps the table alive even after a larger one
// replaces it.
std::shared_ptr<const RopeTable> ropeTable(float base, int64_t D, int64_t positions) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<const RopeTable>> tables;
  // The floor of 1024 positions spares short sequences a rebuild for each added token.
  int64_t n = std::max<int64_t>(positions, 1024);
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& t : tables) {
      if (t->base != base || t->dim != D) continue;
      // A cached table may be longer than requested, because row p holds the same values whatever
      // the table's length.
      if (t->positions >= positions) return t;
      // Asking for 1025 positions when 1024 are cached builds 2048, so generating token by token
      // does not rebuild at each step.
      n = std::max(n, t->positions * 2);  // grow geometrically: rebuilt rarely
    }
  }
  // Built outside the lock (the build itself runs on the pool).
  const int64_t half = D / 2;
  auto t = std::make_shared<RopeTable>();
  t->base = base;
  t->dim = D;
  t->positions = n;
  t->cosv.resize(static_cast<size_t>(n * half));
  t->sinv.resize(static_cast<size_t>(n * half));
  // Frequencies are computed in double and narrowed once; the angle is then a float32 product, as
  // the comment above the struct requires.
  std::vector<float> invFreq(static_cast<size_t>(half));
  for (int64_t i = 0; i < half; ++i)
    invFreq[i] = static_cast<float>(std::pow(static_cast<double>(base), -2.0 * static_cast<double>(i) / static_cast<double>(D)));
  RopeTable* tp = t.get();
  parallelFor(n, 64, [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p)
      for (int64_t i = 0; i < half; ++i) {
        float theta = static_cast<float>(p) * invFreq[i];
        tp->cosv[p * half + i] = std::cos(theta);
        tp->sinv[p * half + i] = std::sin(theta);
      }
  });
  // The lock is taken again just to publish. Two threads may have built the same table meanwhile;
  // the later one removes those no longer than its own, while a longer one stays cached.
  std::lock_guard<std::mutex> lock(mu);
  std::erase_if(tables, [&](const std::shared_ptr<const RopeTable>& o) {
    return o->base == base && o->dim == D && o->positions <= n;
  });
  // From here on other threads can read the table, so nothing may write to it after this push.
  tables.push_back(t);
  return t;
}

}  // namespace

Tensor add(const Tensor& a, const Tensor& b) {
  // The lambda serves the strided fallback in binary and must match the add kernel.
  return binary(a, b, K().add, [](float x, float y) { return x + y; }, "add");
}

Tensor mul(const Tensor& a, const Tensor& b) {
  return binary(a, b, K().mul, [](float x, float y) { return x * y; }, "mul");
}

Tensor gelu(const Tensor& x) { return unary(x, K().gelu); }
Tensor silu(const Tensor& x) { return unary(x, K().silu); }

namespace {

// Rows of the last axis with a uniform row stride (a column slice of a
// contiguous matrix, for example): returns false when the view is not one.
bool uniformRows(const Tensor& t, int64_t& rows, int64_t& stride) {
  if (t.dtype() != DType::Float32 || t.ndim() < 1) return false;
  const int64_t n = t.dim(-1);
  // The kernels read a row as adjacent floats. A single-element row has no such need, so its
  // stride is not checked.
  if (n > 1 && t.strides().back() != 1) return false;
  rows = n ? t.numel() / n : 0;
  if (t.ndim() == 1) {
    stride = n;
    return true;
  }
  // leading axes must collapse into one axis of stride strides[-2]
  stride = t.strides()[t.ndim() - 2];
  // Walking outward, each axis must start where the inner ones end. Sizes [2, 2, 4] with strides
  // 30, 10, 1 fail: after two rows of stride 10 the next should begin at 20, not 30. Axes of
  // length 1 are exempt because their stride is never stepped.
  int64_t expect = stride;
  for (int i = t.ndim() - 2; i >= 0; --i) {
    if (t.dim(i) != 1 && t.strides()[i] != expect) return false;
    expect *= t.dim(i);
  }
  // Rejects repeated or overlapping rows, such as a broadcast axis of stride 0.
  return stride >= n;
}

}  // namespace

// Combines a gate and an up projection of the same shape, which may be two column slices of one
// matrix. Each is read in place with its own row stride, while the output is dense.
Tensor swiglu(const Tensor& gate, const Tensor& up) {
  if (gate.shape() != up.shape())
    fail("swiglu: shapes " + shapeString(gate.shape()) + " and " + shapeString(up.shape()) + " differ");
  Tensor g = gate, u = up;
  int64_t rows = 0, gs = 0, us = 0;
  // When the view has no uniform rows or is not float32, it is converted and measured again,
  // because rows and gs from the failed attempt do not describe the converted tensor.
  if (!uniformRows(g, rows, gs)) {
    g = asF32(g);
    uniformRows(g, rows, gs);
  }
  if (!uniformRows(u, rows, us)) {
    u = asF32(u);
    uniformRows(u, rows, us);
  }
  Tensor y = Tensor::empty(DType::Float32, gate.shape());
  if (y.numel() == 0) return y;
  const int64_t n = y.dim(-1);
  const float* pg = g.data<float>();
  const float* pu = u.data<float>();
  float* py = y.data<float>();
  parallelFor(rows, rowGrain(n), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) K().swiglu(pg + r * gs, pu + r * us, py + r * n, n);
  });
  return y;
}

Tensor scale(const Tensor& x0, float a) {
  Tensor x = asF32(x0);
  // The scale kernel works in place, so it runs on a copy and leaves the caller's tensor
  // unchanged.
  Tensor y = x.copy();
  float* py = y.data<float>();
  parallelFor(y.numel(), kElemGrain, [&](int64_t s, int64_t e) { K().scale(py + s, e - s, a); });
  return y;
}

// Softmax over the last axis, done in place on a copy by three kernels per row: maximum, shifted
// exponentials with their sum, then division by the sum.
Tensor softmax(const Tensor& x0) {
  Tensor x = asF32(x0);
  Tensor y = x.copy();
  // Returning here for an empty tensor also guarantees a nonzero n for the division below.
  if (y.numel() == 0) return y;
  int64_t n = y.dim(-1);
  int64_t rows = y.numel() / n;
  float* p = y.data<float>();
  parallelFor(rows, rowGrain(n), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      float* row = p + r * n;
      // Subtracting the maximum makes the largest exponential exp(0) = 1, which prevents overflow.
      // For {1000, 1000} the row becomes {1, 1}, the sum is 2 and both results are 0.5.
      float m = K().maxval(row, n);
      if (m == -INFINITY) m = 0;
      float s = K().expShiftSum(row, n, m);
      K().scale(row, n, 1.0f / s);
    }
  });
  return y;
}

Tensor rmsNorm(const Tensor& x0, const Tensor& w0, float eps) {
  Tensor x = asF32(x0), w = asF32(w0);
  int64_t n = x.dim(-1);
  // Compares the element count, not the shape, so a weight of [1, n] is accepted as well as [n].
  if (w.numel() != n) fail("rmsNorm: weight " + shapeString(w.shape()) + " does not match input " + shapeString(x.shape()));
  Tensor y = Tensor::empty(DType::Float32, x.shape());
  int64_t rows = n ? x.numel() / n : 0;
  const float* px = x.data<float>();
  const float* pw = w.data<float>();
  float* py = y.data<float>();
  parallelFor(rows, rowGrain(n), [&](int64_t r0, int64_t r1) {
    // Rows are normalized independently, so the split between threads does not affect the result.
    for (int64_t r = r0; r < r1; ++r) K().rmsNormRow(px + r * n, pw, eps, py + r * n, n);
  });
  return y;
}

Tensor layerNorm(const Tensor& x0, const Tensor& w0, const Tensor& b0, float eps) {
  Tensor x = asF32(x0), w = asF32(w0), b = asF32(b0);
  int64_t n = x.dim(-1);
  // Weight and bias must each hold one value per element of the last axis; the kernel reads n of
  // both for each row.
  if (w.numel() != n || b.numel() != n)
    fail("layerNorm: weight/bias do not match input " + shapeString(x.shape()));
  Tensor y = Tensor::empty(DType::Float32, x.shape());
  int64_t rows = n ? x.numel() / n : 0;
  const float* px = x.data<float>();
  const float* pw = w.data<float>();
  const float* pb = b.data<float>();
  float* py = y.data<float>();
  parallelFor(rows, rowGrain(n), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) K().layerNormRow(px + r * n, pw, pb, eps, py + r * n, n);
  });
  return y;
}

// Rotates pairs of features by an angle that depends on position. offset is the position of the
// first row along L, so a continued sequence passes the number of positions already processed.
Tensor rope(const Tensor& x0, int64_t offset, float base) {
  if (x0.ndim() != 4) fail("rope: expected [B, H, L, D], got " + shapeString(x0.shape()));
  // Only the dtype is converted here, and a copy is made just when the last axis is not dense. The
  // loop uses the strides of the outer axes, so a view with H and L transposed is read directly.
  Tensor x = x0.dtype() == DType::Float32 ? x0 : x0.astype(DType::Float32);
  if (x.strides()[3] != 1 && x.dim(3) > 1) x = x.contiguous();
  const int64_t B = x.dim(0), H = x.dim(1), L = x.dim(2), D = x.dim(3);
  if (D % 2) fail("rope: odd head dimension " + std::to_string(D));
  const int64_t half = D / 2;
  if (offset < 0) fail("rope: negative offset");
  // The highest position used is offset + L - 1, so the table needs offset + L rows. Holding the
  // shared pointer for the whole call keeps its arrays valid while the tasks run.
  std::shared_ptr<const RopeTable> table = ropeTable(base, D, offset + L);
  Tensor y = Tensor::empty(DType::Float32, {B, H, L, D});
  const float* px = x.data<float>();
  float* py = y.data<float>();
  const auto& st = x.strides();
  parallelFor(B * H * L, rowGrain(D), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      // Splits the flat row number into position, head and batch. With L = 4 and H = 2, row 13 is
      // position 1 of head 1 in batch 1.
      int64_t l = r % L, h = (r / L) % H, b = r / (L * H);
      const float* xr = px + b * st[0] + h * st[1] + l * st[2];
      float* yr = py + r * D;
      const float* c = table->cosv.data() + (offset + l) * half;
      const float* s = table->sinv.data() + (offset + l) * half;
      for (int64_t i = 0; i < half; ++i) {
        // Feature i is paired with feature i + D/2, not with its neighbour, so weights trained for
        // the interleaved layout would not match. At position 0 the cosine is 1 and the sine 0,
        // leaving the row unchanged.
        float a = xr[i], bb = xr[i + half];
        yr[i] = a * c[i] - bb * s[i];
        yr[i + half] = bb * c[i] + a * s[i];
      }
    }
  });
  return y;
}

// A 2-D right operand is shared by all leading axes of a and handled as one large product;
// otherwise both sides must have equal batch axes, with no broadcasting between them.
Tensor matmul(const Tensor& a0, const Tensor& b0) {
  if (a0.ndim() < 2 || b0.ndim() < 2) fail("matmul: operands need at least 2 dimensions");
  Tensor a = asF32(a0);
  const int64_t M = a.dim(-2), Kd = a.dim(-1);
  if (b0.ndim() == 2) {
    if (b0.dim(0) != Kd) fail("matmul: " + shapeString(a0.shape()) + " x " + shapeString(b0.shape()));
    const int64_t N = b0.dim(1);
    // Converting only the dtype keeps the strides of a float32 operand, so a transposed view can
    // go to sgemm with transB instead of being copied.
    Tensor b = b0.dtype() == DType::Float32 ? b0 : b0.astype(DType::Float32);
    bool transB = false;
    int64_t ldb = N;
    if (b.strides()[1] == 1 && (b.strides()[0] == N || N == 1)) {
      ldb = std::max<int64_t>(N, 1);
    } else if (b.strides()[0] == 1 && b.strides()[1] == Kd) {
      transB = true;  // a transposed view of a contiguous [N, K] matrix
      // In that layout adjacent stored rows are Kd apart, so the leading dimension is the length
      // of b's first axis.
      ldb = Kd;
    } else {
      // Any other layout is copied to dense rows, for which the initial ldb = N is already right.
      b = b.contiguous();
    }
    Shape outShape = a.shape();
    outShape.back() = N;
    Tensor y = Tensor::empty(DType::Float32, outShape);
    // Folds the leading axes of a into rows: [2, 3, 4] times [4, 5] runs as one product with 6
    // rows and 5 columns.
    int64_t rows = Kd ? a.numel() / Kd : (M * (shapeNumel(a.shape()) == 0 ? 0 : 1));
    // With K = 0 the element count of a is 0 and says nothing about rows, so they are counted from
    // the output shape.
    if (Kd == 0) rows = y.numel() / std::max<int64_t>(N, 1);
    sgemm(rows, N, Kd, a.data<float>(), Kd, false, b.data<float>(), ldb, transB, y.data<float>(), N);
    return y;
  }
  // Batched: leading axes must match.
  Tensor b = asF32(b0);
  if (a.ndim() != b.ndim() || b.dim(-2) != Kd) fail("matmul: " + shapeString(a0.shape()) + " x " + shapeString(b0.shape()));
  for (int i = 0; i < a.ndim() - 2; ++i)
    if (a.dim(i) != b.dim(i)) fail("matmul: batch axes differ: " + shapeString(a0.shape()) + " x " + shapeString(b0.shape()));
  const int64_t N = b.dim(-1);
  Shape outShape = a.shape();
  outShape.back() = N;
  Tensor y = Tensor::empty(DType::Float32, outShape);
  // When M or K is 0 the element count cannot give the batch size, so it is taken from the leading
  // axes directly.
  int64_t batch = (M * Kd) != 0 ? a.numel() / (M * Kd) : shapeNumel(Shape(a.shape().begin(), a.shape().end() - 2));
  const float* pa = a.data<float>();
  const float* pb = b.data<float>();
  float* py = y.data<float>();
  // With at least one product per thread, whole products are spread over the pool. With fewer,
  // splitting by batch would leave threads idle, so they run one after another from the calling
  // thread.
  if (batch >= computeThreads()) {
    parallelFor(batch, 1, [&](int64_t s, int64_t e) {
      for (int64_t i = s; i < e; ++i) sgemm(M, N, Kd, pa + i * M * Kd, Kd, false, pb + i * Kd * N, N, false, py + i * M * N, N);
    });
  } else {
    for (int64_t i = 0; i < batch; ++i) sgemm(M, N, Kd, pa + i * M * Kd, Kd, false, pb + i * Kd * N, N, false, py + i * M * N, N);
  }
  return y;
}

namespace {

// x [.., K] times w [N, K]^T through the packed GEMM, with the bias, GELU and
// residual applied per finished block. Float16/bfloat16 weights are read in
// their stored form and widened inside the packed panels (no float32 copy).
Tensor linearFused(const Tensor& x0, const Tensor& w0, const Tensor* bias, bool withGelu, const Tensor* residual,
                   const char* what) {
  if (w0.ndim() != 2) fail(std::string(what) + ": weight must be [N, K], got " + shapeString(w0.shape()));
  Tensor x = asF32(x0);
  const int64_t N = w0.dim(0), Kd = w0.dim(1);
  if (x.ndim() < 1 || x.dim(-1) != Kd)
    fail(std::string(what) + ": input " + shapeString(x0.shape()) + " does not match weight " + shapeString(w0.shape()));
  Shape outShape = x.shape();
  outShape.back() = N;
  Tensor y = Tensor::empty(DType::Float32, outShape);
  // With K = 0 the row count comes from the output, as in matmul; the clamp avoids dividing by a
  // zero N.
  const int64_t M = Kd ? x.numel() / Kd : y.numel() / std::max<int64_t>(N, 1);
  // These tensors own any converted copies, so they must outlive packedGemm, which reads them
  // through the raw pointers pb and pr.
  Tensor b, r;
  if (bias) {
    b = asF32(*bias);
    if (b.numel() != N) fail(std::string(what) + ": bias " + shapeString(bias->shape()) + " does not match " + std::to_string(N) + " outputs");
  }
  if (residual) {
    r = asF32(*residual);
    // The residual needs exactly the output shape, because the epilogue indexes it with the
    // output's row stride and does no broadcasting.
    if (r.shape() != outShape)
      fail(std::string(what) + ": residual " + shapeString(residual->shape()) + " is not " + shapeString(outShape));
  }
  float* py = y.data<float>();
  const float* pb = bias ? b.data<float>() : nullptr;
  const float* pr = residual ? r.data<float>() : nullptr;
  const auto& k = K();
  // Runs on rows m0 to m1 and columns n0 to n1 of y. It has to see each element once, after its
  // sum is final: a second pass would add the bias twice, and GELU on a partial sum would give a
  // wrong value.
  GemmEpilogue epi = [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
    for (int64_t i = m0; i < m1; ++i) {
      float* row = py + i * N + n0;
      // The order is bias, GELU, residual. The bias has one value per column and is offset by n0
      // alone, while the residual is offset by row and column. Input and output are the same row,
      // so the kernels must allow that.
      if (pb) k.add(row, pb + n0, row, n1 - n0);
      if (withGelu) k.gelu(row, row, n1 - n0);
      if (pr) k.add(row, pr + i * N + n0, row, n1 - n0);
    }
  };
  const bool half = w0.dtype() == DType::BFloat16 || w0.dtype() == DType::Float16;
  if (half) {
    // The panels need dense rows but accept gaps between them, so a column slice of a
    // half-precision weight is still read in place.
    Tensor w = w0.strides()[1] == 1 || Kd <= 1 ? w0 : w0.contiguous();
    // With a single row the stride of the first axis is never stepped and may be arbitrary, so Kd
    // stands in for it.
    const int64_t ldw = N > 1 ? w.strides()[0] : Kd;
    Half16Panels panels(static_cast<const uint16_t*>(w.raw()), ldw, w.dtype() == DType::BFloat16, Kd);
    packedGemm(M, N, Kd, x.data<float>(), Kd, panels, py, N, 0.0f, &epi);
  } else {
    // Other dtypes go through asF32, whose result is read as dense rows of length Kd.
    Tensor w = asF32(w0);
    packedGemm(M, N, Kd, x.data<float>(), Kd, DensePanels(w.data<float>(), Kd, true, Kd), py, N, 0.0f, &epi);
  }
  return y;
}

}  // namespace

Tensor linear(const Tensor& x0, const Tensor& w0, const Tensor* bias) {
  return linearFused(x0, w0, bias, false, nullptr, "linear");
}

Tensor linearGelu(const Tensor& x, const Tensor& w, const Tensor* bias) {
  return linearFused(x, w, bias, true, nullptr, "linearGelu");
}

// The residual is taken by reference because it is required here, unlike the optional bias.
Tensor linearResidual(const Tensor& x, const Tensor& w, const Tensor* bias, const Tensor& residual) {
  return linearFused(x, w, bias, false, &residual, "linearResidual");
}

namespace {

// A 3x3 convolution with stride 2 and padding 1, input as [B, H, W, C] and weight as [Cout, 3, 3,
// C]. Each output pixel is a flattened patch times the weight, with a lighter route for one input
// channel.
Tensor conv3x3s2Impl(const Tensor& x0, const Tensor& w0, const Tensor* bias, bool withGelu) {
  if (x0.ndim() != 4 || w0.ndim() != 4 || w0.dim(1) != 3 || w0.dim(2) != 3 || w0.dim(3) != x0.dim(3))
    fail("conv2d3x3s2: input " + shapeString(x0.shape()) + " and weight " + shapeString(w0.shape()) + " do not fit");
  Tensor x = asF32(x0), w = asF32(w0);
  const int64_t B = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3), Co = w.dim(0);
  // Output sizes are halved and rounded up: a height of 5 gives 3 rows centred on input rows 0, 2
  // and 4. KK is the length of a flattened patch.
  const int64_t Ho = (H + 1) / 2, Wo = (W + 1) / 2, KK = 9 * C;
  Tensor y = Tensor::empty(DType::Float32, {B, Ho, Wo, Co});
  // Stays zero without a bias, so both routes below can start each pixel from bvec without a test.
  std::vector<float> bvec(static_cast<size_t>(Co), 0.f);
  if (bias) {
    Tensor b = asF32(*bias);
    if (b.numel() != Co) fail("conv2d3x3s2: bias does not match " + std::to_string(Co) + " outputs");
    std::memcpy(bvec.data(), b.data<float>(), static_cast<size_t>(Co) * 4);
  }
  const float* px = x.data<float>();
  const float* pw = w.data<float>();
  float* py = y.data<float>();
  // Gathers the 3x3 patch of output pixel (b, i, j) into dst[KK], zero padded.
  auto patch = [&](int64_t b, int64_t i, int64_t j, float* dst) {
    for (int r = 0; r < 3; ++r) {
      // The patch is centred on input row 2 * i. For i = 0 it covers rows -1, 0 and 1, and the
      // first is padding; with H = 5, i = 2 covers 3, 4 and 5, and the last is padding.
      int64_t hi = 2 * i - 1 + r;
      for (int s = 0; s < 3; ++s) {
        int64_t wj = 2 * j - 1 + s;
        // Patch order is row, column, channel, the same as the last three weight axes, so weight
        // row o can be multiplied with the patch directly.
        float* d = dst + (r * 3 + s) * C;
        if (hi < 0 || hi >= H || wj < 0 || wj >= W) {
          std::memset(d, 0, static_cast<size_t>(C) * 4);
        } else {
          std::memcpy(d, px + ((b * H + hi) * W + wj) * C, static_cast<size_t>(C) * 4);
        }
      }
    }
  };
  const int64_t pixels = B * Ho * Wo;
  if (C == 1) {
    // One input channel: each output pixel is bias + sum of nine taps times
    // a row of the transposed weight [9, Cout] (vector axpy over channels).
    std::vector<float> wT(static_cast<size_t>(9 * Co));
    // Stores all output channels of one tap next to each other, which lets axpy update a whole
    // output pixel per tap.
    for (int64_t o = 0; o < Co; ++o)
      for (int t = 0; t < 9; ++t) wT[t * Co + o] = pw[o * 9 + t];
    const auto& k = K();
    parallelFor(pixels, 16, [&](int64_t p0, int64_t p1) {
      float taps[9];
      for (int64_t p = p0; p < p1; ++p) {
        // Splits the flat pixel number into column, row and batch image, the inverse of (b * Ho +
        // i) * Wo + j.
        int64_t j = p % Wo, i = (p / Wo) % Ho, b = p / (Wo * Ho);
        patch(b, i, j, taps);
        float* out = py + p * Co;
        // The output memory is not initialized, and axpy adds to what is there, so the bias has to
        // be written first.
        std::memcpy(out, bvec.data(), static_cast<size_t>(Co) * 4);
        // Zero taps, such as those from padding, are skipped; they would add nothing for finite
        // weights.
        for (int t = 0; t < 9; ++t)
          if (taps[t] != 0.f) k.axpy(taps[t], wT.data() + t * Co, out, Co);
        if (withGelu) k.gelu(out, out, Co);
      }
    });
    return y;
  }
  // Patches x weight^T in blocks of output pixels, one block per task; the
  // patch matrix never exists as a whole. Blocks are large so sgemm's packing
  // of the weight is amortised, but leave a couple per thread.
  const int64_t blockPixels = std::clamp<int64_t>(pixels / (int64_t{computeThreads()} * 2), 16, 256);
  int64_t blocks = (pixels + blockPixels - 1) / blockPixels;
  parallelFor(blocks, 1, [&](int64_t b0, int64_t b1) {
    // Every element of a patch row is written before it is read; a cached
    // block is reused from task to task instead of fresh zeroed memory.
    Tensor patches = Tensor::empty(DType::Float32, {blockPixels, KK});
    float* buf = patches.data<float>();
    for (int64_t blk = b0; blk < b1; ++blk) {
      // The last block may be short, so the product and GELU below use p1 - p0 rather than
      // blockPixels.
      int64_t p0 = blk * blockPixels, p1 = std::min(pixels, p0 + blockPixels);
      for (int64_t p = p0; p < p1; ++p) {
        int64_t j = p % Wo, i = (p / Wo) % Ho, b = p / (Wo * Ho);
        patch(b, i, j, buf + (p - p0) * KK);
        // Puts the bias in y before the product; the final argument 1.0f of sgemm then adds the
        // product to it instead of overwriting it.
        std::memcpy(py + p * Co, bvec.data(), static_cast<size_t>(Co) * 4);
      }
      // The weight is read as a [Cout, KK] matrix and transposed, which matches the flattened
      // patches.
      sgemm(p1 - p0, Co, KK, buf, KK, false, pw, KK, true, py + p0 * Co, Co, 1.0f);
      // GELU must wait until the block's product has been added, and it runs while the block is
      // likely still in cache.
      if (withGelu) K().gelu(py + p0 * Co, py + p0 * Co, (p1 - p0) * Co);
    }
  });
  return y;
}

}  // namespace

Tensor conv2d3x3s2(const Tensor& x, const Tensor& w, const Tensor* bias) { return conv3x3s2Impl(x, w, bias, false); }

Tensor conv2d3x3s2Gelu(const Tensor& x, const Tensor& w, const Tensor* bias) {
  return conv3x3s2Impl(x, w, bias, true);
}

// Joins tensors along one axis. Other axes must match; different dtypes are allowed and turn the
// result into float32.
Tensor concatenate(const std::vector<Tensor>& parts0, int axis) {
  if (parts0.empty()) fail("concatenate: no tensors");
  const Tensor& first = parts0[0];
  int nd = first.ndim();
  int a = axis < 0 ? axis + nd : axis;
  if (a < 0 || a >= nd) fail("concatenate: axis out of range for " + shapeString(first.shape()));
  DType dt = first.dtype();
  std::vector<Tensor> parts;
  Shape out = first.shape();
  // Cleared so the loop can add up each part's length on this axis, including the first one.
  out[a] = 0;
  for (const Tensor& p : parts0) {
    if (p.ndim() != nd) fail("concatenate: rank mismatch " + shapeString(first.shape()) + " vs " + shapeString(p.shape()));
    for (int i = 0; i < nd; ++i)
      if (i != a && p.dim(i) != first.dim(i))
        fail("concatenate: shapes " + shapeString(first.shape()) + " and " + shapeString(p.shape()) + " differ off axis " + std::to_string(axis));
    out[a] += p.dim(a);
    // mixed dtypes are promoted to float32
    parts.push_back(p);
  }
  bool same = true;
  for (const Tensor& p : parts) same = same && p.dtype() == dt;
  if (!same) dt = DType::Float32;
  // The copy below computes source offsets from sizes alone, so each part has to be dense and
  // share the output's element size.
  for (Tensor& p : parts) p = p.dtype() == dt ? p.contiguous() : p.astype(dt);
  Tensor y = Tensor::empty(dt, out);
  if (y.numel() == 0) return y;
  size_t es = dtypeSize(dt);
  int64_t outer = 1;
  for (int i = 0; i < a; ++i) outer *= out[i];
  int64_t innerUnit = 1;
  for (int i = a + 1; i < nd; ++i) innerUnit *= out[i];
  // Axes before a form outer rows, and each part supplies one run per row. Joining [2, 3, 4] and
  // [2, 5, 4] on axis 1 gives 2 rows of 32 elements, made of runs of 12 and 20.
  int64_t rowOut = out[a] * innerUnit;
  char* py = static_cast<char*>(y.raw());
  int64_t grain = rowGrain(rowOut);
  parallelFor(outer, grain, [&](int64_t o0, int64_t o1) {
    for (int64_t o = o0; o < o1; ++o) {
      int64_t off = 0;
      for (const Tensor& p : parts) {
        int64_t len = p.dim(a) * innerUnit;
        // Offsets are counted in elements and scaled by es, so one loop serves all dtypes. Parts
        // with no length on the axis are skipped.
        if (len) std::memcpy(py + (o * rowOut + off) * es, static_cast<const char*>(p.raw()) + o * len * es, static_cast<size_t>(len) * es);
        off += len;
      }
    }
  });
  return y;
}

Tensor stack(const std::vector<Tensor>& parts, int axis) {
  if (parts.empty()) fail("stack: no tensors");
  int nd = parts[0].ndim() + 1;
  // Negative axes count in the result's rank, which includes the new axis. Stacking two tensors of
  // shape [3] at -1 gives a = 1 and a [3, 2] result.
  int a = axis < 0 ? axis + nd : axis;
  std::vector<Tensor> ex;
  ex.reserve(parts.size());
  for (const Tensor& p : parts) ex.push_back(p.expandDims(a));
  return concatenate(ex, a);
}

// Pads with zeros. Pair i gives the amounts before and after axis i, counted from the first axis;
// axes without a pair are left as they are.
Tensor pad(const Tensor& x0, const std::vector<std::pair<int64_t, int64_t>>& pads) {
  if (static_cast<int>(pads.size()) > x0.ndim()) fail("pad: more pad pairs than axes of " + shapeString(x0.shape()));
  Shape out = x0.shape();
  std::vector<std::pair<int64_t, int64_t>> p(static_cast<size_t>(x0.ndim()), {0, 0});
  for (size_t i = 0; i < pads.size(); ++i) {
    if (pads[i].first < 0 || pads[i].second < 0) fail("pad: negative padding");
    p[i] = pads[i];
    out[i] += pads[i].first + pads[i].second;
  }
  Tensor y = Tensor::zeros(x0.dtype(), out);
  if (x0.numel() == 0) return y;
  // The slices are views into y, so writing through interior fills y and leaves the zero border
  // untouched. For x [2, 3] with one pair {1, 1}, y is [4, 3] and interior is its rows 1 and 2.
  Tensor interior = y;
  for (int i = 0; i < x0.ndim(); ++i) interior = interior.slice(i, p[i].first, p[i].first + x0.dim(i));
  // copy x into the interior view: walk rows of the last axis
  Tensor x = x0.contiguous();
  size_t es = dtypeSize(x.dtype());
  int nd = x.ndim();
  // The early return for an empty x makes inner nonzero, so the division below is valid.
  int64_t inner = x.dim(nd - 1);
  int64_t rows = x.numel() / inner;
  const auto& ist = interior.strides();
  const char* px = static_cast<const char*>(x.raw());
  char* base = static_cast<char*>(interior.raw());
  parallelFor(rows, rowGrain(inner), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      int64_t rem = r, off = 0;
      for (int d = nd - 2; d >= 0; --d) {
        // Source rows are dense but target rows are not, so the row number is decoded with x's
        // sizes and placed with the interior's strides.
        off += (rem % x.dim(d)) * ist[d];
        rem /= x.dim(d);
      }
      std::memcpy(base + off * static_cast<int64_t>(es), px + r * inner * static_cast<int64_t>(es), static_cast<size_t>(inner) * es);
    }
  });
  return y;
}

// Returns the index of the largest value on the last axis as int32, so that axis must be short
// enough for its indices to fit.
Tensor argmax(const Tensor& x0) {
  Tensor x = asF32(x0);
  int64_t n = x.dim(-1);
  Shape out(x.shape().begin(), x.shape().end() - 1);
  Tensor y = Tensor::empty(DType::Int32, out);
  int64_t rows = y.numel();
  if (n == 0) {
    // An empty last axis has no valid index, which is an error unless there are no rows to answer
    // for.
    if (rows) fail("argmax: empty last axis");
    return y;
  }
  const float* px = x.data<float>();
  int32_t* py = y.data<int32_t>();
  // Scans r from b to e and returns an index relative to r, with its value in best. The range must
  // not be empty, since r[b] is read first. The strict comparison keeps the earliest of equal
  // values.
  auto rowArg = [&](const float* r, int64_t b, int64_t e, float& best) {
    int64_t bi = b;
    best = r[b];
    for (int64_t i = b + 1; i < e; ++i)
      if (r[i] > best || (std::isnan(r[i]) && !std::isnan(best))) {
        best = r[i];
        bi = i;
      }
    return bi;
  };
  if (rows == 1 && n >= (1 << 16)) {
    // One long row (logits over the vocabulary): split it.
    int parts = computeThreads();
    std::vector<float> bestV(static_cast<size_t>(parts));
    // An index of -1 marks a part that received no elements, so the merge can skip it.
    std::vector<int64_t> bestI(static_cast<size_t>(parts), -1);
    parallelFor(parts, 1, [&](int64_t s, int64_t e) {
      for (int64_t t = s; t < e; ++t) {
        // Neighbouring parts share a border, so the row is covered without gaps or overlap: n = 10
        // with 4 parts gives borders 0, 2, 5, 7 and 10.
        int64_t b = n * t / parts, en = n * (t + 1) / parts;
        if (b < en) bestI[t] = rowArg(px, b, en, bestV[t]);
      }
    });
    int64_t bi = -1;
    float bv = 0;
    // Parts are visited in ascending order and replaced only by a larger value, so a tie between
    // parts goes to the lower index, as within a part.
    for (int t = 0; t < parts; ++t) {
      if (bestI[t] < 0) continue;
      if (bi < 0 || bestV[t] > bv) {
        bi = bestI[t];
        bv = bestV[t];
      }
    }
    py[0] = static_cast<int32_t>(bi);
    return y;
  }
  parallelFor(rows, rowGrain(n), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      float best;
      py[r] = static_cast<int32_t>(rowArg(px + r * n, 0, n, best));
    }
  });
  return y;
}

// Largest element-wise distance between two tensors of the same shape; empty tensors give 0.
float maxAbsDiff(const Tensor& a0, const Tensor& b0) {
  Tensor a = asF32(a0), b = asF32(b0);
  if (a.shape() != b.shape()) fail("maxAbsDiff: shapes " + shapeString(a.shape()) + " and " + shapeString(b.shape()) + " differ");
  const float* pa = a.data<float>();
  const float* pb = b.data<float>();
  float m = 0;
  for (int64_t i = 0; i < a.numel(); ++i) {
    float d = std::fabs(pa[i] - pb[i]);
    // std::max would drop a NaN here, so it is reported as infinity and cannot pass as a small
    // difference. Equal infinities also end up here, because their difference is NaN.
    if (std::isnan(d)) return INFINITY;
    m = std::max(m, d);
  }
  return m;
}

}  // namespace brintle::compute
