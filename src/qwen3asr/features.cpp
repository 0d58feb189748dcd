#include "qwen3asr/features.h"

#include "audio/resampler.h"
#include "compute/ops.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <thread>

namespace brintle::qwen3asr {
namespace {

constexpr int kFrameLen = 400;
constexpr int kHop = 160;
constexpr int kPad = kFrameLen / 2;
constexpr int kBins = WhisperFeatureExtractor::kBins;
constexpr int kMels = 128;
constexpr int kBatch = WhisperFeatureExtractor::kBatchFrames;

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "Fatal error: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

// Runs body(begin, end) over [0, n) in pieces of `piece` items, spread over up
// to `threads` threads (the caller included). Blocks until all ran.
template <class F>
void runPieces(int64_t n, int64_t piece, int threads, F&& body) {
  if (n <= 0) return;
  const int64_t pieces = (n + piece - 1) / piece;
  threads = static_cast<int>(std::min<int64_t>(threads, pieces));
  std::atomic<int64_t> next{0};
  auto work = [&](int worker) {
    for (;;) {
      const int64_t p = next.fetch_add(1, std::memory_order_relaxed);
      if (p >= pieces) return;
      const int64_t b = p * piece;
      body(worker, b, std::min(n, b + piece));
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads > 0 ? threads - 1 : 0);
  for (int i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(work, i);
    } catch (...) {
      break;  // fewer threads: the remaining pieces run on the ones we have
    }
  }
  work(0);
  for (auto& t : helpers) t.join();
}

// The compute layer's thread count. Asking for it also sets up the compute
// worker pool, which switches OpenBLAS to one thread per call: the products
// below are issued from several threads at once and must not fan out again.
int workerThreads() {
  static const int n = std::max(1, compute::computeThreads());
  return n;
}

// Reflect padding of 200 samples on each side; short inputs clamp to the
// first or last sample.
std::vector<float> reflectPad(std::span<const float> x) {
  const int64_t n = static_cast<int64_t>(x.size());
  std::vector<float> out(static_cast<size_t>(n + 2 * kPad));
  for (int64_t i = 0; i < kPad; ++i) out[i] = x[std::min<int64_t>(n - 1, kPad - i)];
  std::copy(x.begin(), x.end(), out.begin() + kPad);
  for (int64_t j = 0; j < kPad; ++j) out[kPad + n + j] = x[std::max<int64_t>(0, n - 2 - j)];
  return out;
}

// Scratch of one worker: the frame matrix and the two DFT products.
struct Scratch {
  std::vector<float> frames = std::vector<float>(static_cast<size_t>(kBatch) * kFrameLen);
  std::vector<float> re = std::vector<float>(static_cast<size_t>(kBatch) * kBins);
  std::vector<float> im = std::vector<float>(static_cast<size_t>(kBatch) * kBins);
};

// Power spectrum of frames [f0, f0 + count) (count <= 256) into `power`
// (count rows of 201).
void batchPower(const float* padded, int64_t f0, int count, const float* dftCos,
                const float* dftSin, Scratch& s, float* power) {
  float* frames = s.frames.data();
  for (int j = 0; j < count; ++j) {
    const float* src = padded + (f0 + j) * kHop;
    std::copy(src, src + kFrameLen, frames + static_cast<size_t>(j) * kFrameLen);
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, count, kBins, kFrameLen, 1.0f, frames,
              kFrameLen, dftCos, kBins, 0.0f, s.re.data(), kBins);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, count, kBins, kFrameLen, 1.0f, frames,
              kFrameLen, dftSin, kBins, 0.0f, s.im.data(), kBins);
  const float* re = s.re.data();
  const float* im = s.im.data();
  const int64_t total = static_cast<int64_t>(count) * kBins;
  for (int64_t i = 0; i < total; ++i) power[i] = re[i] * re[i] + im[i] * im[i];
}

}  // namespace

int64_t melFrameCount(int64_t n) {
  if (n < kHop) return 0;
  return std::min<int64_t>(n / kHop, WhisperFeatureExtractor::kMaxFrames);
}

