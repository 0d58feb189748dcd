// Tensor storage, views, copies and element-type conversions.
#include "compute/tensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "compute/internal.h"
#include "compute/kernels/dispatch.h"

namespace brintle::compute {

// Implements tensors as a shape, strides and an element offset over shared storage, so reshaping,
// slicing and transposing usually rewrite only that description and the results alias the same
// memory. Storage is either a block acquired from the cache or foreign memory kept alive by an
// owner handle. Code that needs plain row-major data goes through contiguous(), which copies
// strided views in parallel and returns other tensors as they are. Type conversion starts from
// that contiguous form and mostly passes through float32. Shapes are checked before their element
// counts are multiplied, since the count itself is computed without an overflow test.
size_t dtypeSize(DType t) {
  switch (t) {
    case DType::Float32: return 4;
    case DType::Float16: return 2;
    case DType::BFloat16: return 2;
    case DType::Int32: return 4;
    case DType::UInt32: return 4;
  }
  return 4;
}

const char* dtypeName(DType t) {
  switch (t) {
    case DType::Float32: return "float32";
    case DType::Float16: return "float16";
    case DType::BFloat16: return "bfloat16";
    case DType::Int32: return "int32";
    case DType::UInt32: return "uint32";
  }
  return "?";
}

std::string shapeString(const Shape& s) {
  std::ostringstream o;
  o << '[';
  for (size_t i = 0; i < s.size(); ++i) o << (i ? ", " : "") << s[i];
  o << ']';
  return o.str();
}

int64_t shapeNumel(const Shape& s) {
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

// ---- scalar conversions ----------------------------------------------------

float bf16ToFloat(uint16_t v) {
  uint32_t u = static_cast<uint32_t>(v) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

uint16_t floatToBf16(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  // A NaN whose payload sits only in the low 16 bits would turn into infinity when they are
  // dropped: 0x7f800001 >> 16 is 0x7f80. Setting bit 0x40 keeps it a NaN, 0x7fc0.
  if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((u >> 16) | 0x40);  // quiet NaN
  // Rounds to nearest, ties to even, by adding just under half a unit plus the lowest kept bit.
  // The tie 0x3f808000 has an even upper half and becomes 0x3f80; the tie 0x3f818000 is odd and
  // carries to 0x3f82.
  u += 0x7fffu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}

float f16ToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t man = h & 0x3ffu;
  uint32_t u;
  if (exp == 0) {
    if (man == 0) {
      u = sign;
    } else {  // subnormal: renormalise
      // Shifts the mantissa up until its leading one reaches the implicit-bit position, counting
      // the extra shifts in e. For h = 0x0001 that takes ten shifts, so e = 9 and the exponent
      // field is 127 - 15 - 9 = 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        man <<= 1;
      } while ((man & 0x400u) == 0);
      u = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (man & 0x3ffu) << 13;
    }
  } else if (exp == 31) {
    // Infinity has a zero mantissa and stays infinity; a NaN keeps its payload in the upper
    // mantissa bits.
    u = sign | 0x7f800000u | man << 13;
  } else {
    u = sign | (exp + 127 - 15) << 23 | man << 13;
  }
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

uint16_t floatToF16(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  uint32_t sign = (u >> 16) & 0x8000u;
  uint32_t a = u & 0x7fffffffu;
  if (a > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u);  // NaN
  if (a >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // overflow (>= 65520) -> inf
  if (a < 0x38800000u) {  // below the smallest normal half: subnormal or zero
    if (a < 0x33000000u) return static_cast<uint16_t>(sign);  // rounds to zero
    // Here e runs from 102 to 112, so shift stays between 14 and 24 and the 32-bit shifts below
    // are defined. For 2^-24, e = 103 and shift = 23, giving half = 1 with no remainder.
    uint32_t e = a >> 23;
    uint32_t m = (a & 0x7fffffu) | 0x800000u;
    uint32_t shift = 126 - e;  // 14 - (e - 127) + 13 - 1 ... gives m >> (shift) as half mantissa
    uint32_t half = m >> shift;
    uint32_t rem = m & ((1u << shift) - 1);
    uint32_t mid = 1u << (shift - 1);
    // Ties go to the even mantissa. A carry out of the ten mantissa bits gives 0x400, which is
    // exactly the smallest normal half, so it needs no special case.
    if (rem > mid || (rem == mid && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  // normal: rebias and round to nearest even on the 13 dropped bits
  uint32_t r = a - 0x38000000u;  // exponent -112
  // A carry out of the mantissa correctly bumps the exponent, and the overflow test above keeps it
  // from reaching infinity: 0x477fefff, just under 65520, ends as 0x7bff, the largest finite half.
  // For 1.0, r is 0x07800000 and the result is 0x3c00.
  r += 0xfffu + ((r >> 13) & 1u);
  return static_cast<uint16_t>(sign | (r >> 13));
}

// ---- storage -----------------------------------------------------------------

namespace {

class OwnedStorage final : public Storage {
 public:
  // The block is acquired in the body, not the initialiser list: p_ is declared before granted_
  // and zeroed_, so their default initialisers would otherwise run after the call and wipe what it
  // reported. The destructor must hand back granted_, not size_, which is only the requested byte
  // count.
  explicit OwnedStorage(size_t bytes) : size_(bytes) { p_ = cacheAcquire(bytes, granted_, zeroed_); }
  ~OwnedStorage() override { cacheRelease(p_, granted_); }
  void* data() override { return p_; }
  size_t size() const override { return size_; }
  // True while the block is known to be all zero (fresh from the system).
  bool zeroed() const { return zeroed_; }

 private:
  void* p_;
  size_t size_;
  size_t granted_ = 0;
  // Set at acquisition and not cleared by later writes, so it describes the contents only until
  // the first write.
  bool zeroed_ = false;
};

// Memory that belongs to something else, such as a slice of a mapped checkpoint. p_ may point
// anywhere inside what owner_ holds and is not freed here; dropping the last reference to owner_
// releases the whole region.
class ForeignStorage final : public Storage {
 public:
  ForeignStorage(std::shared_ptr<void> owner, void* p, size_t size)
      : owner_(std::move(owner)), p_(p), size_(size) {}
  void* data() override { return p_; }
  size_t size() const override { return size_; }

 private:
  std::shared_ptr<void> owner_;
  void* p_;
  size_t size_;
};

// Strides count elements, not bytes: shape {2, 3, 4} gives {12, 4, 1}.
std::vector<int64_t> rowMajorStrides(const Shape& s) {
  std::vector<int64_t> st(s.size());
  int64_t acc = 1;
  for (size_t i = s.size(); i-- > 0;) {
    st[i] = acc;
    acc *= s[i];
  }
  return st;
}

// Must run before shapeNumel, which multiplies unchecked. The limit is tested by division so that
// the test itself cannot overflow; a zero dimension is accepted and makes the count zero.
void checkShape(const Shape& s) {
  int64_t n = 1;
  for (int64_t d : s) {
    if (d < 0) fail("negative dimension in shape " + shapeString(s));
    if (d != 0 && n > std::numeric_limits<int64_t>::max() / d) fail("shape too large " + shapeString(s));
    n *= d;
  }
}

int normAxis(int axis, int ndim, const char* what) {
  int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) fail(std::string(what) + ": axis " + std::to_string(axis) + " out of range for " + std::to_string(ndim) + " dimensions");
  return a;
}

// Copies a strided view of `elem`-byte elements into contiguous memory.
void stridedCopy(const char* src, const Shape& shape, const std::vector<int64_t>& strides, size_t elem, char* dst) {
  int nd = static_cast<int>(shape.size());
  int64_t total = shapeNumel(shape);
  // Past this point no dimension is zero, which the divisions and remainders below depend on.
  if (total == 0) return;
  if (nd == 0) {
    std::memcpy(dst, src, elem);
    return;
  }
  // Merge the innermost run of contiguous axes into one block.
  int inner = nd - 1;
  int64_t block = shape[inner];
  bool innerContig = strides[inner] == 1 || shape[inner] == 1;
  if (innerContig) {
    // Axes whose stride equals the block below them extend the block.
    while (inner > 0 && strides[inner - 1] == block) {
      // For shape {4, 2, 3} with strides {12, 3, 1}, the block grows from 3 to 6 elements and
      // stops at the outer axis, whose stride is 12. That leaves four rows of one memcpy each.
      --inner;
      block *= shape[inner];
    }
  }
  int64_t rows = total / (innerContig ? block : shape[nd - 1]);
  int outerAxes = innerContig ? inner : nd - 1;
  int64_t inLen = innerContig ? block : shape[nd - 1];
  int64_t inStride = strides[nd - 1];
  auto copyRows = [&](int64_t r0, int64_t r1) {
    std::vector<int64_t> idx(outerAxes, 0);
    // A range may start at any row, so its number is split into outer indices, last axis fastest:
    // row 5 over outer axes {2, 3} starts at {1, 2}. Each range writes its own part of dst, so
    // ranges need no locking.
    int64_t rem = r0;
    for (int a = outerAxes - 1; a >= 0; --a) {
      idx[a] = rem % shape[a];
      rem /= shape[a];
    }
    for (int64_t r = r0; r < r1; ++r) {
      int64_t off = 0;
      for (int a = 0; a < outerAxes; ++a) off += idx[a] * strides[a];
      char* d = dst + static_cast<size_t>(r * inLen) * elem;
      const char* s = src + static_cast<ptrdiff_t>(off) * static_cast<ptrdiff_t>(elem);
      if (innerContig) {
        std::memcpy(d, s, static_cast<size_t>(inLen) * elem);
      } else if (elem == 4) {
        for (int64_t i = 0; i < inLen; ++i) std::memcpy(d + i * 4, s + i * inStride * 4, 4);
      } else {
        for (int64_t i = 0; i < inLen; ++i) std::memcpy(d + i * elem, s + i * inStride * static_cast<int64_t>(elem), elem);
      }
      // Advances the indices like an odometer: an axis that reaches its size returns to zero and
      // carries into the one before it.
      for (int a = outerAxes - 1; a >= 0; --a) {
        if (++idx[a] < shape[a]) break;
        idx[a] = 0;
      }
    }
  };
  int64_t bytesPerRow = inLen * static_cast<int64_t>(elem);
  // Aims at about 64 KiB of output per grain: 24-byte rows give 2730 rows, and rows larger than 64
  // KiB give one.
  int64_t grain = std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(1, bytesPerRow));
  parallelFor(rows, grain, copyRows);
}

}  // namespace

// Contents are unspecified, as the block may hold old bytes; callers fill it or use zeros().
Tensor Tensor::empty(DType t, Shape shape) {
  checkShape(shape);
  Tensor r;
  r.dtype_ = t;
  r.strides_ = rowMajorStrides(shape);
  size_t bytes = static_cast<size_t>(shapeNumel(shape)) * dtypeSize(t);
  r.shape_ = std::move(shape);
  r.storage_ = std::make_shared<OwnedStorage>(bytes);
  return r;
}

Tensor Tensor::zeros(DType t, Shape shape) {
  // empty() installs an OwnedStorage, which is what makes the static_cast below valid.
  Tensor r = empty(t, std::move(shape));
  // A fresh mapping is zero already. It keeps its huge pages: a key/value
  // cache that grows to a new size is such a block, and with small pages its
  // first pass took a ~10 us fault per 4 KiB page on the main thread (see
  // src/compute/README.md, "Memory: first touch").
  auto& storage = static_cast<OwnedStorage&>(*r.storage_);
  if (!storage.zeroed()) std::memset(r.raw(), 0, r.nbytes());
  return r;
}

namespace {
// T must have the size of the element type t, because the values are copied as raw bytes.
template <class T>
Tensor fromValues(const char* what, DType t, const std::vector<T>& v, Shape shape) {
  checkShape(shape);
  if (static_cast<int64_t>(v.size()) != shapeNumel(shape))
    fail(std::string(what) + ": " + std::to_string(v.size()) + " values for shape " + shapeString(shape));
  Tensor r = Tensor::empty(t, std::move(shape));
  if (!v.empty()) std::memcpy(r.raw(), v.data(), v.size() * sizeof(T));
  return r;
}
}  // namespace

Tensor Tensor::fromFloats(const std::vector<float>& v, Shape shape) {
  return fromValues("fromFloats", DType::Float32, v, std::move(shape));
}

Tensor Tensor::fromInts(const std::vector<int32_t>& v, Shape shape) {
  return fromValues("fromInts", DType::Int32, v, std::move(shape));
}

// Takes data as row-major and copies nothing. Tensors wrapped over a read-only file mapping must
// not be written through raw(): the write would fault.
Tensor Tensor::wrap(std::shared_ptr<void> owner, void* data, DType t, Shape shape) {
  checkShape(shape);
  Tensor r;
  r.dtype_ = t;
  r.strides_ = rowMajorStrides(shape);
  size_t bytes = static_cast<size_t>(shapeNumel(shape)) * dtypeSize(t);
  r.shape_ = std::move(shape);
  r.storage_ = std::make_shared<ForeignStorage>(std::move(owner), data, bytes);
  return r;
}

int64_t Tensor::dim(int axis) const { return shape_[normAxis(axis, ndim(), "dim")]; }

int64_t Tensor::numel() const { return shapeNumel(shape_); }

// The stride of a size-1 axis is ignored, since its only index is 0 and never moves the address.
bool Tensor::isContiguous() const {
  int64_t acc = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] != 1 && strides_[i] != acc) return false;
    acc *= shape_[i];
  }
  return true;
}

void* Tensor::raw() const {
  if (!storage_) return nullptr;
  return static_cast<char*>(storage_->data()) + offset_ * dtypeSize(dtype_);
}

Tensor Tensor::reshape(Shape shape) const {
  int inferred = -1;
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (inferred >= 0) fail("reshape: more than one -1 in " + shapeString(shape));
      inferred = static_cast<int>(i);
    } else {
      if (shape[i] < 0) fail("reshape: negative dimension in " + shapeString(shape));
      known *= shape[i];
    }
  }
  if (inferred >= 0) {
    // With a known product of zero the missing size would be undetermined and the division
    // invalid. Otherwise 12 elements reshaped to {-1, 4} infer 3.
    if (known == 0 || numel() % known != 0)
      fail("reshape: cannot reshape " + shapeString(shape_) + " to " + shapeString(shape));
    shape[inferred] = numel() / known;
  }
  if (shapeNumel(shape) != numel())
    fail("reshape: cannot reshape " + shapeString(shape_) + " to " + shapeString(shape));
  // A strided view is copied first, so the result shares memory with this tensor only when it was
  // already contiguous.
  if (!isContiguous()) return contiguous().reshape(std::move(shape));
  Tensor r = *this;
  r.strides_ = rowMajorStrides(shape);
  r.shape_ = std::move(shape);
  return r;
}

