// Time to load the real Qwen3 tokenizer (vocab.json, tokenizer_config.json,
// merges.txt from .deps/qwen3-tokenizer) as a model load does. The summary
// lines go to standard error; run with 2>/dev/null for a clean report.
#include <benchmark/benchmark.h>

#include "generated_model.h"

#include "asr/tokenizer.h"

namespace {

void TokenizerLoad(benchmark::State& state) {
  const auto vocab = brintle::testsupport::sourceDir() / ".deps/qwen3-tokenizer/vocab.json";
  for (auto _ : state) {
    brintle::asr::Qwen3Tokenizer t;
    t.load(vocab);
    benchmark::DoNotOptimize(t.vocabularySize());
  }
}

}  // namespace

BENCHMARK(TokenizerLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
