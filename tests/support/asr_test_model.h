// A small generated Qwen3-ASR model directory for recognizer tests: written
// by tools/make_test_model.py through support/generated_model.h (random weights of a reduced architecture, the
// real tokenizer files) into a temporary directory, with the architecture
// records read back from its "brintle_test_config.json".
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "qwen3asr/config.h"
#include "support/temp_dir.h"
#include "support/generated_model.h"

namespace brintle::testsupport {

struct GeneratedModel {
  std::filesystem::path dir;
  qwen3asr::Qwen3AudioEncoderConfig audio;
  qwen3asr::TextDecoderConfig text;
};

// Runs the generator (support/generated_model.h); `extraArgs` are appended to
// its command line. Returns no value when the generator or the tokenizer
// files are not available, and throws when they are but generation fails.
inline std::optional<GeneratedModel> generateModel(const std::filesystem::path& out, const std::string& extraArgs) {
  if (!modelGeneratorAvailable()) return std::nullopt;
  generateModelDir(out, extraArgs);
  std::ifstream in(out / "brintle_test_config.json");
  nlohmann::json j = nlohmann::json::parse(in);
  GeneratedModel m;
  m.dir = out;
  const auto& a = j.at("audio");
  m.audio.dModel = a.at("dModel");
  m.audio.encoderAttentionHeads = a.at("encoderAttentionHeads");
  m.audio.encoderFFNDim = a.at("encoderFFNDim");
  m.audio.encoderLayers = a.at("encoderLayers");
  m.audio.numMelBins = a.at("numMelBins");
  m.audio.outputDim = a.at("outputDim");
  m.audio.downsampleHiddenSize = a.at("downsampleHiddenSize");
  m.audio.nWindow = a.at("nWindow");
  m.audio.nWindowInfer = a.at("nWindowInfer");
  m.audio.layerNormEps = a.at("layerNormEps");
  m.audio.convOutInputDim = a.at("convOutInputDim");
  const auto& t = j.at("text");
  m.text.vocabSize = t.at("vocabSize");
  m.text.hiddenSize = t.at("hiddenSize");
  m.text.numLayers = t.at("numLayers");
  m.text.numHeads = t.at("numHeads");
  m.text.numKVHeads = t.at("numKVHeads");
  m.text.headDim = t.at("headDim");
  m.text.intermediateSize = t.at("intermediateSize");
  m.text.rmsNormEps = t.at("rmsNormEps");
  m.text.ropeTheta = t.at("ropeTheta");
  m.text.groupSize = t.at("groupSize");
  m.text.bits = t.at("bits");
  return m;
}

// The reduced architecture the recognizer tests use: two layers each, narrow
// widths, the full vocabulary (the prompt's special ids must exist).
inline const char* kTinyModelArgs =
    "--layers 2 --d-model 64 --encoder-heads 2 --encoder-ffn 128 --conv-channels 16 "
    "--hidden 64 --intermediate 128 --heads 2 --kv-heads 1 --head-dim 32";

}  // namespace brintle::testsupport
