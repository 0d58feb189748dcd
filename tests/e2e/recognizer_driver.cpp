// Drives a loaded Qwen3ASRModel the way the streaming engine does and prints
// what it returns, for the end-to-end comparison with the torch reference
// (tests/e2e/recognizer_reference_test.py).
//
//   e2e_recognizer_driver MODEL_DIR MODEL_ID JOB.json
//
// JOB.json: {"mel": [{"audio": A.npy, "out": M.npy}, ...],
//            "encode": ["text", ...],
//            "calls": [{"audio": A.npy, "maxTokens": N, "language": "English"|null,
//                       "context": "..."|null, "prefixTokens": [ids],
//                       "clearCaches": false}, ...]}
// Audio files are float32 .npy sample vectors at 16 kHz. "mel" writes the
// recognizer's own log-mel features of each audio; "encode" tokenizes texts
// with the loaded tokenizer; "calls" run transcribeSegmentWithCancellation in
// order on one model, so later calls see the prefix caches of earlier ones
// ("clearCaches" empties them first, for cold timings).
// Standard output: one JSON object {"encoded": [[ids]...], "calls": [{"tokens",
// "text", "stats": {misses, promptHits, audioBlockHits, slowPathDecodes,
// audioBlockCaptures, lastPrefillPositions, lastAudioPositions}, "cancelChecks",
// "seconds" (wall time of the call)}], "loadSeconds"}.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/qwen3_asr_model.h"
#include "qwen3asr/diagnostics_io.h"

using namespace brintle;
using Json = nlohmann::json;

namespace {

std::vector<float> readSamples(const std::string& path) {
  return qwen3asr::diag::readNpy(path).toFloats();
}

Json statsJson(const asr::InferenceCacheStats& s) {
  return Json{{"misses", s.misses},
              {"promptHits", s.promptHits},
              {"audioBlockHits", s.audioBlockHits},
              {"slowPathDecodes", s.slowPathDecodes},
              {"audioBlockCaptures", s.audioBlockCaptures},
              {"lastPrefillPositions", s.lastPrefillPositions},
              {"lastAudioPositions", s.lastAudioPositions}};
}

int run(const std::string& modelDir, const std::string& modelId, const std::string& jobPath) {
  std::ifstream jf(jobPath);
  if (!jf) throw std::runtime_error("cannot read " + jobPath);
  const Json job = Json::parse(jf);
  Json out = Json::object();

  if (job.contains("mel")) {
    qwen3asr::WhisperFeatureExtractor fe;
    for (const auto& m : job["mel"]) {
      const auto samples = readSamples(m["audio"].get<std::string>());
      qwen3asr::diag::writeNpy(m["out"].get<std::string>(), fe.extractFeatures(samples));
    }
  }

  const auto loadStart = std::chrono::steady_clock::now();
  auto model = asr::Qwen3ASRModel::loadLocal(modelDir, modelId);
  out["loadSeconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();

  out["encoded"] = Json::array();
  if (job.contains("encode")) {
    for (const auto& t : job["encode"]) out["encoded"].push_back(model->tokenizer()->encode(t.get<std::string>()));
  }

  out["calls"] = Json::array();
  if (job.contains("calls")) {
    for (const auto& c : job["calls"]) {
      const auto samples = readSamples(c["audio"].get<std::string>());
      asr::Qwen3DecodingOptions options;
      options.maxTokens = c.value("maxTokens", int64_t{24});
      if (c.contains("language") && c["language"].is_string()) options.language = c["language"].get<std::string>();
      if (c.contains("context") && c["context"].is_string()) options.context = c["context"].get<std::string>();
      std::vector<int32_t> prefix;
      if (c.contains("prefixTokens")) prefix = c["prefixTokens"].get<std::vector<int32_t>>();
      if (c.value("clearCaches", false)) model->clearInferenceCaches();
      int checks = 0;
      const auto start = std::chrono::steady_clock::now();
      auto r = model->transcribeSegmentWithCancellation(samples, asr::Qwen3ASRModel::inputSampleRate, options,
                                                        prefix, [&checks] { ++checks; });
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      out["calls"].push_back(Json{{"tokens", r.tokens},
                                  {"text", r.text},
                                  {"stats", statsJson(model->cacheStats())},
                                  {"cancelChecks", checks},
                                  {"seconds", seconds}});
    }
  }
  model->unload();
  std::cout << out.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: e2e_recognizer_driver MODEL_DIR MODEL_ID JOB.json\n");
    return 2;
  }
  try {
    return run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_recognizer_driver: %s\n", e.what());
    return 1;
  }
}
