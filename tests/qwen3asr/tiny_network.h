// Small networks with random parameters for the unit tests of this layer:
// reduced configurations, parameters filled in place, and the matching
// checkpoint maps (with "audio_tower." / "model." keys) for loader tests.
#pragma once

#include <cmath>
#include <map>
#include <random>
#include <string>

#include "compute/ops.h"
#include "qwen3asr/audio_encoder.h"
#include "qwen3asr/text_decoder.h"

namespace brintle::qwen3asr::testing {

inline Qwen3AudioEncoderConfig tinyAudioConfig() {
  Qwen3AudioEncoderConfig c;
  c.dModel = 32;
  c.encoderAttentionHeads = 2;
  c.encoderFFNDim = 48;
  c.encoderLayers = 2;
  c.outputDim = 64;
  c.downsampleHiddenSize = 4;
  // The first factor repeats downsampleHiddenSize, so the two must change together.
  c.convOutInputDim = 4 * 16;
  return c;
}

// The sizes depend on each other: 4 heads of 16 make the hidden size 64, which is also the audio
// outputDim. The 2 key/value heads give k_proj 2 * 16 = 32 rows; at 8 bits its 64 columns pack
// into 16 uint32 words, the [32, 16] that the loader tests expect.
inline TextDecoderConfig tinyTextConfig(int64_t bits = 4) {
  TextDecoderConfig c;
  c.vocabSize = 50;
  c.hiddenSize = 64;
  c.numLayers = 2;
  c.numHeads = 4;
  c.numKVHeads = 2;
  c.headDim = 16;
  c.intermediateSize = 128;
  c.bits = bits;
  return c;
}

// Every draw advances rng, so the values depend on the order of calls as well as on the seed.
inline Tensor randomTensor(std::mt19937& rng, const Shape& shape, float std, float mean = 0.0f) {
  std::normal_distribution<float> d(mean, std);
  std::vector<float> v(static_cast<size_t>(compute::shapeNumel(shape)));
  for (auto& x : v) x = d(rng);
  return Tensor::fromFloats(v, shape);
}

// Random float32 values of a sensible scale for every float parameter, by name.
inline Tensor randomFor(std::mt19937& rng, const std::string& name, const Shape& shape) {
  const bool isNorm = name.find("norm") != std::string::npos || name.find("ln_post") != std::string::npos;
  // The size check comes first because size() - 5 would wrap around for a shorter name and make
  // compare throw.
  const bool isBias = name.size() > 5 && name.compare(name.size() - 5, 5, ".bias") == 0;
  if (isNorm && !isBias) return randomTensor(rng, shape, 0.05f, 1.0f);
  // A norm's bias also lands here and is drawn around zero, while norm weights were drawn around
  // one above.
  if (isBias || shape.size() == 1) return randomTensor(rng, shape, 0.02f);
  // The first dimension is the output, so the rest multiply to the inputs per output: [48, 32]
  // gives 32 and a deviation of about 0.18, [4, 3, 3, 1] gives 9 and 1/3.
  int64_t fanIn = 1;
  for (size_t i = 1; i < shape.size(); ++i) fanIn *= shape[i];
  return randomTensor(rng, shape, 1.0f / std::sqrt(static_cast<float>(fanIn)));
}

inline void randomizeEncoder(Qwen3AudioEncoder& enc, unsigned seed) {
  std::mt19937 rng(seed);
  enc.visitParameters([&](const std::string& name, Tensor& t) { t = randomFor(rng, name, t.shape()); });
  // Has to follow the visit, which replaces the parameter tensors from outside the encoder.
  enc.resetDerivedWeights();
}

inline void randomizeQuantized(std::mt19937& rng, compute::QuantizedMatrix& m, float std) {
  // The packed weight's second dimension counts words, not columns, so the column count comes from
  // the groups in scales times the group size.
  const int64_t rows = m.weight.dim(0), cols = m.scales.dim(1) * m.groupSize;
  m = compute::quantize(randomTensor(rng, {rows, cols}, std), m.bits, m.groupSize);
}

// Goes field by field instead of through visitParameters, because the packed words, scales and
// biases of a matrix must come from one quantize call to agree.
inline void randomizeDecoder(QuantizedTextModel& model, unsigned seed) {
  std::mt19937 rng(seed);
  const auto& c = model.config();
  randomizeQuantized(rng, model.embedTokens.table, 0.5f);
  model.norm.weight = randomTensor(rng, {c.hiddenSize}, 0.05f, 1.0f);
  for (auto& l : model.layers) {
    const float sh = 1.0f / std::sqrt(static_cast<float>(c.hiddenSize));
    randomizeQuantized(rng, l.selfAttn.qProj.matrix, sh);
    randomizeQuantized(rng, l.selfAttn.kProj.matrix, sh);
    randomizeQuantized(rng, l.selfAttn.vProj.matrix, sh);
    // The output projection reads the joined heads, so its fan-in is numHeads * headDim, which
    // equals hiddenSize only by choice of configuration.
    randomizeQuantized(rng, l.selfAttn.oProj.matrix, 1.0f / std::sqrt(static_cast<float>(c.numHeads * c.headDim)));
    l.selfAttn.qNorm.weight = randomTensor(rng, {c.headDim}, 0.1f, 2.0f);
    l.selfAttn.kNorm.weight = randomTensor(rng, {c.headDim}, 0.1f, 2.0f);
    l.inputLayerNorm.weight = randomTensor(rng, {c.hiddenSize}, 0.05f, 1.0f);
    l.postAttentionLayerNorm.weight = randomTensor(rng, {c.hiddenSize}, 0.05f, 1.0f);
    randomizeQuantized(rng, l.mlp.gateProj.matrix, sh);
    randomizeQuantized(rng, l.mlp.upProj.matrix, sh);
    randomizeQuantized(rng, l.mlp.downProj.matrix, 1.0f / std::sqrt(static_cast<float>(c.intermediateSize)));
  }
}

// The checkpoint of a network: every parameter under prefix + its key.
template <class Net>
std::map<std::string, Tensor> checkpointOf(Net& net, const std::string& prefix) {
  std::map<std::string, Tensor> out;
  net.visitParameters([&](const std::string& name, Tensor& t) { out[prefix + name] = t; });
  return out;
}

// The batch size of 1 and the 128 bands are fixed; only the frame count varies.
inline Tensor randomMel(std::mt19937& rng, int64_t frames) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(128 * frames));
  for (auto& x : v) x = d(rng);
  return Tensor::fromFloats(v, {1, 128, frames});
}

}  // namespace brintle::qwen3asr::testing
