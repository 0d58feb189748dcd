#include "qwen3asr/weight_loader.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "compute/safetensors.h"
#include "runtime/json_output.h"

namespace brintle::qwen3asr {

namespace fs = std::filesystem;

WeightLoadingError::WeightLoadingError(Kind kind, std::string payload, const std::string& message)
    : std::runtime_error(message), kind_(kind), payload_(std::move(payload)) {}

WeightLoadingError WeightLoadingError::noWeightsFound(const std::string& directory) {
  return {Kind::noWeightsFound, directory, "No safetensors files found in: " + directory};
}

WeightLoadingError WeightLoadingError::incompatibleWeights(const std::string& text) {
  return {Kind::incompatibleWeights, text, "Incompatible weights: " + text};
}

WeightLoadingError WeightLoadingError::missingRequiredWeight(const std::string& text) {
  return {Kind::missingRequiredWeight, text, "Missing required weight: " + text};
}

namespace {

// A plain progress line on standard output, kept whole against JSON events.
void progressLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(runtime::outputLock());
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool isFloat(DType t) { return t == DType::Float32 || t == DType::Float16 || t == DType::BFloat16; }

const Tensor* find(const WeightMap& weights, const std::string& key) {
  auto it = weights.find(key);
  return it == weights.end() ? nullptr : &it->second;
}

void take(Tensor& slot, const std::string& key, const WeightMap& weights) {
  if (const Tensor* t = find(weights, key)) CommonWeightLoader::installTensor(slot, key, *t);
}

// Quantization scales and biases keep their stored float type (bfloat16 in
// the checkpoints): the quantized kernels read float32, float16 and bfloat16
// directly, so keeping them is exact and halves their share of the bytes
// streamed per generated token. Only when the two differ in type are both
// made float32 (the kernels need one type for the pair).
void takeScalePair(Tensor& scales, Tensor& biases, const std::string& prefix, const WeightMap& weights) {
  if (const Tensor* t = find(weights, prefix + ".scales"))
    CommonWeightLoader::installTensor(scales, prefix + ".scales", *t, true);
  if (const Tensor* t = find(weights, prefix + ".biases"))
    CommonWeightLoader::installTensor(biases, prefix + ".biases", *t, true);
  if (scales.defined() && biases.defined() && scales.dtype() != biases.dtype()) {
    if (scales.dtype() != DType::Float32) scales = scales.astype(DType::Float32);
    if (biases.dtype() != DType::Float32) biases = biases.astype(DType::Float32);
  }
}

// Names every parameter of a network not supplied by any file.
template <class Net>
void requireComplete(Net& net, const std::set<std::string>& supplied, const std::string& prefix) {
  std::vector<std::string> missing;
  net.visitParameters([&](const std::string& name, Tensor&) {
    if (!supplied.count(name)) missing.push_back(prefix + name);
  });
  if (missing.empty()) return;
  std::string text = missing.front();
  if (missing.size() > 1) text += " (and " + std::to_string(missing.size() - 1) + " more)";
  throw WeightLoadingError::missingRequiredWeight(text);
}

// Re-raises a shape/dtype mismatch with the checkpoint's full key.
[[noreturn]] void rethrowWithPrefix(const WeightLoadingError& e, const std::string& prefix) {
  if (e.kind() == WeightLoadingError::Kind::incompatibleWeights)
    throw WeightLoadingError::incompatibleWeights(prefix + e.payload());
  throw e;
}

}  // namespace

// ---------------------------------------------------------------- common

namespace CommonWeightLoader {

void installTensor(Tensor& slot, const std::string& key, const Tensor& loaded, bool keepFloatType) {
  Tensor value = loaded;
  if (slot.defined()) {
    const bool floatSlot = isFloat(slot.dtype());
    const bool kindFits = floatSlot ? isFloat(loaded.dtype()) : loaded.dtype() == slot.dtype();
    if (!kindFits || loaded.shape() != slot.shape()) {
      throw WeightLoadingError::incompatibleWeights(
          key + " is " + compute::dtypeName(loaded.dtype()) + " " + compute::shapeString(loaded.shape()) +
          ", expected " + compute::dtypeName(slot.dtype()) + " " + compute::shapeString(slot.shape()));
    }
  }
  if (!keepFloatType && isFloat(value.dtype()) && value.dtype() != DType::Float32) value = value.astype(DType::Float32);
  slot = value;
}

void applyLinearWeights(Linear& layer, const std::string& prefix, const WeightMap& weights) {
  take(layer.weight, prefix + ".weight", weights);
  if (layer.hasBias) take(layer.bias, prefix + ".bias", weights);
}

void applyLayerNormWeights(LayerNorm& layer, const std::string& prefix, const WeightMap& weights) {
  take(layer.weight, prefix + ".weight", weights);
  take(layer.bias, prefix + ".bias", weights);
}

void applyRMSNormWeights(RMSNorm& layer, const std::string& prefix, const WeightMap& weights) {
  take(layer.weight, prefix + ".weight", weights);
}

void applyQuantizedLinearWeights(QuantizedLinear& layer, const std::string& prefix, const WeightMap& weights) {
  take(layer.matrix.weight, prefix + ".weight", weights);
  takeScalePair(layer.matrix.scales, layer.matrix.biases, prefix, weights);
  if (layer.hasBias) take(layer.bias, prefix + ".bias", weights);
}

void applyQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& prefix,
                                    const WeightMap& weights) {
  take(layer.table.weight, prefix + ".weight", weights);
  takeScalePair(layer.table.scales, layer.table.biases, prefix, weights);
}

}  // namespace CommonWeightLoader

