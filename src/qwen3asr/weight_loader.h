// Weight loading: finds the safetensors files of a model directory, renames
// the checkpoint keys ("audio_tower." for the encoder, "model." for the
// decoder) to the layers of the two networks and installs the tensors.
//
// Every file is mapped once (`Checkpoint::open`) and applied to both networks.
// The key of each parameter is the name the network's parameter walk
// (`visitParameters`, the layers' `visit`) gives it: that walk is the one list
// of checkpoint names, the apply steps below install whatever it names.
//
// Files are applied in file-name order, so a tensor present in two files ends
// with the value of the later one. Dense bfloat16 /
// float16 tensors are converted once to float32 as they are installed; packed
// uint32 words stay packed and are used straight from the mapping.
//
// Every installed tensor must fit its placeholder (shape and element kind) and
// every parameter must have been supplied once all files are applied;
// otherwise loading fails with a WeightLoadingError naming the key.
//
// Progress lines ("Found <n> safetensor files", "Loading: <name>",
// "Applied weights to ...") go to standard output under the output lock, or
// to the ProgressCapture of the loading thread while one lives.
// Not thread-safe with respect to the networks being loaded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qwen3asr/audio_encoder.h"
#include "qwen3asr/text_decoder.h"

namespace brintle::qwen3asr {

// Holds back the progress lines written on the constructing thread while it
// lives (a load that runs beside another one whose failure must come first);
// `replay` writes them in order. Lines not replayed are dropped. Nests.
class ProgressCapture {
 public:
  ProgressCapture();
  ~ProgressCapture();
  ProgressCapture(const ProgressCapture&) = delete;
  ProgressCapture& operator=(const ProgressCapture&) = delete;
  // Writes the lines held so far and clears them.
  void replay();

 private:
  friend void writeProgressLine(const std::string& text);
  std::vector<std::string> lines_;
  ProgressCapture* outer_;
};

class WeightLoadingError : public std::runtime_error {
 public:
  enum class Kind { noWeightsFound, incompatibleWeights, missingRequiredWeight };

  static WeightLoadingError noWeightsFound(const std::string& directory);
  static WeightLoadingError incompatibleWeights(const std::string& text);
  static WeightLoadingError missingRequiredWeight(const std::string& text);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  std::string description() const { return what(); }

 private:
  WeightLoadingError(Kind kind, std::string payload, const std::string& message);
  Kind kind_;
  std::string payload_;
};

using WeightMap = std::map<std::string, Tensor>;

// The tensors of a model directory's safetensors files, each file mapped once
// (tensors are views of the mappings), in file-name order.
struct Checkpoint {
  struct Shard {
    std::string fileName;
    WeightMap tensors;
  };
  std::vector<Shard> shards;

  // Maps every "*.safetensors" file of `directory` (see safetensorFiles); every
  // file's header is read and checked before any tensor is installed.
  // With `announce`, prints "Found <n> safetensor files" and one
  // "Loading: <file name>" line per file. Throws noWeightsFound, the
  // file-system error of the listing, or the reader's error for a bad file.
  static Checkpoint open(const std::string& directory, bool announce);

  // The tensor under `key` in the last file (by name) that holds it.
  const Tensor* find(const std::string& key) const;
};

// How the packed matrices of a checkpoint's decoder are quantized.
struct QuantizationParameters {
  int64_t bits = 4;
  int64_t groupSize = 64;
  bool operator==(const QuantizationParameters&) const = default;
};

namespace WeightLoader {

// Both networks from one mapping of the directory: the encoder's progress
// lines, then each network's summary line.
void loadModelWeights(Qwen3AudioEncoder& encoder, QuantizedTextModel& model, const std::string& directory);

void loadWeights(Qwen3AudioEncoder& encoder, const std::string& directory);
void loadTextDecoderWeights(QuantizedTextModel& model, const std::string& directory);
void loadWeights(Qwen3AudioEncoder& encoder, const Checkpoint& checkpoint);
void loadTextDecoderWeights(QuantizedTextModel& model, const Checkpoint& checkpoint);

// The quantization the checkpoint was written with: the "quantization" member
// ({"bits": b, "group_size": g}, integers) of the directory's "config.json"
// when that is a regular file and has one; otherwise worked out from the packed
// embedding table ("model.embed_tokens.weight" [V, H * b / 32] and ".scales"
// [V, H / g]) for a decoder of hidden size `hiddenSize`. Nothing when neither
// tells (no such member, no such tensors, widths that fit no whole b and g).
std::optional<QuantizationParameters> checkpointQuantization(const std::string& directory,
                                                             const Checkpoint& checkpoint, int64_t hiddenSize);

// Full paths of the directory's "*.safetensors" regular files (exact
// extension, links followed, no recursion), sorted by file name. Throws noWeightsFound when there is none and
// std::filesystem::filesystem_error when the directory cannot be listed.
std::vector<std::string> safetensorFiles(const std::string& directory);
WeightMap stripPrefix(const WeightMap& weights, const std::string& prefix, bool keepUnprefixed);

void applyAudioEncoderComponents(Qwen3AudioEncoder& encoder, const WeightMap& weights, bool transposeConv2dPyTorch);
void applyEncoderLayerWeights(AudioEncoderLayer& layer, const std::string& prefix, const WeightMap& weights);
void applyConv2dWeights(Conv2d& conv, const std::string& prefix, const WeightMap& weights, bool transposePyTorch);
void applyQuantizedTextDecoderComponents(QuantizedTextModel& model, const WeightMap& weights);
void applyQuantizedDecoderLayerWeights(QuantizedTextDecoderLayer& layer, const std::string& prefix,
                                       const WeightMap& weights);

}  // namespace WeightLoader

namespace CommonWeightLoader {

void applyLinearWeights(Linear& layer, const std::string& prefix, const WeightMap& weights);
void applyLayerNormWeights(LayerNorm& layer, const std::string& prefix, const WeightMap& weights);
void applyRMSNormWeights(RMSNorm& layer, const std::string& prefix, const WeightMap& weights);
void applyQuantizedLinearWeights(QuantizedLinear& layer, const std::string& prefix, const WeightMap& weights);
void applyQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& prefix,
                                    const WeightMap& weights);

// Installs `loaded` into `slot` under `key`: float tensors become float32
// (unless keepFloatType: quantization scales and biases stay as stored), the
// shape and element kind must match the placeholder (incompatibleWeights otherwise).
void installTensor(Tensor& slot, const std::string& key, const Tensor& loaded, bool keepFloatType = false);

}  // namespace CommonWeightLoader

}  // namespace brintle::qwen3asr
