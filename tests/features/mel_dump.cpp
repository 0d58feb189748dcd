// Writes the log-mel features of a file of raw float32 samples (16 kHz mono)
// for the numpy reference comparison.
//
//   features_mel_dump <samples.f32> <out.bin> [raw|tensor]
//
// Output: int32 melBins, int32 timeFrames, then melBins * timeFrames float32
// values, band-major (band m at frame t is value m * timeFrames + t).
// "raw" (default) goes through extractFeaturesRaw, "tensor" through
// extractFeatures.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "qwen3asr/features.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <samples.f32> <out.bin> [raw|tensor]\n", argv[0]);
    return 2;
  }
  const bool tensor = argc > 3 && std::strcmp(argv[3], "tensor") == 0;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));

  brintle::qwen3asr::WhisperFeatureExtractor extractor;
  int32_t bins = 0;
  int32_t frames = 0;
  std::vector<float> values;
  if (tensor) {
    brintle::compute::Tensor t = extractor.extractFeatures(samples);
    if (t.ndim() != 2) {
      std::fprintf(stderr, "unexpected rank %d\n", t.ndim());
      return 1;
    }
    bins = static_cast<int32_t>(t.dim(0));
    frames = static_cast<int32_t>(t.dim(1));
    values = t.toFloats();
  } else {
    brintle::qwen3asr::MelFeatures f = extractor.extractFeaturesRaw(samples);
    bins = f.melBins;
    frames = f.timeFrames;
    values = std::move(f.data);
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(&bins), sizeof bins);
  out.write(reinterpret_cast<const char*>(&frames), sizeof frames);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