Tensor Tensor::slice(int axis, int64_t start, int64_t end, int64_t step) const {
  int a = normAxis(axis, ndim(), "slice");
  if (step <= 0) fail("slice: step must be positive");
  int64_t n = shape_[a];
  if (start < 0) start += n;
  if (end < 0) end += n;
  start = std::clamp<int64_t>(start, 0, n);
  end = std::clamp<int64_t>(end, 0, n);
  // Rounds up so that a partial last step still counts: start 1, end 8, step 3 gives (7 + 2) / 3 =
  // 3, for indices 1, 4 and 7.
  int64_t len = end > start ? (end - start + step - 1) / step : 0;
  Tensor r = *this;
  // An empty slice keeps the old offset, so a start equal to the axis size does not move the
  // pointer past the data.
  if (len > 0) r.offset_ = offset_ + static_cast<size_t>(start * strides_[a]);
  r.shape_[a] = len;
  r.strides_[a] = strides_[a] * step;
  return r;
}

// Result axis i is source axis perm[i]: {2, 3, 4} with {2, 0, 1} becomes {4, 2, 3}, strides {1,
// 12, 4}. The length check and the repeat check together guarantee that each axis is used once.
Tensor Tensor::transpose(const std::vector<int>& perm) const {
  if (static_cast<int>(perm.size()) != ndim()) fail("transpose: permutation length does not match " + shapeString(shape_));
  std::vector<bool> seen(perm.size(), false);
  Tensor r = *this;
  for (size_t i = 0; i < perm.size(); ++i) {
    int p = normAxis(perm[i], ndim(), "transpose");
    if (seen[p]) fail("transpose: repeated axis in permutation");
    seen[p] = true;
    r.shape_[i] = shape_[p];
    r.strides_[i] = strides_[p];
  }
  return r;
}

