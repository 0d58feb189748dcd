// Weight loading: the model directory's safetensors files mapped once and
// installed into the encoder and the decoder.
#include "qwen3asr/weight_loader.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "compute/safetensors.h"
#include "runtime/json_input.h"
#include "runtime/json_output.h"
#include "runtime/regular_file.h"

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
thread_local ProgressCapture* currentCapture = nullptr;
}  // namespace

ProgressCapture::ProgressCapture() : outer_(currentCapture) { currentCapture = this; }

ProgressCapture::~ProgressCapture() { currentCapture = outer_; }

// A plain progress line on standard output, kept whole against JSON events.
void writeProgressLine(const std::string& text) {
  if (currentCapture) {
    currentCapture->lines_.push_back(text);
    return;
  }
  std::lock_guard<std::mutex> lock(runtime::outputLock());
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void ProgressCapture::replay() {
  std::vector<std::string> lines = std::move(lines_);
  lines_.clear();
  ProgressCapture* self = currentCapture;
  currentCapture = self == this ? outer_ : self;
  for (const auto& line : lines) writeProgressLine(line);
  currentCapture = self;
}

namespace {

void progressLine(const std::string& text) { writeProgressLine(text); }

bool isFloat(DType t) { return t == DType::Float32 || t == DType::Float16 || t == DType::BFloat16; }

const Tensor* find(const WeightMap& weights, const std::string& key) {
  auto it = weights.find(key);
  return it == weights.end() ? nullptr : &it->second;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Installs, from `weights`, every parameter a module's walk names (keys the
// walk does not name are never read; a parameter without a key is left as it
// is). Convolution kernels, the only 4-D parameters, are permuted from the
// [out, in, rows, cols] layout first when `transposeConv`.
//
// Dense matrices (2-D ".weight") keep their stored float type as well: the
// float products read float16/bfloat16 matrices directly, so no float32 copy
// of a checkpoint matrix exists after loading.
//
// Quantization scales and biases (".scales", ".biases") keep their stored
// float type (bfloat16 in the checkpoints): the quantized kernels read
// float32, float16 and bfloat16 directly, so keeping them is exact and halves
// their share of the bytes streamed per generated token. Only when the two of
// one matrix differ in type are both made float32 (the kernels need one type
// for the pair).
void installWalked(const std::function<void(const ParameterVisitor&)>& walk, const WeightMap& weights,
                   bool transposeConv = false) {
  std::map<std::string, std::pair<Tensor*, Tensor*>> scalePairs;
  walk([&](const std::string& name, Tensor& slot) {
    const bool isScale = endsWith(name, ".scales"), isBias = endsWith(name, ".biases");
    if (isScale) scalePairs[name.substr(0, name.size() - 7)].first = &slot;
    if (isBias) scalePairs[name.substr(0, name.size() - 7)].second = &slot;
    const Tensor* loaded = find(weights, name);
    if (!loaded) return;
    if (transposeConv && slot.ndim() == 4) {
      CommonWeightLoader::installTensor(slot, name, loaded->transpose({0, 2, 3, 1}).contiguous());
    } else {
      // Dense matrices keep their stored 16-bit form (the products widen
      // them inside their packed panels); vectors and convolutions are made
      // float32.
      const bool denseMatrix = loaded->ndim() == 2 && endsWith(name, ".weight");
      CommonWeightLoader::installTensor(slot, name, *loaded, isScale || isBias || denseMatrix);
    }
  });
  for (auto& [stem, pair] : scalePairs) {
    if (!pair.first || !pair.second) continue;
    Tensor& scales = *pair.first;
    Tensor& biases = *pair.second;
    if (scales.defined() && biases.defined() && scales.dtype() != biases.dtype()) {
      if (scales.dtype() != DType::Float32) scales = scales.astype(DType::Float32);
      if (biases.dtype() != DType::Float32) biases = biases.astype(DType::Float32);
    }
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
  installWalked([&](const ParameterVisitor& v) { layer.visit(prefix, v); }, weights);
}

void applyLayerNormWeights(LayerNorm& layer, const std::string& prefix, const WeightMap& weights) {
  installWalked([&](const ParameterVisitor& v) { layer.visit(prefix, v); }, weights);
}

void applyRMSNormWeights(RMSNorm& layer, const std::string& prefix, const WeightMap& weights) {
  installWalked([&](const ParameterVisitor& v) { layer.visit(prefix, v); }, weights);
}

void applyQuantizedLinearWeights(QuantizedLinear& layer, const std::string& prefix, const WeightMap& weights) {
  installWalked([&](const ParameterVisitor& v) { layer.visit(prefix, v); }, weights);
}

void applyQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& prefix,
                                    const WeightMap& weights) {
  installWalked([&](const ParameterVisitor& v) { layer.visit(prefix, v); }, weights);
}

}  // namespace CommonWeightLoader

// ---------------------------------------------------------------- checkpoint scheme

namespace WeightLoader {

using namespace CommonWeightLoader;

std::vector<std::string> safetensorFiles(const std::string& directory) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const fs::path& p = entry.path();
    // Only regular files (links followed): a FIFO or a device is never opened.
    std::error_code ec;
    if (p.extension() == ".safetensors" && entry.is_regular_file(ec)) files.push_back(p);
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
  installWalked([&](const ParameterVisitor& v) { conv.visit(prefix, v); }, weights, transposePyTorch);
}

void applyEncoderLayerWeights(AudioEncoderLayer& layer, const std::string& prefix, const WeightMap& weights) {
  installWalked([&](const ParameterVisitor& v) { layer.visit(prefix, v); }, weights);
}

void applyAudioEncoderComponents(Qwen3AudioEncoder& encoder, const WeightMap& weights, bool transposeConv2dPyTorch) {
  installWalked([&](const ParameterVisitor& v) { encoder.visitParameters(v); }, weights, transposeConv2dPyTorch);
  encoder.resetDerivedWeights();
}

void applyQuantizedDecoderLayerWeights(QuantizedTextDecoderLayer& layer, const std::string& prefix,
                                       const WeightMap& weights) {
  installWalked([&](const ParameterVisitor& v) { layer.visit(prefix, v); }, weights);
}

void applyQuantizedTextDecoderComponents(QuantizedTextModel& model, const WeightMap& weights) {
  for (auto& l : model.layers) l.dropFusedProjections();  // stale once new weights arrive
  installWalked([&](const ParameterVisitor& v) { model.visitParameters(v); }, weights);
}

namespace {

// Applies each shard's keys under `prefix` in file order, then names the first
// parameter no shard supplied. Returns the number of keys that carried the prefix.
template <class Apply>
size_t applyShards(const Checkpoint& checkpoint, const std::string& prefix, std::set<std::string>& supplied,
                   const Apply& apply) {
  size_t total = 0;
  for (const auto& shard : checkpoint.shards) {
    WeightMap weights = stripPrefix(shard.tensors, prefix, false);
    if (weights.empty()) continue;
    try {
      apply(weights);
    } catch (const WeightLoadingError& e) {
      rethrowWithPrefix(e, prefix);
    }
    total += weights.size();
    for (const auto& kv : weights) supplied.insert(kv.first);
  }
  return total;
}

}  // namespace

void loadWeights(Qwen3AudioEncoder& encoder, const Checkpoint& checkpoint) {
  const std::string prefix = "audio_tower.";
  std::set<std::string> supplied;
  const size_t total = applyShards(checkpoint, prefix, supplied,
                                   [&](const WeightMap& w) { applyAudioEncoderComponents(encoder, w, false); });
  progressLine("Applied weights to audio encoder (" + std::to_string(encoder.layers.size()) + " layers, " +
               std::to_string(total) + " tensors)");
  requireComplete(encoder, supplied, prefix);
}

void loadTextDecoderWeights(QuantizedTextModel& model, const Checkpoint& checkpoint) {
  const std::string prefix = "model.";
  std::set<std::string> supplied;
  const size_t total = applyShards(checkpoint, prefix, supplied,
                                   [&](const WeightMap& w) { applyQuantizedTextDecoderComponents(model, w); });
  progressLine("Applied weights to text decoder (" + std::to_string(model.layers.size()) + " layers, " +
               std::to_string(total) + " tensors)");
  requireComplete(model, supplied, prefix);
  model.prepareFusedProjections();
}

void loadWeights(Qwen3AudioEncoder& encoder, const std::string& directory) {
  loadWeights(encoder, Checkpoint::open(directory, true));
}

void loadTextDecoderWeights(QuantizedTextModel& model, const std::string& directory) {
  loadTextDecoderWeights(model, Checkpoint::open(directory, false));
}

void loadModelWeights(Qwen3AudioEncoder& encoder, QuantizedTextModel& model, const std::string& directory) {
  const Checkpoint checkpoint = Checkpoint::open(directory, true);
  loadWeights(encoder, checkpoint);
  loadTextDecoderWeights(model, checkpoint);
}

}  // namespace WeightLoader

const Tensor* Checkpoint::find(const std::string& key) const {
  for (auto shard = shards.rbegin(); shard != shards.rend(); ++shard) {
    if (const Tensor* t = qwen3asr::find(shard->tensors, key)) return t;
  }
  return nullptr;
}

namespace WeightLoader {

namespace {

// The "quantization" member of config.json, if the file has a well-formed one.
// The file is only a description of the checkpoint: anything unreadable in it
// leaves the tensors to tell.
std::optional<QuantizationParameters> configuredQuantization(const std::string& directory) {
  constexpr size_t kMaxConfigBytes = 1 << 20;
  try {
    bool complete = false;
    const std::string text = runtime::readRegularFile(fs::path(directory) / "config.json", kMaxConfigBytes, &complete);
    if (!complete) return std::nullopt;
    const std::optional<runtime::Json> config = runtime::tryReadJson(text);
    if (!config || !config->is_object()) return std::nullopt;
    auto q = config->find("quantization");
    if (q == config->end() || !q->is_object()) return std::nullopt;
    auto bits = q->find("bits"), group = q->find("group_size");
    if (bits == q->end() || group == q->end() || !bits->is_number_integer() || !group->is_number_integer())
      return std::nullopt;
    return QuantizationParameters{bits->get<int64_t>(), group->get<int64_t>()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<QuantizationParameters> checkpointQuantization(const std::string& directory,
                                                             const Checkpoint& checkpoint, int64_t hiddenSize) {
  if (auto configured = configuredQuantization(directory)) return configured;
  const Tensor* words = checkpoint.find("model.embed_tokens.weight");
  const Tensor* scales = checkpoint.find("model.embed_tokens.scales");
  if (!words || !scales || words->ndim() != 2 || scales->ndim() != 2 || hiddenSize <= 0) return std::nullopt;
  const int64_t packedBits = words->dim(1) * 32, groups = scales->dim(1);
  if (packedBits % hiddenSize != 0 || groups <= 0 || hiddenSize % groups != 0) return std::nullopt;
  return QuantizationParameters{packedBits / hiddenSize, hiddenSize / groups};
}

}  // namespace WeightLoader

Checkpoint Checkpoint::open(const std::string& directory, bool announce) {
  const auto files = WeightLoader::safetensorFiles(directory);
  if (announce) progressLine("Found " + std::to_string(files.size()) + " safetensor files");
  Checkpoint checkpoint;
  for (const auto& file : files) {
    const std::string name = fs::path(file).filename().string();
    if (announce) progressLine("Loading: " + name);
    checkpoint.shards.push_back({name, compute::loadSafetensors(file)});
  }
  return checkpoint;
}

}  // namespace brintle::qwen3asr
