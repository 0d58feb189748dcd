// Scaled dot-product attention. Work is split into (batch, query head, block
// of query rows) tasks; each task computes its score block with one sgemm
// against the shared key/value head (grouped heads read the same memory, never
// a repeated copy), applies scale, mask and softmax in place, and multiplies
// by the values with a second sgemm. Causal blocks stop at their last visible
// key.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "compute/internal.h"
#include "compute/kernels/dispatch.h"
#include "compute/ops.h"

namespace brintle::compute {

namespace {

Tensor rowsF32(const Tensor& t) {
  Tensor r = t.dtype() == DType::Float32 ? t : t.astype(DType::Float32);
  if (r.strides().back() != 1 && r.shape().back() > 1) r = r.contiguous();
  return r;
}

// Additive block masks (the encoder's attention windows) leave most keys of
// a query block at -1e9: their softmax weight underflows to exactly 0, so
// the block only needs the keys between the first and last visible one.
// Narrows [sBegin, sEnd) for query rows [i0, i1) when every row has a key
// with mask >= -1e4 and every key outside the window is <= -1e8 (the gap
// keeps the result identical for any realistic score); otherwise leaves the
// range alone.
void keyWindow(const float* m, int64_t rowStride, int64_t keyStride, int64_t i0, int64_t i1, int64_t S,
               int64_t& sBegin, int64_t& sEnd) {
  constexpr float kVisible = -1e4f, kMasked = -1e8f;
  int64_t lo = S, hi = 0;
  for (int64_t i = i0; i < i1; ++i) {
    const float* r = m + i * rowStride;
    int64_t first = -1, last = -1;
    for (int64_t s = 0; s < S; ++s) {
      float v = r[s * keyStride];
      if (v >= kVisible) {
        if (first < 0) first = s;
        last = s;
      } else if (!(v <= kMasked)) {
        return;  // a value in between (or NaN): no narrowing
      }
    }
    if (first < 0) return;  // a row without a visible key keeps every key
    lo = std::min(lo, first);
    hi = std::max(hi, last + 1);
  }
  if (lo < hi) {
    sBegin = lo;
    sEnd = hi;
  }
}

}  // namespace

Tensor attention(const Tensor& q0, const Tensor& k0, const Tensor& v0, float scale, MaskMode mode, const Tensor* mask0) {
  if (q0.ndim() != 4 || k0.ndim() != 4 || v0.ndim() != 4)
    fail("attention: expected 4-D q, k, v; got " + shapeString(q0.shape()) + ", " + shapeString(k0.shape()) + ", " + shapeString(v0.shape()));
  const int64_t B = q0.dim(0), Hq = q0.dim(1), L = q0.dim(2), D = q0.dim(3);
  const int64_t Hkv = k0.dim(1), S = k0.dim(2), Dv = v0.dim(3);
  if (k0.dim(0) != B || v0.dim(0) != B || k0.dim(3) != D || v0.dim(1) != Hkv || v0.dim(2) != S || Hkv == 0 || Hq % Hkv != 0)
    fail("attention: shapes do not fit: q " + shapeString(q0.shape()) + ", k " + shapeString(k0.shape()) + ", v " + shapeString(v0.shape()));
  Tensor q = rowsF32(q0), k = rowsF32(k0), v = rowsF32(v0);
  Tensor mask;
  std::vector<int64_t> ms(4, 0);
  if (mode == MaskMode::Additive) {
    if (!mask0) fail("attention: additive mode needs a mask");
    mask = asF32(*mask0);
    if (mask.ndim() > 4) fail("attention: mask " + shapeString(mask.shape()) + " has more than 4 axes");
    Shape full = {B, Hq, L, S};
    int off = 4 - mask.ndim();
    for (int i = 0; i < mask.ndim(); ++i) {
      int64_t d = mask.dim(i);
      if (d != 1 && d != full[i + off])
        fail("attention: mask " + shapeString(mask.shape()) + " does not broadcast to " + shapeString(full));
      ms[i + off] = d == 1 ? 0 : mask.strides()[i];
    }
  }
  Tensor out = Tensor::empty(DType::Float32, {B, Hq, L, Dv});
  if (out.numel() == 0) return out;
  const int64_t group = Hq / Hkv;
  const int64_t qb = L <= 1 ? 1 : std::min<int64_t>(L, 32);
  const int64_t qBlocks = (L + qb - 1) / qb;
  const float* pq = q.data<float>();
  const float* pk = k.data<float>();
  const float* pv = v.data<float>();
  const float* pm = mode == MaskMode::Additive ? mask.data<float>() : nullptr;
  float* po = out.data<float>();
  const auto& qs = q.strides();
  const auto& ks = k.strides();
  const auto& vs = v.strides();
  const auto& kern = kernels::active();
  // Leading dimensions for BLAS (a length-1 axis may carry any stride).
  const int64_t ldq = L == 1 ? D : qs[2], ldk = S == 1 ? D : ks[2], ldv = S == 1 ? Dv : vs[2];
  if (L == 1 && mode != MaskMode::Additive) {
    // One query position (a decode step): one task per key/value head serves
    // every query head of its group, so each key and value row is read from
    // memory once per step (then from L1 for the group's other heads).
    parallelFor(B * Hkv, 1, [&](int64_t t0, int64_t t1) {
      thread_local std::vector<float> scores;
      scores.resize(static_cast<size_t>(group * S));
      for (int64_t t = t0; t < t1; ++t) {
        const int64_t hk = t % Hkv, b = t / Hkv;
        const float* kp = pk + b * ks[0] + hk * ks[1];
        const float* vp = pv + b * vs[0] + hk * vs[1];
        const float* qp = pq + b * qs[0] + hk * group * qs[1];
        float* sc = scores.data();
        for (int64_t s = 0; s < S; ++s) {
          const float* kr = kp + s * ldk;
          for (int64_t g = 0; g < group; ++g) sc[g * S + s] = kern.dot(qp + g * qs[1], kr, D) * scale;
        }
        for (int64_t g = 0; g < group && S > 0; ++g) {
          float* row = sc + g * S;
          const float m = kern.maxval(row, S);
          const float sum = kern.expShiftSum(row, S, m);
          kern.scale(row, S, 1.0f / sum);
        }
        float* o = po + (b * Hq + hk * group) * Dv;
        std::memset(o, 0, static_cast<size_t>(group * Dv) * 4);
        for (int64_t s = 0; s < S; ++s) {
          const float* vr = vp + s * ldv;
          for (int64_t g = 0; g < group; ++g) kern.axpy(sc[g * S + s], vr, o + g * Dv, Dv);
        }
      }
    });
    return out;
  }
  const int64_t tasks = B * Hq * qBlocks;
  parallelFor(tasks, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<float> scores;
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t blk = t % qBlocks, h = (t / qBlocks) % Hq, b = t / (qBlocks * Hq);
      const int64_t hk = h / group;
      const int64_t i0 = blk * qb, i1 = std::min(L, i0 + qb), rows = i1 - i0;
      // keys visible to the last row of this block
      int64_t sBegin = 0, sEnd = S;
      if (mode == MaskMode::Causal) sEnd = std::clamp<int64_t>(S - L + i1, 0, S);
      if (pm && ms[3] != 0) keyWindow(pm + b * ms[0] + h * ms[1], ms[2], ms[3], i0, i1, S, sBegin, sEnd);
      float* o = po + ((b * Hq + h) * L + i0) * Dv;
      const int64_t nk = sEnd - sBegin;
      if (nk <= 0) {
        std::memset(o, 0, static_cast<size_t>(rows * Dv) * 4);
        continue;
      }
      scores.resize(static_cast<size_t>(rows * nk));
      float* sc = scores.data();
      const float* qp = pq + b * qs[0] + h * qs[1] + i0 * qs[2];
      const float* kp = pk + b * ks[0] + hk * ks[1] + sBegin * ks[2];
      const float* vp = pv + b * vs[0] + hk * vs[1] + sBegin * vs[2];
      if (rows == 1) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(nk), static_cast<int>(D), scale, kp,
                    static_cast<int>(ldk), qp, 1, 0.0f, sc, 1);
      } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(nk),
                    static_cast<int>(D), scale, qp, static_cast<int>(ldq), kp, static_cast<int>(ldk), 0.0f, sc,
                    static_cast<int>(nk));
      }
      for (int64_t r = 0; r < rows; ++r) {
        float* row = sc + r * nk;
        int64_t visible = nk;
        if (mode == MaskMode::Causal) {
          visible = std::clamp<int64_t>(S - L + i0 + r + 1, 0, nk);
          for (int64_t s = visible; s < nk; ++s) row[s] = -INFINITY;
        } else if (pm) {
          const float* mr = pm + b * ms[0] + h * ms[1] + (i0 + r) * ms[2] + sBegin * ms[3];
          if (ms[3] == 1) {
            kern.add(row, mr, row, nk);
          } else {
            for (int64_t s = 0; s < nk; ++s) row[s] += mr[s * ms[3]];
          }
        }
        float m = visible > 0 ? kern.maxval(row, visible) : -INFINITY;
        if (m == -INFINITY) {  // nothing visible: the row attends to nothing
          std::memset(row, 0, static_cast<size_t>(nk) * 4);
          continue;
        }
        float sum = kern.expShiftSum(row, visible, m);
        for (int64_t s = visible; s < nk; ++s) row[s] = 0.f;
        kern.scale(row, visible, 1.0f / sum);
      }
      if (rows == 1) {
        cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<int>(nk), static_cast<int>(Dv), 1.0f, vp,
                    static_cast<int>(ldv), sc, 1, 0.0f, o, 1);
      } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(Dv),
                    static_cast<int>(nk), 1.0f, sc, static_cast<int>(nk), vp, static_cast<int>(ldv), 0.0f, o,
                    static_cast<int>(Dv));
      }
    }
  });
  return out;
}

