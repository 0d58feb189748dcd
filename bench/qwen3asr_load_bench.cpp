// Time to read a generated 0.6B 4-bit model's safetensors files (mmap) and
// install them into the audio encoder and the text decoder, as a model load
// does (progress lines go to stdout; run with >/dev/null for a clean report).
//   WeightLoad/mmapOnly   every safetensors file mapped and its header checked
//   WeightLoad/install    encoder + decoder built and their weights installed
// The model is generated once under $TMPDIR (or /tmp) and reused.
#include <benchmark/benchmark.h>

#include "generated_model.h"

#include <cstdlib>
#include <string>

#include "qwen3asr/audio_encoder.h"
#include "qwen3asr/text_decoder.h"
#include "qwen3asr/weight_loader.h"

using namespace brintle;
using namespace brintle::qwen3asr;

namespace {

std::string modelDir() { return bench::generatedModelDir("small", 4); }

void MmapOnly(benchmark::State& state) {
  const std::string dir = modelDir();
  for (auto _ : state) {
    size_t tensors = 0;
    for (const auto& shard : Checkpoint::open(dir, false).shards) tensors += shard.tensors.size();
    benchmark::DoNotOptimize(tensors);
  }
}

void Install(benchmark::State& state) {
  const std::string dir = modelDir();
  for (auto _ : state) {
    Qwen3AudioEncoder encoder(audioConfig(ASRModelSize::small));
    QuantizedTextModel decoder(textConfig(ASRModelSize::small, 4));
    WeightLoader::loadModelWeights(encoder, decoder, dir);
    benchmark::DoNotOptimize(&decoder);
  }
}

}  // namespace

BENCHMARK(MmapOnly)->Name("WeightLoad/mmapOnly")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Install)->Name("WeightLoad/install")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
