/*
 * Gives each layer's parameters their shapes up front and forwards the arithmetic to the compute
 * operations. The visit methods pass mutable references under checkpoint names, so one walk serves
 * replacing, counting and emptying tensors. A parameter left out of visit would be missed by all
 * three.
 */
#include "qwen3asr/layers.h"

#include <sys/mman.h>

namespace brintle::qwen3asr {

Tensor placeholder(DType t, const Shape& shape) {
  const size_t bytes = static_cast<size_t>(compute::shapeNumel(shape)) * compute::dtypeSize(t);
  // mmap rejects a length of zero, so empty shapes take an ordinary tensor.
  if (bytes == 0) return Tensor::zeros(t, shape);
  void* p = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return Tensor::zeros(t, shape);
  // munmap needs the mapped length, so the deleter captures it; the mapping lasts as long as some
  // tensor shares this owner.
  std::shared_ptr<void> owner(p, [bytes](void* q) { munmap(q, bytes); });
  return Tensor::wrap(owner, p, t, shape);
}

Linear::Linear(int64_t in, int64_t out, bool bias) : hasBias(bias) {
  weight = placeholder(DType::Float32, {out, in});
  // The bool argument hides the member of the same name, hence this->.
  if (bias) this->bias = placeholder(DType::Float32, {out});
}

Tensor Linear::operator()(const Tensor& x) const {
  return compute::linear(x, weight, hasBias ? &bias : nullptr);
}

void Linear::visit(const std::string& prefix, const ParameterVisitor& v) {
  v(prefix + ".weight", weight);
  if (hasBias) v(prefix + ".bias", bias);
}

LayerNorm::LayerNorm(int64_t dims, float eps_) : eps(eps_) {
  weight = placeholder(DType::Float32, {dims});
  bias = placeholder(DType::Float32, {dims});
}

Tensor LayerNorm::operator()(const Tensor& x) const { return compute::layerNorm(x, weight, bias, eps); }

void LayerNorm::visit(const std::string& prefix, const ParameterVisitor& v) {
  v(prefix + ".weight", weight);
  v(prefix + ".bias", bias);
}

RMSNorm::RMSNorm(int64_t dims, float eps_) : eps(eps_) {
  weight = placeholder(DType::Float32, {dims});
}

Tensor RMSNorm::operator()(const Tensor& x) const { return compute::rmsNorm(x, weight, eps); }

void RMSNorm::visit(const std::string& prefix, const ParameterVisitor& v) { v(prefix + ".weight", weight); }

Conv2d::Conv2d(int64_t in, int64_t out) {
  weight = placeholder(DType::Float32, {out, 3, 3, in});
  bias = placeholder(DType::Float32, {out});
}

void Conv2d::visit(const std::string& prefix, const ParameterVisitor& v) {
  v(prefix + ".weight", weight);
  v(prefix + ".bias", bias);
}

QuantizedLinear QuantizedLinear::preQuantized(int64_t in, int64_t out, bool bias, int64_t groupSize,
                                              int64_t bits) {
  QuantizedLinear l;
  l.matrix.bits = static_cast<int>(bits);
  l.matrix.groupSize = static_cast<int>(groupSize);
  // Both divisions truncate, so in * bits must be a multiple of 32 and in a multiple of groupSize:
  // in = 1024 at 4 bits in groups of 64 gives 128 words and 16 scales per row.
  l.matrix.weight = placeholder(DType::UInt32, {out, in * bits / 32});
  l.matrix.scales = placeholder(DType::Float32, {out, in / groupSize});
  l.matrix.biases = placeholder(DType::Float32, {out, in / groupSize});
  l.hasBias = bias;
  if (bias) l.bias = placeholder(DType::Float32, {out});
  return l;
}

Tensor QuantizedLinear::operator()(const Tensor& x) const {
  return compute::quantizedLinear(x, matrix, hasBias ? &bias : nullptr);
}

void QuantizedLinear::visit(const std::string& prefix, const ParameterVisitor& v) {
  v(prefix + ".weight", matrix.weight);
  v(prefix + ".scales", matrix.scales);
  v(prefix + ".biases", matrix.biases);
  if (hasBias) v(prefix + ".bias", bias);
}

// Counts placeholders at their full size, although their pages take no memory; emptied parameters
// are skipped and add 0.
size_t parameterBytes(const std::function<void(const ParameterVisitor&)>& walk) {
  size_t total = 0;
  walk([&](const std::string&, Tensor& t) {
    if (t.defined()) total += t.nbytes();
  });
  return total;
}

void emptyParameters(const std::function<void(const ParameterVisitor&)>& walk) {
  // The shape goes with the data, so a module cannot run again until its parameters are replaced.
  walk([](const std::string&, Tensor& t) { t = Tensor(); });
}

}  // namespace brintle::qwen3asr
