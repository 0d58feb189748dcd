// FakeAudioFile: an AudioFileStream over samples in memory, for tests of the
// file transcription. Reads hand out pieces of varying size (a fixed cycle),
// as a real decoder does; a read error can be set to happen after a number of
// frames. Header-only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_file.h"

namespace brintle::testing {

class FakeAudioFile : public platform::AudioFileStream {
 public:
  FakeAudioFile(std::string path, std::vector<float> samples, int rate, std::optional<int64_t> claimed = std::nullopt)
      : path_(std::move(path)), samples_(std::move(samples)), rate_(rate),
        claimed_(claimed.value_or(static_cast<int64_t>(samples_.size()))) {}

  // Reading past `frames` frames throws, as a damaged file does.
  void failAfter(size_t frames) { failAfter_ = frames; }
  size_t largestRead() const { return largestRead_; }

  const std::string& path() const override { return path_; }
  int sampleRate() const override { return rate_; }
  int64_t claimedFrames() const override { return claimed_; }
  size_t readMono(std::span<float> out) override {
    static constexpr size_t kPieces[] = {1, 4096, 333, 10000, 7, 2048};
    size_t n = std::min({out.size(), kPieces[reads_++ % std::size(kPieces)], samples_.size() - pos_});
    if (failAfter_ && pos_ + n > *failAfter_) throw platform::AudioFileError("Cannot read audio file \"" + path_ + "\": damaged");
    if (n == 0 && pos_ == 0) throw platform::AudioFileError("Audio file \"" + path_ + "\" holds no audio frames");
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    largestRead_ = std::max(largestRead_, n);
    return n;
  }

 private:
  std::string path_;
  std::vector<float> samples_;
  int rate_;
  int64_t claimed_;
  size_t pos_ = 0;
  size_t reads_ = 0;
  size_t largestRead_ = 0;
  std::optional<size_t> failAfter_;
};

}  // namespace brintle::testing
