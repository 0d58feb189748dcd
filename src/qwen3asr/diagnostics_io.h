// Helpers for diagnostic tools and numeric comparisons: .npy files of float32
// or int32 tensors, and the architecture records of a generated test model
// ("brintle_test_config.json"; the model loader itself never reads it).
#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "compute/tensor.h"
#include "qwen3asr/config.h"

namespace brintle::qwen3asr::diag {

// Writes the tensor as a version 1.0 .npy file, replacing an existing file at that path. The data
// goes out as one raw block, so the tensor is made contiguous first to put its elements in C
// order. Throws if the file cannot be opened or a write fails.
inline void writeNpy(const std::string& path, const compute::Tensor& t0) {
  compute::Tensor t = t0.contiguous();
  const char* descr = "<f4";
  // Int32 keeps its type; every other type is stored as float32, so a round trip through readNpy
  // does not restore the original dtype.
  if (t.dtype() == compute::DType::Int32) descr = "<i4";
  else if (t.dtype() != compute::DType::Float32) t = t.astype(compute::DType::Float32);
  std::string shape = "(";
  for (size_t i = 0; i < t.shape().size(); ++i) shape += std::to_string(t.shape()[i]) + ",";
  // A one-element tuple needs its trailing comma, so [5] stays "(5,)" while [2, 3] becomes
  // "(2,3)". A scalar gives "()".
  if (t.shape().size() > 1) shape.pop_back();
  shape += ")";
  // Spaces pad the header so that the data starts at a multiple of 64 bytes: 10 bytes of magic,
  // version and length field, the text, and 1 newline. For float32 [2, 3] the text has 58
  // characters, 10 + 58 + 1 = 69, so 59 spaces bring the total to 128.
  std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64) header += ' ';
  header += '\n';
  std::ofstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write("\x93NUMPY\x01\x00", 8);
  // The length counts the padding and the newline, so it is taken only after both are appended.
  const uint16_t hl = static_cast<uint16_t>(header.size());
  f.write(reinterpret_cast<const char*>(&hl), 2);
  f.write(header.data(), static_cast<std::streamsize>(header.size()));
  f.write(static_cast<const char*>(t.raw()), static_cast<std::streamsize>(t.nbytes()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Reads a little-endian float32 (or int32, converted) C-order .npy file.
inline compute::Tensor readNpy(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  char magic[8];
  f.read(magic, 8);
  if (!f || std::string(magic, 6) != "\x93NUMPY") throw std::runtime_error("not an npy file: " + path);
  // Major version 1 stores the header length in 2 bytes, later versions in 4.
  uint32_t hl = 0;
  if (magic[6] == 1) {
    uint16_t h16 = 0;
    f.read(reinterpret_cast<char*>(&h16), 2);
    hl = h16;
  } else {
    f.read(reinterpret_cast<char*>(&hl), 4);
  }
  std::string header(hl, ' ');
  f.read(header.data(), hl);
  // The result keeps the file's type: "<i4" gives an Int32 tensor, "<f4" a Float32 one.
  const bool isInt = header.find("'<i4'") != std::string::npos;
  if (!isInt && header.find("'<f4'") == std::string::npos) throw std::runtime_error("npy: need <f4 or <i4: " + path);
  if (header.find("'fortran_order': True") != std::string::npos) throw std::runtime_error("npy: fortran order");
  compute::Shape shape;
  auto lp = header.find('(', header.find("'shape'"));
  auto rp = header.find(')', lp);
  std::string dims = header.substr(lp + 1, rp - lp - 1);
  // Blank pieces are skipped: "(2, 3)" gives [2, 3], "(5,)" gives [5], and "()" leaves the shape
  // empty.
  size_t pos = 0;
  while (pos < dims.size()) {
    size_t comma = dims.find(',', pos);
    std::string tok = dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (tok.find_first_not_of(' ') != std::string::npos) shape.push_back(std::stoll(tok));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  compute::Tensor t = compute::Tensor::empty(isInt ? compute::DType::Int32 : compute::DType::Float32, shape);
  f.read(static_cast<char*>(t.raw()), static_cast<std::streamsize>(t.nbytes()));
  // Too little data fails here; bytes after the tensor's data are ignored.
  if (!f) throw std::runtime_error("npy: short file " + path);
  return t;
}

// The architecture records stored beside a generated test model.
inline std::pair<Qwen3AudioEncoderConfig, TextDecoderConfig> readTestConfig(const std::string& modelDir) {
  std::ifstream f(modelDir + "/brintle_test_config.json");
  if (!f) throw std::runtime_error("no brintle_test_config.json in " + modelDir);
  // Malformed JSON or a missing key throws. Fields not assigned below, such as maxSourcePositions
  // and tieWordEmbeddings, keep their small-model defaults.
  nlohmann::json j = nlohmann::json::parse(f);
  const auto& a = j.at("audio");
  const auto& t = j.at("text");
  Qwen3AudioEncoderConfig ac;
  ac.dModel = a.at("dModel");
  ac.encoderAttentionHeads = a.at("encoderAttentionHeads");
  ac.encoderFFNDim = a.at("encoderFFNDim");
  ac.encoderLayers = a.at("encoderLayers");
  ac.numMelBins = a.at("numMelBins");
  ac.outputDim = a.at("outputDim");
  ac.downsampleHiddenSize = a.at("downsampleHiddenSize");
  ac.nWindow = a.at("nWindow");
  ac.nWindowInfer = a.at("nWindowInfer");
  ac.layerNormEps = a.at("layerNormEps");
  ac.convOutInputDim = a.at("convOutInputDim");
  TextDecoderConfig tc;
  tc.vocabSize = t.at("vocabSize");
  tc.hiddenSize = t.at("hiddenSize");
  tc.numLayers = t.at("numLayers");
  tc.numHeads = t.at("numHeads");
  tc.numKVHeads = t.at("numKVHeads");
  tc.headDim = t.at("headDim");
  tc.intermediateSize = t.at("intermediateSize");
  tc.rmsNormEps = t.at("rmsNormEps");
  tc.ropeTheta = t.at("ropeTheta");
  tc.groupSize = t.at("groupSize");
  // Taken as stored, without textConfig's fallback to 4 bits.
  tc.bits = t.at("bits");
  return {ac, tc};
}

}  // namespace brintle::qwen3asr::diag
