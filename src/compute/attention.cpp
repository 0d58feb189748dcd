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
  const int64_t tasks = B * Hq * qBlocks;
  parallelFor(tasks, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<float> scores;
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t blk = t % qBlocks, h = (t / qBlocks) % Hq, b = t / (qBlocks * Hq);
      const int64_t hk = h / group;
      const int64_t i0 = blk * qb, i1 = std::min(L, i0 + qb), rows = i1 - i0;
      // keys visible to the last row of this block
      int64_t sEnd = S;
      if (mode == MaskMode::Causal) sEnd = std::clamp<int64_t>(S - L + i1, 0, S);
      float* o = po + ((b * Hq + h) * L + i0) * Dv;
      if (sEnd == 0) {
        std::memset(o, 0, static_cast<size_t>(rows * Dv) * 4);
        continue;
      }
      scores.resize(static_cast<size_t>(rows * sEnd));
      float* sc = scores.data();
      const float* qp = pq + b * qs[0] + h * qs[1] + i0 * qs[2];
      const float* kp = pk + b * ks[0] + hk * ks[1];
      const float* vp = pv + b * vs[0] + hk * vs[1];
      if (rows == 1) {
        for (int64_t s = 0; s < sEnd; ++s) sc[s] = kern.dot(qp, kp + s * ks[2], D) * scale;
      } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(sEnd),
                    static_cast<int>(D), scale, qp, static_cast<int>(ldq), kp, static_cast<int>(ldk), 0.0f, sc,
                    static_cast<int>(sEnd));
      }
      for (int64_t r = 0; r < rows; ++r) {
        float* row = sc + r * sEnd;
        int64_t visible = sEnd;
        if (mode == MaskMode::Causal) {
          visible = std::clamp<int64_t>(S - L + i0 + r + 1, 0, sEnd);
          for (int64_t s = visible; s < sEnd; ++s) row[s] = -INFINITY;
        } else if (pm) {
          const float* mr = pm + b * ms[0] + h * ms[1] + (i0 + r) * ms[2];
          if (ms[3] == 1) {
            kern.add(row, mr, row, sEnd);
          } else {
            for (int64_t s = 0; s < sEnd; ++s) row[s] += mr[s * ms[3]];
          }
        }
        float m = visible > 0 ? kern.maxval(row, visible) : -INFINITY;
        if (m == -INFINITY) {  // nothing visible: the row attends to nothing
          std::memset(row, 0, static_cast<size_t>(sEnd) * 4);
          continue;
        }
        float sum = kern.expShiftSum(row, visible, m);
        for (int64_t s = visible; s < sEnd; ++s) row[s] = 0.f;
        kern.scale(row, visible, 1.0f / sum);
      }
      if (rows == 1) {
        std::memset(o, 0, static_cast<size_t>(Dv) * 4);
        for (int64_t s = 0; s < sEnd; ++s) kern.axpy(sc[s], vp + s * vs[2], o, Dv);
      } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(Dv),
                    static_cast<int>(sEnd), 1.0f, sc, static_cast<int>(sEnd), vp, static_cast<int>(ldv), 0.0f, o,
                    static_cast<int>(Dv));
      }
    }
  });
  return out;
}

}  // namespace brintle::compute