Tensor Tensor::expandDims(int axis) const {
  int a = normAxis(axis, ndim() + 1, "expandDims");
  Tensor r = *this;
  // Any stride would address a size-1 axis correctly, but this one lets stridedCopy keep merging
  // across it: {3, 4} expanded at axis 1 gets strides {4, 4, 1} and still copies as one block.
  int64_t st = a < ndim() ? strides_[a] * shape_[a] : 1;
  r.shape_.insert(r.shape_.begin() + a, 1);
  r.strides_.insert(r.strides_.begin() + a, st);
  return r;
}

Tensor Tensor::squeeze(int axis) const {
  int a = normAxis(axis, ndim(), "squeeze");
  if (shape_[a] != 1) fail("squeeze: axis " + std::to_string(axis) + " has size " + std::to_string(shape_[a]));
  Tensor r = *this;
  r.shape_.erase(r.shape_.begin() + a);
  r.strides_.erase(r.strides_.begin() + a);
  return r;
}

// The result may alias this tensor; use copy() where separate memory is required.
Tensor Tensor::contiguous() const {
  if (isContiguous()) return *this;
  return copy();
}

Tensor Tensor::copy() const {
  Tensor r = empty(dtype_, shape_);
  if (numel() == 0) return r;
  stridedCopy(static_cast<const char*>(raw()), shape_, strides_, dtypeSize(dtype_), static_cast<char*>(r.raw()));
  return r;
}

