// Tensor: an element type, a shape (outermost axis first), strides in elements
// and a shared storage block. Storage is either owned (allocated through the
// buffer cache) or a view of memory someone else owns (an mmapped weight file),
// kept alive by the shared owner handle.
//
// Evaluation is eager: every operation computes its result before returning.
// Views (reshape of a contiguous tensor, slice, transpose) share storage and
// copy nothing; contiguous() and astype() copy when they must.
//
// Thread-safety: a Tensor is a value handle; concurrent reads are fine,
// concurrent writes to the same storage are the caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brintle::compute {

enum class DType : uint8_t { Float32, Float16, BFloat16, Int32, UInt32 };

size_t dtypeSize(DType t);
const char* dtypeName(DType t);  // "float32", "float16", "bfloat16", "int32", "uint32"

using Shape = std::vector<int64_t>;
std::string shapeString(const Shape& s);  // "[1, 104, 1024]"
int64_t shapeNumel(const Shape& s);

// A block of bytes. Owned blocks come from and return to the buffer cache.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual void* data() = 0;
  virtual size_t size() const = 0;
};

class Tensor {
 public:
  Tensor() = default;  // empty: no storage, shape {0}

  // Uninitialised contiguous tensor (contents unspecified).
  static Tensor empty(DType t, Shape shape);
  static Tensor zeros(DType t, Shape shape);
  static Tensor fromFloats(const std::vector<float>& v, Shape shape);
  static Tensor fromInts(const std::vector<int32_t>& v, Shape shape);
  // A view of foreign memory; `owner` keeps it alive. No copy.
  static Tensor wrap(std::shared_ptr<void> owner, void* data, DType t, Shape shape);

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  const std::vector<int64_t>& strides() const { return strides_; }
  int ndim() const { return static_cast<int>(shape_.size()); }
  int64_t dim(int axis) const;  // negative axis counts from the end
  int64_t numel() const;
  size_t nbytes() const { return static_cast<size_t>(numel()) * dtypeSize(dtype_); }
  bool defined() const { return storage_ != nullptr; }
  bool isContiguous() const;

  // Pointer to the first element of this view.
  void* raw() const;
  template <class T> T* data() const { return static_cast<T*>(raw()); }

  // Views (no copy). reshape() copies only when the tensor is not contiguous.
  Tensor reshape(Shape shape) const;
  Tensor slice(int axis, int64_t start, int64_t end, int64_t step = 1) const;
  Tensor transpose(const std::vector<int>& perm) const;
  Tensor expandDims(int axis) const;
  Tensor squeeze(int axis) const;

  // Copies.
  Tensor contiguous() const;  // returns *this when already contiguous
  Tensor copy() const;        // always a fresh contiguous copy
  Tensor astype(DType t) const;  // conversion (float16/bfloat16 <-> float32, int)

  // Element access for tests and small host-side logic (any dtype, via float).
  std::vector<float> toFloats() const;
  std::vector<int32_t> toInts() const;

 private:
  std::shared_ptr<Storage> storage_;
  size_t offset_ = 0;  // in elements
  DType dtype_ = DType::Float32;
  Shape shape_{0};
  std::vector<int64_t> strides_{1};
};

// Scalar conversions used by loaders and kernels.
float bf16ToFloat(uint16_t v);
uint16_t floatToBf16(float v);  // round to nearest even
float f16ToFloat(uint16_t v);
uint16_t floatToF16(float v);

}  // namespace brintle::compute
