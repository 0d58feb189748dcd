// Runs the C++ network on inputs given as .npy files and writes its outputs as
// .npy files for the Python reference comparison (compare_*.py).
//
//   qwen3asr_ref_driver encode MODEL_DIR OUT_DIR cached|contiguous MEL.npy...
//     Sequential encoder calls on one encoder (mel [bands, T] each); writes
//     enc_<i>.npy and ids.txt (the leading-block identity of each call or "none").
//   qwen3asr_ref_driver decode MODEL_DIR OUT_DIR PREFIX_IDS AUDIO.npy SUFFIX_IDS STEPS
//     Ids are comma-separated. Runs the prompt (prefix ids, audio embeddings
//     [A, hidden], suffix ids) through the decoder in every form and writes:
//       hidden.npy          normalised hidden states of the whole prompt (pair form, no cache)
//       logits_pair.npy     last-position logits of that call
//       logits_pair_cached.npy  prefix first, then the rest with the returned pairs
//       logits_cache.npy    prefix then rest through TextLayerKVCache (step 256)
//       logits_preload.npy  rest through caches preloaded from the prefix pairs (step 16)
//       tokens.npy, step_logits.npy  greedy continuation of STEPS tokens from the filled cache
//   qwen3asr_ref_driver mel SAMPLES.npy OUT.npy
//     Log-mel features [128, T] of 16 kHz samples (WhisperFeatureExtractor).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "compute/ops.h"
#include "qwen3asr/audio_encoder.h"
#include "qwen3asr/diagnostics_io.h"
#include "qwen3asr/features.h"
#include "qwen3asr/text_decoder.h"
#include "qwen3asr/weight_loader.h"

using namespace brintle;
using namespace brintle::qwen3asr;
using compute::Tensor;

namespace {

std::vector<int32_t> parseIds(const std::string& s) {
  std::vector<int32_t> ids;
  std::stringstream ss(s);
  std::string tok;
  while (std::getline(ss, tok, ','))
    if (!tok.empty()) ids.push_back(std::stoi(tok));
  return ids;
}

Tensor idsTensor(const std::vector<int32_t>& ids) {
  return Tensor::fromInts(ids, {1, static_cast<int64_t>(ids.size())});
}

Tensor lastLogits(const QuantizedTextModel& m, const Tensor& hidden) {
  const int64_t l = hidden.dim(1);
  return m.embedTokens.asLinear(hidden.slice(1, l - 1, l).reshape({1, hidden.dim(2)})).reshape({-1});
}

int runEncode(int argc, char** argv) {
  const std::string modelDir = argv[2], out = argv[3], mode = argv[4];
  auto [ac, tc] = diag::readTestConfig(modelDir);
  Qwen3AudioEncoder enc(ac);
  WeightLoader::loadWeights(enc, modelDir);
  std::ofstream ids(out + "/ids.txt");
  for (int i = 5; i < argc; ++i) {
    Tensor mel = diag::readNpy(argv[i]);
    mel = mel.reshape({1, mel.dim(0), mel.dim(1)});
    Tensor y = mode == "cached" ? enc(mel) : enc.encodeContiguous(mel, compute::DType::Float32);
    diag::writeNpy(out + "/enc_" + std::to_string(i - 5) + ".npy", y);
    auto id = enc.lastLeadingBlockCacheId();
    ids << (mode == "cached" && id ? std::to_string(*id) : std::string("none")) << "\n";
  }
  return 0;
}

int runDecode(char** argv) {
  const std::string modelDir = argv[2], out = argv[3];
  const auto prefix = parseIds(argv[4]);
  Tensor audio = diag::readNpy(argv[5]);
  const auto suffix = parseIds(argv[6]);
  const int steps = std::stoi(argv[7]);
  auto [ac, tc] = diag::readTestConfig(modelDir);
  QuantizedTextModel model(tc);
  WeightLoader::loadTextDecoderWeights(model, modelDir);

  Tensor prefixEmb = model.embeddings(idsTensor(prefix));
  Tensor rest = compute::concatenate(
      {audio.reshape({1, audio.dim(0), audio.dim(1)}), model.embeddings(idsTensor(suffix))}, 1);
  Tensor full = compute::concatenate({prefixEmb, rest}, 1);

  auto [hidden, pairs] = model(std::nullopt, full);
  diag::writeNpy(out + "/hidden.npy", hidden.reshape({hidden.dim(1), hidden.dim(2)}));
  diag::writeNpy(out + "/logits_pair.npy", lastLogits(model, hidden));

  auto [h1, prefixPairs] = model(std::nullopt, prefixEmb);
  auto [h2, allPairs] = model(std::nullopt, rest, std::nullopt, prefixPairs);
  diag::writeNpy(out + "/logits_pair_cached.npy", lastLogits(model, h2));

  KVCacheList preload = model.makeKVCache(prefixPairs, 16);
  diag::writeNpy(out + "/logits_preload.npy",
                 lastLogits(model, model.callWithKVCache(std::nullopt, rest, std::nullopt, preload)));

  KVCacheList caches = model.makeKVCache(256);
  model.callWithKVCache(idsTensor(prefix), std::nullopt, std::nullopt, caches);
  Tensor logits = lastLogits(model, model.callWithKVCache(std::nullopt, rest, std::nullopt, caches));
  diag::writeNpy(out + "/logits_cache.npy", logits);

  std::vector<int32_t> tokens;
  std::vector<Tensor> stepLogits;
  for (int s = 0; s < steps; ++s) {
    const int32_t t = compute::argmax(logits).toInts()[0];
    tokens.push_back(t);
    stepLogits.push_back(logits.reshape({1, -1}));
    logits = lastLogits(model, model.callWithKVCache(idsTensor({t}), std::nullopt, std::nullopt, caches));
  }
  diag::writeNpy(out + "/tokens.npy", Tensor::fromInts(tokens, {static_cast<int64_t>(tokens.size())}));
  if (!stepLogits.empty()) diag::writeNpy(out + "/step_logits.npy", compute::concatenate(stepLogits, 0));
  return 0;
}

int runMel(char** argv) {
  Tensor samples = diag::readNpy(argv[2]);
  const auto v = samples.toFloats();
  WhisperFeatureExtractor fe;
  diag::writeNpy(argv[3], fe.extractFeatures(v));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "encode" && argc >= 5) return runEncode(argc, argv);
    if (cmd == "decode" && argc == 8) return runDecode(argv);
    if (cmd == "mel" && argc == 4) return runMel(argv);
    std::fprintf(stderr, "usage: qwen3asr_ref_driver encode|decode ...\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qwen3asr_ref_driver: %s\n", e.what());
    return 1;
  }
}
