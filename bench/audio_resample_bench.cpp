// One-shot resampling of 30 s of mono audio to 16 kHz.
#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/resampler.h"

namespace {

// args: input rate in Hz, quality (0 standard, nonzero mastering).
void BM_Resample(benchmark::State& state) {
  const int from = static_cast<int>(state.range(0));
  const auto quality = state.range(1) ? brintle::audio::ResampleQuality::mastering
                                      : brintle::audio::ResampleQuality::standard;
  std::vector<float> in(static_cast<size_t>(from) * 30);
  // The phase step is per sample, so the tone is about 382 Hz at 48000 but 351 Hz at 44100.
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  for (auto _ : state) benchmark::DoNotOptimize(brintle::audio::resample(in, from, 16000, quality));
  // The total is divided by CPU time: 30 ms per pass reads as 1000.
  state.counters["audio_seconds_per_second"] =
      benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// 48000 to 16000 is exactly 3:1; 44100 gives the fractional ratio 441:160.
BENCHMARK(BM_Resample)->Args({48000, 0})->Args({44100, 0})->Args({48000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