// ---------------------------------------------------------------- checkpoint scheme

namespace WeightLoader {

using namespace CommonWeightLoader;

std::vector<std::string> safetensorFiles(const std::string& directory) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".safetensors") files.push_back(p);
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  if (files.empty()) throw WeightLoadingError::noWeightsFound(directory);
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.string());
  return out;
}

WeightMap stripPrefix(const WeightMap& weights, const std::string& prefix, bool keepUnprefixed) {
  WeightMap out;
  for (const auto& [key, t] : weights) {
    if (key.compare(0, prefix.size(), prefix) == 0)
      out[key.substr(prefix.size())] = t;
    else if (keepUnprefixed)
      out[key] = t;
  }
  return out;
}

void applyConv2dWeights(Conv2d& conv, const std::string& prefix, const WeightMap& weights, bool transposePyTorch) {
  if (const Tensor* w = find(weights, prefix + ".weight")) {
    Tensor t = transposePyTorch ? w->transpose({0, 2, 3, 1}).contiguous() : *w;
    installTensor(conv.weight, prefix + ".weight", t);
  }
  take(conv.bias, prefix + ".bias", weights);
}

void applyEncoderLayerWeights(AudioEncoderLayer& layer, const std::string& prefix, const WeightMap& weights) {
  applyLinearWeights(layer.selfAttn.qProj, prefix + ".self_attn.q_proj", weights);
  applyLinearWeights(layer.selfAttn.kProj, prefix + ".self_attn.k_proj", weights);
  applyLinearWeights(layer.selfAttn.vProj, prefix + ".self_attn.v_proj", weights);
  applyLinearWeights(layer.selfAttn.outProj, prefix + ".self_attn.out_proj", weights);
  applyLayerNormWeights(layer.selfAttnLayerNorm, prefix + ".self_attn_layer_norm", weights);
  applyLayerNormWeights(layer.finalLayerNorm, prefix + ".final_layer_norm", weights);
  applyLinearWeights(layer.fc1, prefix + ".fc1", weights);
  applyLinearWeights(layer.fc2, prefix + ".fc2", weights);
}

void applyAudioEncoderComponents(Qwen3AudioEncoder& encoder, const WeightMap& weights, bool transposeConv2dPyTorch) {
  applyConv2dWeights(encoder.conv2d1, "conv2d1", weights, transposeConv2dPyTorch);
  applyConv2dWeights(encoder.conv2d2, "conv2d2", weights, transposeConv2dPyTorch);
  applyConv2dWeights(encoder.conv2d3, "conv2d3", weights, transposeConv2dPyTorch);
  applyLinearWeights(encoder.convOut, "conv_out", weights);
  applyLayerNormWeights(encoder.lnPost, "ln_post", weights);
  applyLinearWeights(encoder.proj1, "proj1", weights);
  applyLinearWeights(encoder.proj2, "proj2", weights);
  for (size_t i = 0; i < encoder.layers.size(); ++i)
    applyEncoderLayerWeights(encoder.layers[i], "layers." + std::to_string(i), weights);
  encoder.resetDerivedWeights();
}