namespace {

// f runs concurrently on separate index ranges, so it must not depend on shared mutable state.
template <class Src, class Dst, class F>
void convertLoop(const Src* s, Dst* d, int64_t n, F f) {
  parallelFor(n, 1 << 15, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) d[i] = f(s[i]);
  });
}

}  // namespace

// When the type is unchanged the result may share storage with this tensor; a real conversion
// fills a new one.
Tensor Tensor::astype(DType t) const {
  if (t == dtype_) return contiguous();
  Tensor src = contiguous();
  Tensor r = empty(t, shape_);
  int64_t n = numel();
  const void* s = src.raw();
  void* d = r.raw();
  const auto& k = kernels::active();
  // float-like sources go through float32
  auto toF32 = [&](float* out) {
    switch (dtype_) {
      case DType::Float32: std::memcpy(out, s, n * 4); break;
      case DType::Float16: parallelFor(n, 1 << 15, [&](int64_t b, int64_t e) { k.f16ToF32(static_cast<const uint16_t*>(s) + b, out + b, e - b); }); break;
      case DType::BFloat16: parallelFor(n, 1 << 15, [&](int64_t b, int64_t e) { k.bf16ToF32(static_cast<const uint16_t*>(s) + b, out + b, e - b); }); break;
      case DType::Int32: convertLoop(static_cast<const int32_t*>(s), out, n, [](int32_t v) { return static_cast<float>(v); }); break;
      case DType::UInt32: convertLoop(static_cast<const uint32_t*>(s), out, n, [](uint32_t v) { return static_cast<float>(v); }); break;
    }
  };
  if (t == DType::Float32) {
    toF32(static_cast<float*>(d));
    return r;
  }
  if (t == DType::Int32 || t == DType::UInt32) {
    if (dtype_ == DType::Int32 || dtype_ == DType::UInt32) {
      // Negative values therefore wrap instead of clamping: -1 as Int32 reads as 4294967295 in
      // UInt32.
      std::memcpy(d, s, n * 4);  // same bits, reinterpreted
      return r;
    }
    // The recursion is one level deep, as a Float32 target returns above.
    Tensor f = dtype_ == DType::Float32 ? src : astype(DType::Float32);
    const float* fp = f.data<float>();
    if (t == DType::Int32)
      convertLoop(fp, static_cast<int32_t*>(d), n, [](float v) { return static_cast<int32_t>(v); });
    else
      convertLoop(fp, static_cast<uint32_t*>(d), n, [](float v) { return v <= 0 ? 0u : static_cast<uint32_t>(v); });
    return r;
  }
  // target float16 / bfloat16
  if (dtype_ == DType::Float16 && t == DType::BFloat16) {
    convertLoop(static_cast<const uint16_t*>(s), static_cast<uint16_t*>(d), n, [](uint16_t v) { return floatToBf16(f16ToFloat(v)); });
    return r;
  }
  if (dtype_ == DType::BFloat16 && t == DType::Float16) {
    parallelFor(n, 1 << 15, [&](int64_t b, int64_t e) { k.bf16ToF16(static_cast<const uint16_t*>(s) + b, static_cast<uint16_t*>(d) + b, e - b); });
    return r;
  }
  // Integer sources are rounded twice on this path, first to float32, which is not exact for every
  // magnitude above 2^24, then to the 16-bit type.
  Tensor f = dtype_ == DType::Float32 ? src : astype(DType::Float32);
  const float* fp = f.data<float>();
  if (t == DType::Float16)
    parallelFor(n, 1 << 15, [&](int64_t b, int64_t e) { k.f32ToF16(fp + b, static_cast<uint16_t*>(d) + b, e - b); });
  else
    convertLoop(fp, static_cast<uint16_t*>(d), n, floatToBf16);
  return r;
}

std::vector<float> Tensor::toFloats() const {
  if (!defined() || numel() == 0) return {};
  Tensor f = astype(DType::Float32);
  const float* p = f.data<float>();
  return std::vector<float>(p, p + numel());
}

std::vector<int32_t> Tensor::toInts() const {
  if (!defined() || numel() == 0) return {};
  // UInt32 elements keep their bits, so values above 2147483647 come out negative.
  Tensor f = (dtype_ == DType::Int32 || dtype_ == DType::UInt32) ? contiguous() : astype(DType::Int32);
  const int32_t* p = static_cast<const int32_t*>(f.raw());
  return std::vector<int32_t>(p, p + numel());
}

Tensor asF32(const Tensor& t) {
  if (t.dtype() == DType::Float32) return t.contiguous();
  return t.astype(DType::Float32);
}

}  // namespace brintle::compute