Tensor windowedAttention(const Tensor& q0, const Tensor& k0, const Tensor& v0, int64_t numHeads, float scale,
                         const std::vector<int64_t>& windowEnds) {
  if (q0.ndim() != 2 || k0.ndim() != 2 || v0.ndim() != 2 || k0.shape() != q0.shape() || v0.shape() != q0.shape())
    fail("windowedAttention: expected equal 2-D q, k, v; got " + shapeString(q0.shape()) + ", " + shapeString(k0.shape()) +
         ", " + shapeString(v0.shape()));
  const int64_t N = q0.dim(0), HD = q0.dim(1);
  if (numHeads <= 0 || HD % numHeads != 0)
    fail("windowedAttention: width " + std::to_string(HD) + " does not split into " + std::to_string(numHeads) + " heads");
  int64_t prev = 0;
  for (int64_t e : windowEnds) {
    if (e <= prev || e > N) fail("windowedAttention: window ends must increase within " + std::to_string(N) + " rows");
    prev = e;
  }
  if (prev != N) fail("windowedAttention: windows must end at row " + std::to_string(N));
  const int64_t D = HD / numHeads;
  auto rows2d = [](const Tensor& t) {
    Tensor r = t.dtype() == DType::Float32 ? t : t.astype(DType::Float32);
    if (r.strides()[1] != 1 || r.strides()[0] < r.dim(1)) r = r.contiguous();
    return r;
  };
  Tensor q = rows2d(q0), k = rows2d(k0), v = rows2d(v0);
  Tensor out = Tensor::empty(DType::Float32, {N, HD});
  if (N == 0) return out;
  const int64_t ldq = q.strides()[0], ldk = k.strides()[0], ldv = v.strides()[0];
  const float* pq = q.data<float>();
  const float* pk = k.data<float>();
  const float* pv = v.data<float>();
  float* po = out.data<float>();
  // Tasks: (window, head, block of up to 32 query rows).
  constexpr int64_t qb = 32;
  struct Task {
    int64_t w0, w1, i0, i1, h;
  };
  std::vector<Task> tasks;
  int64_t start = 0;
  for (int64_t e : windowEnds) {
    for (int64_t h = 0; h < numHeads; ++h)
      for (int64_t i = start; i < e; i += qb) tasks.push_back({start, e, i, std::min(e, i + qb), h});
    start = e;
  }
  const auto& kern = kernels::active();
  parallelFor(static_cast<int64_t>(tasks.size()), 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<float> scores;
    for (int64_t t = t0; t < t1; ++t) {
      const Task& tk = tasks[static_cast<size_t>(t)];
      const int64_t rows = tk.i1 - tk.i0, nk = tk.w1 - tk.w0;
      scores.resize(static_cast<size_t>(rows * nk));
      float* sc = scores.data();
      const float* qp = pq + tk.i0 * ldq + tk.h * D;
      const float* kp = pk + tk.w0 * ldk + tk.h * D;
      const float* vp = pv + tk.w0 * ldv + tk.h * D;
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(nk),
                  static_cast<int>(D), scale, qp, static_cast<int>(ldq), kp, static_cast<int>(ldk), 0.0f, sc,
                  static_cast<int>(nk));
      for (int64_t r = 0; r < rows; ++r) {
        float* row = sc + r * nk;
        const float m = kern.maxval(row, nk);
        const float sum = kern.expShiftSum(row, nk, m);
        kern.scale(row, nk, 1.0f / sum);
      }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(D),
                  static_cast<int>(nk), 1.0f, sc, static_cast<int>(nk), vp, static_cast<int>(ldv), 0.0f,
                  po + tk.i0 * HD + tk.h * D, static_cast<int>(HD));
    }
  });
  return out;
}

}  // namespace brintle::compute