void applyQuantizedDecoderLayerWeights(QuantizedTextDecoderLayer& layer, const std::string& prefix,
                                       const WeightMap& weights) {
  applyQuantizedLinearWeights(layer.selfAttn.qProj, prefix + ".self_attn.q_proj", weights);
  applyQuantizedLinearWeights(layer.selfAttn.kProj, prefix + ".self_attn.k_proj", weights);
  applyQuantizedLinearWeights(layer.selfAttn.vProj, prefix + ".self_attn.v_proj", weights);
  applyQuantizedLinearWeights(layer.selfAttn.oProj, prefix + ".self_attn.o_proj", weights);
  applyRMSNormWeights(layer.selfAttn.qNorm, prefix + ".self_attn.q_norm", weights);
  applyRMSNormWeights(layer.selfAttn.kNorm, prefix + ".self_attn.k_norm", weights);
  applyRMSNormWeights(layer.inputLayerNorm, prefix + ".input_layernorm", weights);
  applyRMSNormWeights(layer.postAttentionLayerNorm, prefix + ".post_attention_layernorm", weights);
  applyQuantizedLinearWeights(layer.mlp.gateProj, prefix + ".mlp.gate_proj", weights);
  applyQuantizedLinearWeights(layer.mlp.upProj, prefix + ".mlp.up_proj", weights);
  applyQuantizedLinearWeights(layer.mlp.downProj, prefix + ".mlp.down_proj", weights);
}

void applyQuantizedTextDecoderComponents(QuantizedTextModel& model, const WeightMap& weights) {
  for (auto& l : model.layers) l.dropFusedProjections();  // stale once new weights arrive
  applyQuantizedEmbeddingWeights(model.embedTokens, "embed_tokens", weights);
  applyRMSNormWeights(model.norm, "norm", weights);
  for (size_t i = 0; i < model.layers.size(); ++i)
    applyQuantizedDecoderLayerWeights(model.layers[i], "layers." + std::to_string(i), weights);
}

void loadWeights(Qwen3AudioEncoder& encoder, const std::string& directory) {
  const auto files = safetensorFiles(directory);
  progressLine("Found " + std::to_string(files.size()) + " safetensor files");
  const std::string prefix = "audio_tower.";
  size_t total = 0;
  std::set<std::string> supplied;
  for (const auto& file : files) {
    progressLine("Loading: " + fs::path(file).filename().string());
    WeightMap weights = stripPrefix(compute::loadSafetensors(file), prefix, false);
    if (weights.empty()) continue;
    try {
      applyAudioEncoderComponents(encoder, weights, false);
    } catch (const WeightLoadingError& e) {
      rethrowWithPrefix(e, prefix);
    }
    total += weights.size();
    for (const auto& kv : weights) supplied.insert(kv.first);
  }
  progressLine("Applied weights to audio encoder (" + std::to_string(encoder.layers.size()) + " layers, " +
               std::to_string(total) + " tensors)");
  requireComplete(encoder, supplied, prefix);
}

void loadTextDecoderWeights(QuantizedTextModel& model, const std::string& directory) {
  const auto files = safetensorFiles(directory);
  const std::string prefix = "model.";
  size_t total = 0;
  std::set<std::string> supplied;
  for (const auto& file : files) {
    WeightMap weights = stripPrefix(compute::loadSafetensors(file), prefix, false);
    if (weights.empty()) continue;
    try {
      applyQuantizedTextDecoderComponents(model, weights);
    } catch (const WeightLoadingError& e) {
      rethrowWithPrefix(e, prefix);
    }
    total += weights.size();
    for (const auto& kv : weights) supplied.insert(kv.first);
  }
  progressLine("Applied weights to text decoder (" + std::to_string(model.layers.size()) + " layers, " +
               std::to_string(total) + " tensors)");
  requireComplete(model, supplied, prefix);
  model.prepareFusedProjections();
}

}  // namespace WeightLoader

}  // namespace brintle::qwen3asr
