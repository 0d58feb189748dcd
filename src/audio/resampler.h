// One-shot sample-rate conversion of a whole mono buffer.
//
// `resample` converts complete mono float samples from one integer rate to
// another with a band-limited converter, drains the converter to the end of
// the input and returns exactly round(to / from × n) samples (cut or padded
// with zeros at the end). It never fails: when the conversion cannot be done
// it returns the input unchanged. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace brintle::audio {

enum class ResampleQuality {
  standard,   // the converter's default algorithm and quality
  mastering,  // the most precise filter the converter offers
};

std::vector<float> resample(std::span<const float> samples, int from, int to,
                            ResampleQuality quality = ResampleQuality::standard);

// The expected output length round(ratio × inputFrames), and the cut-or-pad
// step that enforces it. Absent when the expected length is 0 or less or the
// drained output is empty (the conversion counts as failed).
std::optional<std::vector<float>> fitToExpectedLength(std::vector<float> drained, double ratio, size_t inputFrames);

}  // namespace brintle::audio

// The name the recognizer and the feature extractor use.
namespace brintle::audio::AudioFileLoader {
using brintle::audio::resample;
using brintle::audio::ResampleQuality;
}  // namespace brintle::audio::AudioFileLoader
