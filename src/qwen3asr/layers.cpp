#include "qwen3asr/layers.h"

namespace brintle::qwen3asr {

Linear::Linear(int64_t in, int64_t out, bool bias) : hasBias(bias) {
  weight = Tensor::zeros(DType::Float32, {out, in});
  if (bias) this->bias = Tensor::zeros(DType::Float32, {out});
}

Tensor Linear::operator()(const Tensor& x) const {
  return compute::linear(x, weight, hasBias ? &bias : nullptr);
}

void Linear::visit(const std::string& prefix, const ParameterVisitor& v) {
  v(prefix + ".weight", weight);
  if (hasBias) v(prefix + ".bias", bias);
}

LayerNorm::LayerNorm(int64_t dims, float eps_) : eps(eps_) {
  weight = Tensor::zeros(DType::Float32, {dims});
  bias = Tensor::zeros(DType::Float32, {dims});
}

Tensor LayerNorm::operator()(const Tensor& x) const { return compute::layerNorm(x, weight, bias, eps); }

void LayerNorm::visit(const std::string& prefix, const ParameterVisitor& v) {
  v(prefix + ".weight", weight);
  v(prefix + ".bias", bias);
}

RMSNorm::RMSNorm(int64_t dims, float eps_) : eps(eps_) {
  weight = Tensor::zeros(DType::Float32, {dims});
}

Tensor RMSNorm::operator()(const Tensor& x) const { return compute::rmsNorm(x, weight, eps); }

void RMSNorm::visit(const std::string& prefix, const ParameterVisitor& v) { v(prefix + ".weight", weight); }

Conv2d::Conv2d(int64_t in, int64_t out) {
  weight = Tensor::zeros(DType::Float32, {out, 3, 3, in});
  bias = Tensor::zeros(DType::Float32, {out});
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
  l.matrix.weight = Tensor::zeros(DType::UInt32, {out, in * bits / 32});
  l.matrix.scales = Tensor::zeros(DType::Float32, {out, in / groupSize});
  l.matrix.biases = Tensor::zeros(DType::Float32, {out, in / groupSize});
  l.hasBias = bias;
  if (bias) l.bias = Tensor::zeros(DType::Float32, {out});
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

size_t parameterBytes(const std::function<void(const ParameterVisitor&)>& walk) {
  size_t total = 0;
  walk([&](const std::string&, Tensor& t) {
    if (t.defined()) total += t.nbytes();
  });
  return total;
}

void emptyParameters(const std::function<void(const ParameterVisitor&)>& walk) {
  walk([](const std::string&, Tensor& t) { t = Tensor(); });
}

}  // namespace brintle::qwen3asr
