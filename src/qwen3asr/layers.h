// Small building blocks shared by the audio encoder and the text decoder:
// dense and quantized linear layers, layer and RMS norms, 3x3 convolutions,
// and a named-parameter walk used for loading, memory accounting and freeing.
//
// Parameters start as zero placeholders of the shape and element type the
// checkpoint must supply (float32 for dense tensors, uint32 words for packed
// quantized matrices); the weight loader replaces them. Placeholders are
// read-only: parameters are replaced, never written in place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "compute/ops.h"
#include "compute/tensor.h"

namespace brintle::qwen3asr {

using compute::DType;
using compute::Shape;
using compute::Tensor;

// A read-only all-zero tensor that costs no memory until the weight loader
// replaces it (an untouched anonymous mapping).
Tensor placeholder(DType t, const Shape& shape);

// Visits (name, tensor) for every parameter of a module tree. Names are the
// checkpoint keys below the module's prefix ("layers.3.fc1.weight").
using ParameterVisitor = std::function<void(const std::string& name, Tensor& param)>;

struct Linear {
  Tensor weight;  // [out, in]
  Tensor bias;    // [out] when hasBias
  bool hasBias = true;

  Linear() = default;
  Linear(int64_t in, int64_t out, bool bias);
  Tensor operator()(const Tensor& x) const;
  void visit(const std::string& prefix, const ParameterVisitor& v);
};

struct LayerNorm {
  Tensor weight;
  Tensor bias;
  float eps = 1e-5f;

  LayerNorm() = default;
  LayerNorm(int64_t dims, float eps);
  Tensor operator()(const Tensor& x) const;
  void visit(const std::string& prefix, const ParameterVisitor& v);
};

struct RMSNorm {
  Tensor weight;
  float eps = 1e-6f;

  RMSNorm() = default;
  RMSNorm(int64_t dims, float eps);
  Tensor operator()(const Tensor& x) const;
  void visit(const std::string& prefix, const ParameterVisitor& v);
};

// 3x3 convolution, stride 2, padding 1, channels-last: weight [out, 3, 3, in].
struct Conv2d {
  Tensor weight;
  Tensor bias;

  Conv2d() = default;
  Conv2d(int64_t in, int64_t out);
  void visit(const std::string& prefix, const ParameterVisitor& v);
};

// Affine-quantized linear layer without activation quantization: the packed
// matrix is used directly by the matrix product.
struct QuantizedLinear {
  compute::QuantizedMatrix matrix;  // weight [out, in*bits/32] uint32, scales/biases [out, in/group]
  Tensor bias;                      // [out] when hasBias
  bool hasBias = false;

  QuantizedLinear() = default;
  // Zero placeholders shaped for a checkpoint of this geometry.
  static QuantizedLinear preQuantized(int64_t in, int64_t out, bool bias, int64_t groupSize,
                                      int64_t bits);
  Tensor operator()(const Tensor& x) const;
  void visit(const std::string& prefix, const ParameterVisitor& v);
};

// Sum of the byte sizes of every parameter reached by `walk`.
size_t parameterBytes(const std::function<void(const ParameterVisitor&)>& walk);
// Replaces every parameter reached by `walk` with an empty tensor.
void emptyParameters(const std::function<void(const ParameterVisitor&)>& walk);

}  // namespace brintle::qwen3asr