WhisperFeatureExtractor::WhisperFeatureExtractor() {
  // Windowed DFT tables, computed in double and stored as float32. The
  // periodic Hann window is folded in; the angle is reduced modulo 400 first.
  dftCos_.resize(static_cast<size_t>(kFrameLen) * kBins);
  dftSin_.resize(static_cast<size_t>(kFrameLen) * kBins);
  const double twoPi = 2.0 * std::numbers::pi;
  for (int n = 0; n < kFrameLen; ++n) {
    const double w = 0.5 * (1.0 - std::cos(twoPi * n / kFrameLen));
    for (int k = 0; k < kBins; ++k) {
      const double a = twoPi * static_cast<double>((n * k) % kFrameLen) / kFrameLen;
      dftCos_[static_cast<size_t>(n) * kBins + k] = static_cast<float>(w * std::cos(a));
      dftSin_[static_cast<size_t>(n) * kBins + k] = static_cast<float>(w * std::sin(a));
    }
  }
  setupMelFilterbank();
  workerThreads();
}

void WhisperFeatureExtractor::setupMelFilterbank() {
  // Slaney-normalised filters on the Slaney mel scale: 16 kHz, 400-point
  // frames, 128 bands from 0 to 8000 Hz.
  double freqs[kBins];
  for (int k = 0; k < kBins - 1; ++k) freqs[k] = k * 16000.0 / 400.0;
  freqs[kBins - 1] = 8000.0;

  constexpr int kPoints = kMels + 2;
  double hz[kPoints];
  for (int i = 0; i < kPoints; ++i) {
    double m;
    if (i == 128) {
      m = 44.894897;
    } else if (i == 129) {
      m = 45.24564;  // mel value of 8000 Hz
    } else {
      m = i * 45.24564 / 129.0;
    }
    hz[i] = m < 15.0 ? m * 200.0 / 3.0 : 1000.0 * std::exp((m - 15.0) * 0.068751775);
  }
  double diff[kPoints - 1];
  for (int i = 0; i < kPoints - 1; ++i) diff[i] = hz[i + 1] - hz[i];

  std::vector<float> fb(static_cast<size_t>(kMels) * kBins);
  std::vector<float> fbT(static_cast<size_t>(kBins) * kMels);
  for (int b = 0; b < kMels; ++b) {
    const double norm = 2.0 / (hz[b + 2] - hz[b]);
    for (int k = 0; k < kBins; ++k) {
      const double lower = (freqs[k] - hz[b]) / diff[b];
      const double upper = (hz[b + 2] - freqs[k]) / diff[b + 1];
      const double w = std::max(0.0, std::min(lower, upper)) * norm;
      fb[static_cast<size_t>(b) * kBins + k] = static_cast<float>(w);
      fbT[static_cast<size_t>(k) * kMels + b] = static_cast<float>(w);
    }
  }
  melFilterbank_ = std::move(fb);
  melFilterbankT_ = std::move(fbT);
}

void WhisperFeatureExtractor::dropMelFilterbankForTesting() {
  melFilterbank_.reset();
  melFilterbankT_.reset();
}

std::vector<float> WhisperFeatureExtractor::powerSpectrum(std::span<const float> padded,
                                                          int64_t nFrames) const {
  if (nFrames <= 0) return {};
  if (static_cast<int64_t>(padded.size()) < (nFrames - 1) * kHop + kFrameLen) {
    fatal("powerSpectrum: padded signal shorter than its frames");
  }
  std::vector<float> power(static_cast<size_t>(nFrames) * kBins);
  Scratch scratch;
  for (int64_t f0 = 0; f0 < nFrames; f0 += kBatch) {
    const int count = static_cast<int>(std::min<int64_t>(kBatch, nFrames - f0));
    batchPower(padded.data(), f0, count, dftCos_.data(), dftSin_.data(), scratch,
               power.data() + f0 * kBins);
  }
  return power;
}

