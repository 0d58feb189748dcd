// Compute-layer throughput at the model's real shapes.
//
//   MemoryRead           streaming sum over 1 GiB on the worker pool: the
//                        machine's memory read bandwidth (bytes_per_second)
//   QuantMatvec          one input row, bytes = packed weights + scales + biases
//   QuantMatmul          many rows (prefill), GFLOPS counter
//   DenseLinear          float32 or bfloat16 weights (encoder), GFLOPS counter
//   Attention            decode step / prefill / encoder windows
//
// Compare QuantMatvec's bytes_per_second with MemoryRead's.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <random>
#include <vector>

#include "compute/parallel.h"
#include "compute/ops.h"

namespace bc = brintle::compute;

namespace {

bc::Tensor randomTensor(bc::Shape s, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  std::vector<float> v(static_cast<size_t>(bc::shapeNumel(s)));
  for (auto& x : v) x = d(rng);
  return bc::Tensor::fromFloats(v, s);
}

// Sum of p[b, e) with four independent vector accumulators (AVX for this
// function only, so the benchmark binary itself needs no special flags).
__attribute__((target("avx"))) float streamSum(const float* p, int64_t b, int64_t e) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  int64_t i = b;
  for (; i + 32 <= e; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
  }
  float o[8];
  _mm256_storeu_ps(o, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  float s = o[0] + o[1] + o[2] + o[3] + o[4] + o[5] + o[6] + o[7];
  for (; i < e; ++i) s += p[i];
  return s;
}

void MemoryRead(benchmark::State& state) {
  const int64_t n = int64_t{1} << 28;  // floats: 1 GiB
  bc::Tensor t = bc::Tensor::empty(bc::DType::Float32, {n});
  float* p = t.data<float>();
  bc::parallelFor(n, 1 << 20, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) p[i] = 1.0f;
  });
  for (auto _ : state) {
    bc::parallelFor(n, 1 << 20, [&](int64_t b, int64_t e) { benchmark::DoNotOptimize(streamSum(p, b, e)); });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n * 4);
}
BENCHMARK(MemoryRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A distinct N x K quantized matrix (own memory), built by tiling a small
// quantized block: quantizing 151936 random rows would dominate set-up time.
// scaleKind: 0 float32, 1 float16, 2 bfloat16 (the checkpoints' form) scales and biases
bc::QuantizedMatrix tiledMatrix(int bits, int64_t N, int64_t K, int scaleKind) {
  const int64_t tileRows = std::min<int64_t>(N, 512);
  bc::QuantizedMatrix tile = bc::quantize(randomTensor({tileRows, K}, 1), bits);
  bc::QuantizedMatrix q;
  q.bits = bits;
  q.groupSize = 64;
  std::vector<bc::Tensor> w, s, b;
  for (int64_t r = 0; r < N; r += tileRows) {
    int64_t len = std::min(tileRows, N - r);
    w.push_back(tile.weight.slice(0, 0, len));
    s.push_back(tile.scales.slice(0, 0, len));
    b.push_back(tile.biases.slice(0, 0, len));
  }
  q.weight = bc::concatenate(w, 0);
  q.scales = bc::concatenate(s, 0);
  q.biases = bc::concatenate(b, 0);
  if (scaleKind != 0) {
    const bc::DType t = scaleKind == 1 ? bc::DType::Float16 : bc::DType::BFloat16;
    q.scales = q.scales.astype(t);
    q.biases = q.biases.astype(t);
  }
  return q;
}

// args: bits, N, K, rows, scales as float16 (1) or float32 (0)
void QuantLinear(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const int64_t N = state.range(1), K = state.range(2), M = state.range(3);
  bc::QuantizedMatrix q = tiledMatrix(bits, N, K, static_cast<int>(state.range(4)));
  bc::Tensor x = randomTensor({M, K}, 2);
  for (auto _ : state) {
    bc::Tensor y = bc::quantizedLinear(x, q);
    benchmark::DoNotOptimize(y.raw());
  }
  const double bytes = static_cast<double>(q.weight.nbytes() + q.scales.nbytes() + q.biases.nbytes());
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * M * N * K * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(QuantLinear)
    ->ArgNames({"bits", "N", "K", "rows", "scales"})  // scales: 0 f32, 1 f16, 2 bf16
    // token generation: one row
    ->Args({4, 3072, 1024, 1, 0})
    ->Args({4, 1024, 3072, 1, 0})
    ->Args({4, 3072, 1024, 1, 2})
    ->Args({5, 3072, 1024, 1, 0})
    ->Args({8, 3072, 1024, 1, 0})
    ->Args({8, 1024, 3072, 1, 0})
    ->Args({4, 151936, 1024, 1, 0})  // output head
    ->Args({4, 151936, 1024, 1, 2})
    ->Args({8, 151936, 1024, 1, 0})
    // prefill: ~230 rows
    ->Args({4, 3072, 1024, 230, 2})
    ->Args({4, 1024, 3072, 230, 0})
    ->Args({8, 3072, 1024, 230, 0})
    ->Args({8, 1024, 3072, 230, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Every matrix product of one decoder step of the 0.6B model for one token
// (28 layers: q, k, v, o, gate, up, down), each matrix in its own memory so
// nothing stays in cache: the memory-bound case of token generation.
// args: bits, scales as float16
void DecoderStepMatvecs(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const int scaleKind = static_cast<int>(state.range(1));
  const int64_t shapes[7][2] = {{2048, 1024}, {1024, 1024}, {1024, 1024}, {1024, 2048}, {3072, 1024}, {3072, 1024}, {1024, 3072}};
  std::vector<bc::QuantizedMatrix> ms;
  double bytes = 0;
  for (int layer = 0; layer < 28; ++layer)
    for (auto& s : shapes) {
      ms.push_back(tiledMatrix(bits, s[0], s[1], scaleKind));
      bytes += static_cast<double>(ms.back().weight.nbytes() + ms.back().scales.nbytes() + ms.back().biases.nbytes());
    }
  bc::Tensor x1 = randomTensor({1, 1024}, 3), x2 = randomTensor({1, 2048}, 4), x3 = randomTensor({1, 3072}, 5);
  for (auto _ : state) {
    for (auto& q : ms) {
      const bc::Tensor& x = q.cols() == 1024 ? x1 : (q.cols() == 2048 ? x2 : x3);
      bc::Tensor y = bc::quantizedLinear(x, q);
      benchmark::DoNotOptimize(y.raw());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(DecoderStepMatvecs)->ArgNames({"bits", "scales"})->Args({4, 0})->Args({4, 2})->Args({8, 0})->Args({8, 2})->UseRealTime()->Unit(benchmark::kMillisecond);

// args: rows, N, K, weights as float32 (0) or bfloat16 (1: the checkpoints'
// form, widened inside the packed panels)
void DenseLinear(benchmark::State& state) {
  const int64_t M = state.range(0), N = state.range(1), K = state.range(2);
  bc::Tensor w = randomTensor({N, K}, 3), x = randomTensor({M, K}, 4), b = randomTensor({N}, 5);
  if (state.range(3) == 1) w = w.astype(bc::DType::BFloat16);
  for (auto _ : state) {
    bc::Tensor y = bc::linear(x, w, &b);
    benchmark::DoNotOptimize(y.raw());
  }
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * M * N * K * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(DenseLinear)
    ->ArgNames({"rows", "N", "K", "bf16"})
    ->Args({1, 3072, 1024, 0})
    ->Args({230, 3072, 1024, 0})
    ->Args({230, 1024, 3072, 0})
    ->Args({416, 896, 896, 0})  // encoder, 4 windows of 104 tokens
    ->Args({416, 3584, 896, 0})
    ->Args({416, 896, 3584, 0})
    ->Args({416, 896, 896, 1})
    ->Args({416, 3584, 896, 1})
    ->Args({416, 896, 3584, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// args: Hq, Hkv, L, S, D, mode (0 none, 1 causal, 2 additive block mask of 104)
void Attention(benchmark::State& state) {
  const int64_t Hq = state.range(0), Hkv = state.range(1), L = state.range(2), S = state.range(3), D = state.range(4);
  const auto mode = static_cast<bc::MaskMode>(state.range(5));
  bc::Tensor q = randomTensor({1, L, Hq, D}, 6).transpose({0, 2, 1, 3});
  // layers > 1: a decode step's attention over that many layers' caches in
  // turn, so the keys and values come from memory rather than the cache.
  const int64_t layers = state.range(6);
  std::vector<bc::Tensor> ks, vs;
  for (int64_t l = 0; l < layers; ++l) {
    ks.push_back(randomTensor({1, Hkv, S, D}, static_cast<uint32_t>(7 + 2 * l)));
    vs.push_back(randomTensor({1, Hkv, S, D}, static_cast<uint32_t>(8 + 2 * l)));
  }
  bc::Tensor mask;
  if (mode == bc::MaskMode::Additive) {
    std::vector<float> m(static_cast<size_t>(L * S));
    for (int64_t i = 0; i < L; ++i)
      for (int64_t s = 0; s < S; ++s) m[i * S + s] = (i / 104 == s / 104) ? 0.f : -1e9f;
    mask = bc::Tensor::fromFloats(m, {1, 1, L, S});
  }
  for (auto _ : state) {
    for (int64_t l = 0; l < layers; ++l) {
      bc::Tensor y = bc::attention(q, ks[l], vs[l], 0.125f, mode, mode == bc::MaskMode::Additive ? &mask : nullptr);
      benchmark::DoNotOptimize(y.raw());
    }
  }
  state.counters["GFLOPS"] =
      benchmark::Counter(4.0 * Hq * L * S * D * layers * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Attention)
    ->ArgNames({"Hq", "Hkv", "L", "S", "D", "mode", "layers"})
    ->Args({16, 8, 1, 300, 128, 1, 1})    // decode step
    ->Args({16, 8, 1, 300, 128, 1, 28})   // decode step, 28 layers' caches (67 MB) from memory
    ->Args({16, 8, 230, 230, 128, 1, 1})  // prefill
    ->Args({14, 14, 416, 416, 64, 2, 1})  // encoder, 4 windows
    ->Args({14, 14, 104, 104, 64, 0, 1})  // encoder, one window
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The encoder's second convolution for 13.5 s of audio (14 chunks):
// x [14, 64, 50, 480] -> [14, 32, 25, 480]. impl 0: conv2d3x3s2 (blocked
// patches x weight); impl 1: the same through pad, nine strided slices,
// concatenate and one matmul over the whole patch matrix.
void Conv3x3s2(benchmark::State& state) {
  const int64_t B = 14, H = 64, W = 50, C = 480;
  bc::Tensor x = randomTensor({B, H, W, C}, 9), w = randomTensor({C, 3, 3, C}, 10), b = randomTensor({C}, 11);
  bc::Tensor wT = w.reshape({C, 9 * C}).transpose({1, 0}).contiguous();
  for (auto _ : state) {
    bc::Tensor y;
    if (state.range(0) == 0) {
      y = bc::conv2d3x3s2(x, w, &b);
    } else {
      bc::Tensor p = bc::pad(x, {{0, 0}, {1, 1}, {1, 1}, {0, 0}});
      std::vector<bc::Tensor> parts;
      for (int r = 0; r < 3; ++r)
        for (int s = 0; s < 3; ++s) parts.push_back(p.slice(1, r, r + H, 2).slice(2, s, s + W, 2));
      bc::Tensor patches = bc::concatenate(parts, 3);
      y = bc::add(bc::matmul(patches.reshape({-1, 9 * C}), wT), b);
    }
    benchmark::DoNotOptimize(y.raw());
  }
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * B * (H / 2) * (W / 2) * C * 9 * C * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Conv3x3s2)->ArgNames({"impl"})->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Dispatch cost of one parallel region with a trivial body on every thread.
void ParallelForOverhead(benchmark::State& state) {
  std::vector<int64_t> sink(1024, 0);
  const int64_t n = bc::computeThreads() * 4;
  for (auto _ : state) {
    bc::parallelFor(n, 1, [&](int64_t b, int64_t e) { sink[static_cast<size_t>(b)] += e - b; });
    benchmark::ClobberMemory();
  }
}
BENCHMARK(ParallelForOverhead)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A fixed amount of register-only FMA work (~0.8 s of one core) split into
// `regions` parallel regions run one after another, as a pass's products
// are: one region is work that never waits for the slowest thread; a decode
// step is ~140 regions of 50-100 us. Idle, the figures tell the pool's cost
// per region; beside busy processes, what waiting at the end of each region
// costs when every thread shares its CPU.
__attribute__((target("avx2,fma"))) float fmaWork(int64_t units, float seed) {
  __m256 a[8];
  for (auto& v : a) v = _mm256_set1_ps(seed);
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-6f);
  for (int64_t i = 0; i < units; ++i)
    for (auto& v : a) v = _mm256_fmadd_ps(v, m, c);
  __m256 s = a[0];
  for (int i = 1; i < 8; ++i) s = _mm256_add_ps(s, a[i]);
  return _mm256_cvtss_f32(s);
}
void ParallelRegions(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    state.SkipWithError("needs AVX2 and FMA");
    return;
  }
  const int64_t regions = state.range(0);
  const int64_t total = int64_t{800} << 20;  // 8 FMAs per unit: ~0.8 s of one core at 4 GHz
  const int64_t chunks = bc::computeThreads() * 4;
  std::vector<float> sink(static_cast<size_t>(chunks), 0.f);
  for (auto _ : state) {
    for (int64_t r = 0; r < regions; ++r)
      bc::parallelFor(chunks, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) sink[static_cast<size_t>(i)] += fmaWork(total / regions / chunks, 1.f + static_cast<float>(i));
      });
    benchmark::DoNotOptimize(sink.data());
  }
}
BENCHMARK(ParallelRegions)->ArgNames({"regions"})->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
