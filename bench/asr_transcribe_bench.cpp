// Recognizer benchmarks on a generated 0.6B 4-bit model (random weights of
// the production shape): one transcription pass over a 13.5 s segment, cold
// (prefix caches and the encoder's leading-block cache emptied first) and
// warm (the same segment again: encoder block, audio-block and prompt caches
// hit), plus tokenizer load and encode.
//
// Random weights do not stop on their own, so every pass generates a fixed
// number of tokens: the argument, 0 (features, encoder and prompt only) or
// kTokens (about what 13.5 s of speech gives).
//
// The model directory comes from BRINTLE_BENCH_MODEL_DIR, or is generated
// once under $TMPDIR (or /tmp) by tools/make_test_model.py (generated_model.h).
#include <benchmark/benchmark.h>

#include "generated_model.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "asr/qwen3_asr_model.h"
#include "asr/tokenizer.h"

namespace {

namespace fs = std::filesystem;
using brintle::asr::Qwen3ASRModel;
using brintle::asr::Qwen3DecodingOptions;

constexpr int64_t kTokens = 40;

fs::path modelDir() { return brintle::bench::generatedModelDir("small", 4); }

std::shared_ptr<Qwen3ASRModel> sharedModel() {
  static std::shared_ptr<Qwen3ASRModel> model = [] {
    fs::path dir = modelDir();
    if (dir.empty()) return std::shared_ptr<Qwen3ASRModel>();
    return Qwen3ASRModel::loadLocal(dir, Qwen3ASRModel::defaultModelId);
  }();
  return model;
}

std::vector<float> segment(double seconds) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> s(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < s.size(); ++i) {
    double t = static_cast<double>(i) / 16000;
    s[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (180 + 60 * std::sin(0.7 * t)) * t)) + noise(rng);
  }
  return s;
}

Qwen3DecodingOptions passOptions(int64_t tokens) {
  Qwen3DecodingOptions o;
  o.maxTokens = tokens;
  o.language = "English";
  o.context = "Brintle, Qwen";
  return o;
}

void BM_TranscribeCold(benchmark::State& state) {
  auto model = sharedModel();
  if (!model) {
    state.SkipWithError("no model");
    return;
  }
  const auto audio = segment(13.5);
  const auto options = passOptions(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    model->clearInferenceCaches();
    state.ResumeTiming();
    auto r = model->transcribeSegmentWithCancellation(audio, 16000, options, {}, [] {});
    benchmark::DoNotOptimize(r);
  }
  state.counters["prefill_positions"] = static_cast<double>(model->cacheStats().lastPrefillPositions);
}
BENCHMARK(BM_TranscribeCold)->Arg(0)->Arg(kTokens)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_TranscribeWarm(benchmark::State& state) {
  auto model = sharedModel();
  if (!model) {
    state.SkipWithError("no model");
    return;
  }
  const auto audio = segment(13.5);
  const auto options = passOptions(state.range(0));
  model->clearInferenceCaches();
  model->transcribeSegmentWithCancellation(audio, 16000, options, {}, [] {});
  for (auto _ : state) {
    auto r = model->transcribeSegmentWithCancellation(audio, 16000, options, {}, [] {});
    benchmark::DoNotOptimize(r);
  }
  state.counters["prefill_positions"] = static_cast<double>(model->cacheStats().lastPrefillPositions);
  state.counters["audio_block_hits"] = static_cast<double>(model->cacheStats().audioBlockHits);
}
BENCHMARK(BM_TranscribeWarm)->Arg(0)->Arg(kTokens)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_TokenizerLoad(benchmark::State& state) {
  fs::path dir = brintle::testsupport::tokenizerDir();
  for (auto _ : state) {
    brintle::asr::Qwen3Tokenizer t;
    t.load(dir / "vocab.json");
    benchmark::DoNotOptimize(t.vocabularySize());
  }
}
BENCHMARK(BM_TokenizerLoad)->Unit(benchmark::kMillisecond);

void BM_TokenizerEncodeHotwords(benchmark::State& state) {
  fs::path dir = brintle::testsupport::tokenizerDir();
  brintle::asr::Qwen3Tokenizer t;
  t.load(dir / "vocab.json");
  const std::string text =
      "Brintle, Qwen3-ASR, Kubernetes, PostgreSQL, Grafana, Prometheus, OpenTelemetry, "
      "Jörg Müller, Zürich, naïve café";
  for (auto _ : state) benchmark::DoNotOptimize(t.encode(text));
}
BENCHMARK(BM_TokenizerEncodeHotwords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