void WhisperFeatureExtractor::computeBandMajor(std::span<const float> samples, int64_t keep,
                                               float* out) const {
  if (!melFilterbankT_) fatal("Mel filterbank not initialized");
  const float* melT = melFilterbankT_->data();
  const int64_t n = static_cast<int64_t>(samples.size());
  const std::vector<float> padded = reflectPad(samples);
  const int64_t frames = n / kHop + 1;  // the last one only takes part in the maximum

  // Log-mel of every frame, row per frame, and the maximum over all of them.
  std::vector<float> logMel(static_cast<size_t>(frames) * kMels);
  const int threads = workerThreads();
  // Pieces of at most 256 frames, small enough that short inputs still spread
  // over all threads.
  const int64_t piece =
      std::clamp<int64_t>((frames + threads - 1) / threads, int64_t{32}, int64_t{kBatch});
  const int workers = static_cast<int>(std::min<int64_t>(threads, (frames + piece - 1) / piece));
  std::vector<Scratch> scratch(static_cast<size_t>(workers));
  std::vector<std::vector<float>> power(static_cast<size_t>(workers),
                                        std::vector<float>(static_cast<size_t>(kBatch) * kBins));
  std::vector<float> maxima(static_cast<size_t>(workers), -INFINITY);

  runPieces(frames, piece, workers, [&](int w, int64_t f0, int64_t f1) {
    const int count = static_cast<int>(f1 - f0);
    float* pw = power[w].data();
    batchPower(padded.data(), f0, count, dftCos_.data(), dftSin_.data(), scratch[w], pw);
    float* mel = logMel.data() + f0 * kMels;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, count, kMels, kBins, 1.0f, pw, kBins,
                melT, kMels, 0.0f, mel, kMels);
    const int64_t total = static_cast<int64_t>(count) * kMels;
    float m = maxima[w];
    for (int64_t i = 0; i < total; ++i) {
      const float v = std::log10(std::max(mel[i], 1e-10f));
      mel[i] = v;
      m = std::max(m, v);
    }
    maxima[w] = m;
  });

  const float floor = *std::max_element(maxima.begin(), maxima.end()) - 8.0f;

  // Clip, rescale and transpose the first `keep` frames into band-major
  // order, in tiles of frames so reads and writes both stay in cache.
  constexpr int64_t kTile = 64;
  runPieces(keep, std::max<int64_t>(kTile, (keep + threads - 1) / threads), threads,
            [&](int, int64_t t0, int64_t t1) {
              for (int64_t tb = t0; tb < t1; tb += kTile) {
                const int64_t te = std::min(t1, tb + kTile);
                for (int m = 0; m < kMels; ++m) {
                  float* dst = out + static_cast<int64_t>(m) * keep;
                  for (int64_t t = tb; t < te; ++t) {
                    dst[t] = std::max(logMel[static_cast<size_t>(t * kMels + m)], floor) * 0.25f + 1.0f;
                  }
                }
              }
            });
}

MelFeatures WhisperFeatureExtractor::extractFeaturesRaw(std::span<const float> samples) const {
  MelFeatures result;
  result.melBins = kMels;
  const int64_t keep = melFrameCount(static_cast<int64_t>(samples.size()));
  if (keep == 0) return result;
  result.data.resize(static_cast<size_t>(keep) * kMels);
  computeBandMajor(samples, keep, result.data.data());
  result.timeFrames = static_cast<int>(keep);
  return result;
}

compute::Tensor WhisperFeatureExtractor::extractFeatures(std::span<const float> samples) const {
  const int64_t keep = melFrameCount(static_cast<int64_t>(samples.size()));
  if (keep == 0) return compute::Tensor::zeros(compute::DType::Float32, {kMels, 0});
  compute::Tensor out = compute::Tensor::empty(compute::DType::Float32, {kMels, keep});
  computeBandMajor(samples, keep, out.data<float>());
  return out;
}

compute::Tensor WhisperFeatureExtractor::process(const std::vector<float>& samples,
                                                 int rate) const {
  if (rate == sampleRate) return extractFeatures(samples);
  return extractFeatures(audio::AudioFileLoader::resample(
      samples, rate, sampleRate, audio::AudioFileLoader::ResampleQuality::standard));
}

MelFeatures WhisperFeatureExtractor::processRaw(const std::vector<float>& samples, int rate) const {
  if (rate == sampleRate) return extractFeaturesRaw(samples);
  return extractFeaturesRaw(audio::AudioFileLoader::resample(
      samples, rate, sampleRate, audio::AudioFileLoader::ResampleQuality::standard));
}

}  // namespace brintle::qwen3asr
