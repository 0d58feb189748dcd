// Speed of the Qwen3-ASR audio encoder (0.6B preset, generated random weights)
// and of its parts:
//   Cold        13.5 s of audio (1350 mel frames), leading-block cache cleared
//   LeadCached  the same input again: the first 800 frames come from the cache
//   Conv2       second convolution + GELU over the 14 chunks of a cold call
//               ([14, 64, 50, 480] -> [14, 32, 25, 480], 46 GFLOP)
//   Conv3       third convolution + GELU ([14, 32, 25, 480] -> [14, 16, 13, 480])
//   Layers      the 18 transformer layers over 176 tokens (windows 104 + 72)
//   FFN1        fc1 + GELU of one layer, [176, 896] x [3584, 896]^T
//   Gemm/M/N/K  linear() with bias on the layer shapes (cold 176 tokens, cached 72)
// The model is generated once with tools/make_test_model.py under $TMPDIR.
#include <benchmark/benchmark.h>

#include "generated_model.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "compute/ops.h"
#include "qwen3asr/audio_encoder.h"
#include "qwen3asr/weight_loader.h"

using namespace brintle;
using namespace brintle::qwen3asr;
using compute::Tensor;

namespace {

namespace fs = std::filesystem;

Qwen3AudioEncoder& encoder() {
  static std::unique_ptr<Qwen3AudioEncoder> enc;
  if (!enc) {
    const std::string dir = bench::generatedModelDir("small", 4);
    enc = std::make_unique<Qwen3AudioEncoder>(audioConfig(ASRModelSize::small));
    WeightLoader::loadWeights(*enc, dir);
  }
  return *enc;
}

Tensor randomTensor(compute::Shape s, uint32_t seed, float sd = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> v(static_cast<size_t>(compute::shapeNumel(s)));
  for (auto& x : v) x = d(rng);
  return Tensor::fromFloats(v, s);
}

Tensor randomMel(int64_t frames) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(128 * frames));
  for (auto& x : v) x = d(rng);
  return Tensor::fromFloats(v, {1, 128, frames});
}

void Cold(benchmark::State& state) {
  auto& enc = encoder();
  Tensor mel = randomMel(1350);
  for (auto _ : state) {
    enc.clearWindowCache();
    benchmark::DoNotOptimize(enc(mel));
  }
}

void LeadCached(benchmark::State& state) {
  auto& enc = encoder();
  Tensor mel = randomMel(1350);
  enc.clearWindowCache();
  enc(mel);
  for (auto _ : state) benchmark::DoNotOptimize(enc(mel));
}

void Conv(benchmark::State& state, int which) {
  auto& enc = encoder();
  const Conv2d& c = which == 2 ? enc.conv2d2 : enc.conv2d3;
  Tensor x = which == 2 ? randomTensor({14, 64, 50, 480}, 3, 0.5f) : randomTensor({14, 32, 25, 480}, 3, 0.5f);
  for (auto _ : state) benchmark::DoNotOptimize(compute::conv2d3x3s2Gelu(x, c.weight, &c.bias));
  const double flops = 2.0 * 9 * 480 * 480 * (x.dim(0) * ((x.dim(1) + 1) / 2) * ((x.dim(2) + 1) / 2));
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void Conv2(benchmark::State& state) { Conv(state, 2); }
void Conv3(benchmark::State& state) { Conv(state, 3); }

void Layers(benchmark::State& state) {
  auto& enc = encoder();
  Tensor x = randomTensor({176, enc.config().dModel}, 4);
  const std::vector<int64_t> ends{104, 176};
  for (auto _ : state) {
    Tensor y = x;
    for (const auto& layer : enc.layers) y = layer.forwardWindows(y, ends);
    benchmark::DoNotOptimize(y);
  }
}

void FFN1(benchmark::State& state) {
  auto& enc = encoder();
  const auto& fc1 = enc.layers[0].fc1;
  Tensor x = randomTensor({176, enc.config().dModel}, 5);
  for (auto _ : state) benchmark::DoNotOptimize(compute::linearGelu(x, fc1.weight, &fc1.bias));
  const double flops = 2.0 * 176 * fc1.weight.dim(0) * fc1.weight.dim(1);
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void Gemm(benchmark::State& state) {
  const int64_t M = state.range(0), N = state.range(1), K = state.range(2);
  Tensor x = randomTensor({M, K}, 6), w = randomTensor({N, K}, 7), b = randomTensor({N}, 8);
  for (auto _ : state) benchmark::DoNotOptimize(compute::linear(x, w, &b));
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * M * N * K * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Gemm)->Args({176, 896, 896})->Args({176, 3584, 896})->Args({176, 896, 3584})->Args({72, 896, 896})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(Cold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LeadCached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Conv2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Conv3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Layers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FFN1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
