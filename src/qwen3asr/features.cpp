// Log-mel features: the windowed DFT tables, the folded power spectrum,
// the mel filterbank and the log/clip/rescale steps.
#include "qwen3asr/features.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>

#include "audio/resampler.h"
#include "compute/gemm.h"
#include "compute/kernel_set.h"
#include "compute/ops.h"
#include "compute/parallel.h"

namespace brintle::qwen3asr {
namespace {

constexpr int kFrameLen = 400;
constexpr int kHop = 160;
constexpr int kPad = kFrameLen / 2;
constexpr int kBins = WhisperFeatureExtractor::kBins;
constexpr int kMels = 128;
constexpr int kBatch = WhisperFeatureExtractor::kBatchFrames;
constexpr int kHalfBins = kFrameLen / 4;      // 100 folded terms of one parity
constexpr int kLowBins = kBins / 2 + 1;       // bins 0 .. 100

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "Fatal error: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

// ---------------------------------------------------------------------------
// Frames and the power spectrum

// Sample at position p of the signal reflect-padded by 200 on each side;
// short signals clamp the mirrored index to the first or last sample.
inline float paddedAt(const float* x, int64_t n, int64_t p) {
  if (p < kPad) return x[std::min<int64_t>(n - 1, kPad - p)];
  if (p < kPad + n) return x[p - kPad];
  return x[std::max<int64_t>(0, n - 2 - (p - kPad - n))];
}

// Per-thread scratch, kept between calls (the pool workers and the callers
// are long-lived threads).
struct Scratch {
  // Folded frames, row per frame (see powerOfFrames).
  float evenEven[kBatch * kHalfBins];   // e[n], n = 2, 4, .., 200
  float evenOdd[kBatch * kHalfBins];    // e[n], n = 1, 3, .., 199
  float oddEven[kBatch * kHalfBins];    // o[n], n = 2, 4, .., 198 (99 used)
  float oddOdd[kBatch * kHalfBins];     // o[n], n = 1, 3, .., 199
  // Partial sums for bins 0 .. 100, bin-major ([101 x count]).
  float a[kLowBins * kBatch];
  float b[kLowBins * kBatch];
  float c[kLowBins * kBatch];
  float d[kLowBins * kBatch];
  float power[kBins * kBatch];  // bin-major: power[k * count + j]
  float mel[kMels * kBatch];    // band-major: mel[m * count + j]
};

Scratch& threadScratch() {
  thread_local std::unique_ptr<Scratch> s = std::make_unique<Scratch>();
  return *s;
}

// Power spectrum of `count` (<= 256) frames, bin-major into s.power
// (s.power[k * count + j] for frame j, bin k).
//
// The products are those of the frames with the windowed tables, arranged to
// skip the work that the tables' symmetries make redundant:
//
// 1. Rows mirror about n = 200: dftCos[400 - n] = dftCos[n] and
//    dftSin[400 - n] = -dftSin[n] (the periodic Hann window and the angle both
//    mirror), and row 0 is zero (w(0) = 0). So each frame x is folded first,
//    e[n] = x[n] + x[400 - n] and o[n] = x[n] - x[400 - n] for n = 1 .. 199,
//    e[200] = x[200]; Re X[k] = sum e[n] dftCos[n][k] over n = 1 .. 200 and
//    Im X[k] = sum o[n] dftSin[n][k] over n = 1 .. 199.
// 2. Columns k and 200 - k differ only by the sign (-1)^n of each row:
//    dftCos[n][200 - k] = (-1)^n dftCos[n][k], dftSin[n][200 - k] =
//    -(-1)^n dftSin[n][k]. With the sums split by the parity of n,
//    A = even-n part of Re, B = odd-n part, C and D the same for Im, over
//    bins k = 0 .. 100 only:
//    Re X[k] = A + B, Re X[200 - k] = A - B, Im X[k] = C + D, Im X[200 - k] = D - C.
//
// That is four products of [count x 100] by [100 x 101] table blocks (rows of
// one parity are every other row: leading dimension 2 * 201) instead of two
// of [count x 400] by [400 x 201]. (Where the true table value is 0 the
// stored entries are about 1e-16 and need not mirror exactly; they
// contribute nothing.)
void powerOfFrames(const float* const* frames, int count, const float* dftCos,
                   const float* dftSin, Scratch& s) {
  for (int j = 0; j < count; ++j) {
    const float* x = frames[j];
    float* ee = s.evenEven + static_cast<size_t>(j) * kHalfBins;
    float* eo = s.evenOdd + static_cast<size_t>(j) * kHalfBins;
    float* oe = s.oddEven + static_cast<size_t>(j) * kHalfBins;
    float* oo = s.oddOdd + static_cast<size_t>(j) * kHalfBins;
    for (int i = 0; i < kHalfBins; ++i) {
      const int odd = 2 * i + 1;  // 1, 3, .., 199
      eo[i] = x[odd] + x[kFrameLen - odd];
      oo[i] = x[odd] - x[kFrameLen - odd];
    }
    for (int i = 0; i < kHalfBins - 1; ++i) {
      const int even = 2 * i + 2;  // 2, 4, .., 198
      ee[i] = x[even] + x[kFrameLen - even];
      oe[i] = x[even] - x[kFrameLen - even];
    }
    ee[kHalfBins - 1] = x[kFrameLen / 2];  // n = 200
  }
  // out^T [101 x count] = (table rows of one parity, columns 0..100)^T * folded^T
  auto product = [&](const float* table, int firstRow, int terms, const float* folded, float* out) {
    compute::sgemm(kLowBins, count, terms, table + static_cast<size_t>(firstRow) * kBins, 2 * kBins, true,
                   folded, kHalfBins, true, out, count, 0.0f);
  };
  product(dftCos, 2, kHalfBins, s.evenEven, s.a);
  product(dftCos, 1, kHalfBins, s.evenOdd, s.b);
  product(dftSin, 2, kHalfBins - 1, s.oddEven, s.c);
  product(dftSin, 1, kHalfBins, s.oddOdd, s.d);

  for (int k = 0; k < kLowBins; ++k) {
    const float* a = s.a + static_cast<size_t>(k) * count;
    const float* b = s.b + static_cast<size_t>(k) * count;
    const float* c = s.c + static_cast<size_t>(k) * count;
    const float* d = s.d + static_cast<size_t>(k) * count;
    float* low = s.power + static_cast<size_t>(k) * count;
    for (int j = 0; j < count; ++j) {
      const float re = a[j] + b[j];
      const float im = c[j] + d[j];
      low[j] = re * re + im * im;
    }
    if (k == kBins - 1 - k) continue;  // bin 100 is its own mirror
    float* high = s.power + static_cast<size_t>(kBins - 1 - k) * count;
    for (int j = 0; j < count; ++j) {
      const float re = a[j] - b[j];
      const float im = d[j] - c[j];
      high[j] = re * re + im * im;
    }
  }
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
  // The bins each band's triangle covers (its non-zero weights).
  for (int b = 0; b < kMels; ++b) {
    int lo = 0;
    while (lo < kBins && fb[static_cast<size_t>(b) * kBins + lo] == 0.0f) ++lo;
    int hi = kBins;
    while (hi > lo && fb[static_cast<size_t>(b) * kBins + hi - 1] == 0.0f) --hi;
    bandBins_[b] = {lo, hi};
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
  Scratch& s = threadScratch();
  const float* frames[kBatch];
  for (int64_t f0 = 0; f0 < nFrames; f0 += kBatch) {
    const int count = static_cast<int>(std::min<int64_t>(kBatch, nFrames - f0));
    for (int j = 0; j < count; ++j) frames[j] = padded.data() + (f0 + j) * kHop;
    powerOfFrames(frames, count, dftCos_.data(), dftSin_.data(), s);
    for (int j = 0; j < count; ++j) {
      for (int k = 0; k < kBins; ++k) power[(f0 + j) * kBins + k] = s.power[k * count + j];
    }
  }
  return power;
}

void WhisperFeatureExtractor::computeBandMajor(std::span<const float> samples, int64_t keep,
                                               float* out) const {
  if (!melFilterbank_ || !melFilterbankT_) fatal("Mel filterbank not initialized");
  const float* fb = melFilterbank_->data();
  const float* x = samples.data();
  const int64_t n = static_cast<int64_t>(samples.size());
  // T + 1 frames; frames from `keep` on only take part in the maximum.
  const int64_t frames = n / kHop + 1;

  const int threads = compute::computeThreads();
  // Pieces of at most 256 frames (the scratch size), small enough that a
  // 13.5 s segment still spreads over every thread.
  const int64_t piece =
      std::clamp<int64_t>((frames + threads - 1) / threads, int64_t{16}, int64_t{kBatch});
  std::mutex maxLock;
  float maximum = -INFINITY;

  auto melOfPiece = [&](int64_t f0, int64_t f1) {
    Scratch& s = threadScratch();
    const int count = static_cast<int>(f1 - f0);
    // Frame j covers samples j * 160 - 200 .. j * 160 + 199; only the first
    // and last few reach into the padding.
    const float* framePtrs[kBatch];
    int edgeFrames = 0;
    std::vector<float> edges;
    for (int j = 0; j < count; ++j) {
      const int64_t start = (f0 + j) * kHop - kPad;
      if (start >= 0 && start + kFrameLen <= n) {
        framePtrs[j] = x + start;
      } else {
        if (edges.empty()) edges.resize(static_cast<size_t>(count) * kFrameLen);
        float* e = edges.data() + static_cast<size_t>(edgeFrames++) * kFrameLen;
        for (int i = 0; i < kFrameLen; ++i) e[i] = paddedAt(x, n, (f0 + j) * kHop + i);
        framePtrs[j] = e;
      }
    }
    powerOfFrames(framePtrs, count, dftCos_.data(), dftSin_.data(), s);

    // Mel energies, band-major. Each band's weights are zero outside its
    // triangle, so only the bins [lo, hi) inside it are summed (in ascending
    // bin order, as a dense product would).
    for (int m = 0; m < kMels; ++m) {
      float* dst = s.mel + static_cast<size_t>(m) * count;
      const auto [lo, hi] = bandBins_[m];
      if (lo >= hi) {
        std::fill(dst, dst + count, 0.0f);
        continue;
      }
      const float* w = fb + static_cast<size_t>(m) * kBins;
      const float* p = s.power + static_cast<size_t>(lo) * count;
      for (int j = 0; j < count; ++j) dst[j] = w[lo] * p[j];
      for (int k = lo + 1; k < hi; ++k) {
        const float wk = w[k];
        p = s.power + static_cast<size_t>(k) * count;
        for (int j = 0; j < count; ++j) dst[j] += wk * p[j];
      }
    }
    const float localMax = compute::clipLog10Max(s.mel, static_cast<int64_t>(kMels) * count);
    {
      std::lock_guard<std::mutex> lock(maxLock);
      maximum = std::max(maximum, localMax);
    }
    const int64_t kept = std::min<int64_t>(f1, keep) - f0;
    if (kept > 0) {
      for (int m = 0; m < kMels; ++m) {
        std::copy(s.mel + static_cast<size_t>(m) * count,
                  s.mel + static_cast<size_t>(m) * count + kept, out + m * keep + f0);
      }
    }
  };
  const int64_t pieces = (frames + piece - 1) / piece;
  compute::parallelFor(pieces, 1, [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) melOfPiece(p * piece, std::min(frames, (p + 1) * piece));
  });

  // Clip at max - 8 and rescale, in place.
  const float floor = maximum - 8.0f;
  const int64_t total = keep * kMels;
  compute::parallelFor(total, std::max<int64_t>(int64_t{1} << 16, (total + threads - 1) / threads),
                       [&](int64_t b, int64_t e) {
                         for (int64_t i = b; i < e; ++i) out[i] = std::max(out[i], floor) * 0.25f + 1.0f;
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
