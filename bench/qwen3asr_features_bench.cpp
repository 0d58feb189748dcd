// Log-mel features of one streaming pass: the longest segment is 13.5 s of
// 16 kHz audio (216 000 samples -> [128, 1350]).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "qwen3asr/features.h"

namespace {

// Times log-mel extraction over synthetic audio, both as a tensor and as raw features, and
// separately the cost of building an extractor. The two extraction benchmarks generate their
// signal before the timed loop and share one extractor, while the construction benchmark makes a
// fresh one per iteration. The fixed seed keeps the input the same from run to run.
std::vector<float> speechLikeAudio(int64_t n) {
  // Tones with a slow envelope plus a noise floor.
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The envelope swings between 0 and 1 three times a second, so the tones peak below 0.3 and
    // fade into the noise floor.
    const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t);
    x[i] = static_cast<float>(env * (0.2 * std::sin(2.0 * M_PI * 220.0 * t) +
                                     0.1 * std::sin(2.0 * M_PI * 1375.0 * t))) +
           noise(rng);
  }
  return x;
}

const brintle::qwen3asr::WhisperFeatureExtractor& extractor() {
  // Built on the first call and reused afterwards, so later iterations pay for extraction alone.
  static const brintle::qwen3asr::WhisperFeatureExtractor e;
  return e;
}

void BM_LogMelTensor(benchmark::State& state) {
  const std::vector<float> audio = speechLikeAudio(state.range(0));
  for (auto _ : state) {
    brintle::compute::Tensor t = extractor().extractFeatures(audio);
    benchmark::DoNotOptimize(t.raw());
  }
  // Items are samples: items per second divided by 16000 gives seconds of audio handled per
  // second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["audio_s"] = static_cast<double>(state.range(0)) / 16000.0;
}

void BM_LogMelRaw(benchmark::State& state) {
  const std::vector<float> audio = speechLikeAudio(state.range(0));
  for (auto _ : state) {
    brintle::qwen3asr::MelFeatures f = extractor().extractFeaturesRaw(audio);
    benchmark::DoNotOptimize(f.data.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Construct(benchmark::State& state) {
  for (auto _ : state) {
    brintle::qwen3asr::WhisperFeatureExtractor e;
    // Handing out a table pointer keeps the otherwise unused object from being optimized away.
    benchmark::DoNotOptimize(e.dftCos().data());
  }
}

}  // namespace

// 13.5 s (the streaming segment), 1 s (first pass lower end), 60 s.
BENCHMARK(BM_LogMelTensor)->Arg(216000)->Arg(16000)->Arg(960000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LogMelRaw)->Arg(216000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Construct)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
