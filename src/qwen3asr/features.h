// Log-mel features: 16 kHz mono samples -> 128 mel bands, one frame every
// 10 ms, log-compressed and rescaled, the input of the audio encoder.
//
// Per call, for N samples: reflect-pad by 200 on both sides, T = N / 160
// frames of 400 samples (periodic Hann window folded into the DFT tables),
// power spectrum of T + 1 frames (201 bins), Slaney mel filterbank, clip at
// 1e-10, log10, clip at (max over all T + 1 frames) - 8, (x + 4) / 4, drop
// the last frame, keep at most 120 000 frames.
//
// The DFT is float32 matrix products (compute::sgemm) against the precomputed
// windowed tables, over batches of at most 256 frames, arranged around the
// tables' mirror symmetries so that only a quarter of the multiplications of
// the plain [frames x 400] x [400 x 201] products remain; the mel sums skip
// the zero weights outside each band. Batches run in parallel on the compute
// layer's worker pool; the log step is the kernel table's clipLog10Max.
//
// Thread-safety: after construction an extractor holds only constant tables;
// every const member may be called from any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "compute/tensor.h"

namespace brintle::qwen3asr {

// Host-array form of a result. Band-major: band m at frame t is
// data[m * timeFrames + t].
struct MelFeatures {
  std::vector<float> data;
  int melBins = 128;
  int timeFrames = 0;
};

class WhisperFeatureExtractor {
 public:
  // Builds the DFT tables and the mel filterbank.
  WhisperFeatureExtractor();

  WhisperFeatureExtractor(const WhisperFeatureExtractor&) = delete;
  WhisperFeatureExtractor& operator=(const WhisperFeatureExtractor&) = delete;

  const int sampleRate = 16000;
  const int nFFT = 400;
  const int hopLength = 160;
  const int nMels = 128;
  const int chunkLength = 30;  // nominal clip length in seconds; not used

  static constexpr int kBins = 201;           // nFFT / 2 + 1
  static constexpr int kBatchFrames = 256;    // frames per DFT product
  static constexpr int64_t kMaxFrames = 120000;  // 20 minutes

  // Samples at 16 kHz -> float32 tensor [128, T] (contiguous).
  compute::Tensor extractFeatures(std::span<const float> samples) const;
  // The same values on the host, band-major. Empty and too-short inputs give
  // no data, melBins 128, timeFrames 0.
  MelFeatures extractFeaturesRaw(std::span<const float> samples) const;

  // The same after resampling to 16 kHz (AudioFileLoader::resample, standard
  // quality) when `sampleRate` is not 16 000.
  compute::Tensor process(const std::vector<float>& samples, int sampleRate) const;
  MelFeatures processRaw(const std::vector<float>& samples, int sampleRate) const;

  // Power spectrum of `nFrames` frames of the padded signal (frame j starts at
  // padded[j * 160] and needs 400 samples): row per frame, 201 values per row.
  std::vector<float> powerSpectrum(std::span<const float> padded, int64_t nFrames) const;

  // Tables, row-major (see the layout comments on each).
  const std::optional<std::vector<float>>& melFilterbank() const { return melFilterbank_; }    // [128][201]
  const std::optional<std::vector<float>>& melFilterbankT() const { return melFilterbankT_; }  // [201][128]
  const std::vector<float>& dftCos() const { return dftCos_; }  // [400][201]
  const std::vector<float>& dftSin() const { return dftSin_; }  // [400][201]

  // Test seam: drops the filterbank so the fatal path can be exercised.
  void dropMelFilterbankForTesting();

 private:
  void setupMelFilterbank();
  // Shared core: values of the first `keep` frames, band-major, into `out`
  // (128 * keep floats).
  void computeBandMajor(std::span<const float> samples, int64_t keep, float* out) const;

  std::optional<std::vector<float>> melFilterbank_;
  std::optional<std::vector<float>> melFilterbankT_;
  std::vector<float> dftCos_;
  std::vector<float> dftSin_;
  std::array<std::pair<int, int>, 128> bandBins_{};  // non-zero bins [lo, hi) per band
};

// Number of frames extractFeatures returns for `n` samples.
int64_t melFrameCount(int64_t n);

}  // namespace brintle::qwen3asr
