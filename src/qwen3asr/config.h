// Architecture presets of the Qwen3-ASR network. The shape of the audio
// encoder and of the quantized text decoder is fixed by two value records;
// the model size (0.6B or 1.7B) and the decoder's bit width select one pair.
// Nothing here is read from the model directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brintle::qwen3asr {

struct Qwen3AudioEncoderConfig {
  int64_t dModel = 896;
  int64_t encoderAttentionHeads = 14;
  int64_t encoderFFNDim = 3584;
  int64_t encoderLayers = 18;
  int64_t numMelBins = 128;
  int64_t maxSourcePositions = 1500;  // carried, never enforced
  int64_t outputDim = 1024;
  int64_t downsampleHiddenSize = 480;
  int64_t convChunksize = 500;  // carried, never consulted
  int64_t nWindow = 50;         // a chunk is 2 * nWindow mel frames
  int64_t nWindowInfer = 800;   // attention window and leading-block length in frames
  float dropout = 0;
  float attentionDropout = 0;
  float activationDropout = 0;
  float layerNormEps = 1e-5f;
  int64_t convOutInputDim = 7680;

  bool operator==(const Qwen3AudioEncoderConfig&) const = default;
};

struct RopeScaling {
  std::string type;
  std::optional<float> factor;
  std::optional<int64_t> originalMaxPositionEmbeddings;
  bool operator==(const RopeScaling&) const = default;
};

struct TextDecoderConfig {
  int64_t vocabSize = 151936;
  int64_t hiddenSize = 1024;
  int64_t numLayers = 28;
  int64_t numHeads = 16;
  int64_t numKVHeads = 8;
  int64_t headDim = 128;
  int64_t intermediateSize = 3072;
  int64_t maxPositionEmbeddings = 65536;  // carried, never enforced
  float rmsNormEps = 1e-6f;
  float ropeTheta = 1000000.0f;
  std::optional<RopeScaling> ropeScaling;  // carried, not used by the rotary embedding
  bool tieWordEmbeddings = true;
  int64_t groupSize = 64;
  int64_t bits = 4;

  bool operator==(const TextDecoderConfig&) const = default;
};

enum class ASRModelSize { small, large };

// ASRModelSize.audioConfig: the encoder preset of the size.
Qwen3AudioEncoderConfig audioConfig(ASRModelSize size);
// ASRModelSize.textConfig(bits:): the decoder preset of the size. Bits 5 and 8
// are kept; any other value gives a 4-bit configuration.
TextDecoderConfig textConfig(ASRModelSize size, int64_t bits = 4);

}  // namespace brintle::qwen3asr
