// Speed of the Qwen3-ASR network on generated random models (same shapes as
// the published checkpoints):
//   Encoder/cold        13.5 s of audio (1350 mel frames), leading-block cache cleared
//   Encoder/leadCached  the same input again: the first 800 frames come from the cache
//   Decoder/prefill230  230 prompt positions into empty caches + last-position logits
//   Decoder/step        one generated token on a cache holding ~230 positions:
//                       embedding, 28 layers, logits, arg-max
// QWEN3ASR_BENCH_PASSES=N reports N single passes per benchmark (the first
// pass of a process against the later ones).
// Models: 0.6B 4-bit always; 1.7B 8-bit when QWEN3ASR_BENCH_LARGE=1. They are
// generated once with tools/make_test_model.py under $TMPDIR (or /tmp) and reused.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "generated_model.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "compute/ops.h"
#include "qwen3asr/audio_encoder.h"
#include "qwen3asr/text_decoder.h"
#include "qwen3asr/weight_loader.h"

using namespace brintle;
using namespace brintle::qwen3asr;
using compute::Tensor;

namespace {

namespace fs = std::filesystem;

std::string modelDir(const std::string& size, int bits) { return bench::generatedModelDir(size, bits); }

struct Loaded {
  std::unique_ptr<Qwen3AudioEncoder> encoder;
  std::unique_ptr<QuantizedTextModel> decoder;
};

Loaded& model(bool large) {
  static Loaded small, big;
  Loaded& m = large ? big : small;
  if (!m.encoder) {
    const auto size = large ? ASRModelSize::large : ASRModelSize::small;
    const int bits = large ? 8 : 4;
    const std::string dir = modelDir(large ? "large" : "small", bits);
    m.encoder = std::make_unique<Qwen3AudioEncoder>(audioConfig(size));
    m.decoder = std::make_unique<QuantizedTextModel>(textConfig(size, bits));
    WeightLoader::loadModelWeights(*m.encoder, *m.decoder, dir);
  }
  return m;
}

// Process-wide figures per pass: CPU seconds of all threads and minor page
// faults (first touches of fresh memory), counted over the timed loop.
class PassCounters {
 public:
  PassCounters() { read(cpu0_, faults0_); }
  void report(benchmark::State& state) const {
    double cpu;
    long faults;
    read(cpu, faults);
    const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["procCpu_ms"] = (cpu - cpu0_) * 1e3 / n;
    state.counters["minflt"] = static_cast<double>(faults - faults0_) / n;
  }

 private:
  static void read(double& cpu, long& faults) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
          static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    faults = u.ru_minflt;
  }
  double cpu0_;
  long faults0_;
};

Tensor randomMel(int64_t frames) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(128 * frames));
  for (auto& x : v) x = d(rng);
  return Tensor::fromFloats(v, {1, 128, frames});
}

Tensor randomEmbeds(int64_t positions, int64_t width) {
  std::mt19937 rng(2);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> v(static_cast<size_t>(positions * width));
  for (auto& x : v) x = d(rng);
  return Tensor::fromFloats(v, {1, positions, width});
}

Tensor lastLogits(const QuantizedTextModel& m, const Tensor& h) {
  const int64_t l = h.dim(1);
  return m.embedTokens.asLinear(h.slice(1, l - 1, l).reshape({1, h.dim(2)}));
}

void EncoderCold(benchmark::State& state) {
  auto& m = model(state.range(0) != 0);
  Tensor mel = randomMel(1350);
  PassCounters counters;
  for (auto _ : state) {
    m.encoder->clearWindowCache();
    benchmark::DoNotOptimize(m.encoder->operator()(mel));
  }
  counters.report(state);
}

void EncoderLeadCached(benchmark::State& state) {
  auto& m = model(state.range(0) != 0);
  Tensor mel = randomMel(1350);
  m.encoder->clearWindowCache();
  (*m.encoder)(mel);
  PassCounters counters;
  for (auto _ : state) benchmark::DoNotOptimize(m.encoder->operator()(mel));
  counters.report(state);
}

void DecoderPrefill230(benchmark::State& state) {
  auto& m = model(state.range(0) != 0);
  Tensor input = randomEmbeds(230, m.decoder->config().hiddenSize);
  PassCounters counters;
  for (auto _ : state) {
    auto caches = m.decoder->makeKVCache(256);
    benchmark::DoNotOptimize(lastLogits(*m.decoder, m.decoder->callWithKVCache(std::nullopt, input, std::nullopt, caches)));
  }
  counters.report(state);
}

void DecoderStep(benchmark::State& state) {
  auto& m = model(state.range(0) != 0);
  Tensor input = randomEmbeds(230, m.decoder->config().hiddenSize);
  auto caches = m.decoder->makeKVCache(256);
  Tensor logits = lastLogits(*m.decoder, m.decoder->callWithKVCache(std::nullopt, input, std::nullopt, caches));
  std::vector<std::pair<Tensor, Tensor>> snapshot;
  for (auto& c : caches) snapshot.push_back({c->activeSlices()->first.copy(), c->activeSlices()->second.copy()});
  PassCounters counters;
  for (auto _ : state) {
    if (caches[0]->offset() >= 250) {  // stay near 230 positions of history
      state.PauseTiming();
      caches = m.decoder->makeKVCache(snapshot, 256);
      state.ResumeTiming();
    }
    const int32_t token = compute::argmax(logits).toInts()[0];
    Tensor h = m.decoder->callWithKVCache(Tensor::fromInts({token}, {1, 1}), std::nullopt, std::nullopt, caches);
    logits = lastLogits(*m.decoder, h);
  }
  counters.report(state);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("large")->Arg(0);
  if (const char* l = std::getenv("QWEN3ASR_BENCH_LARGE"); l && std::string(l) == "1") b->Arg(1);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
  // QWEN3ASR_BENCH_PASSES=N: every repetition is one pass and N repetitions
  // are reported, so the first one of a process is its first pass (the
  // library's iteration search would otherwise run, and drop, the first
  // passes). Select one benchmark per process (--benchmark_filter) to see a
  // phase's own first pass.
  if (const char* p = std::getenv("QWEN3ASR_BENCH_PASSES")) {
    if (const int n = std::atoi(p); n >= 1) b->Iterations(1)->Repetitions(n);
  }
}

BENCHMARK(EncoderCold)->Apply(sizes);
BENCHMARK(EncoderLeadCached)->Apply(sizes);
BENCHMARK(DecoderPrefill230)->Apply(sizes);
BENCHMARK(DecoderStep)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
