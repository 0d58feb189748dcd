/*
 * Decodes an audio file through libsndfile and hands it out as mono floats. openAudioFile checks
 * the header and wraps the handle in a stream that closes it on destruction; readMono then pulls
 * interleaved blocks into a scratch buffer and folds each frame into one sample. readAudioFileMono
 * drives such a stream until a read returns 0. Failures surface as AudioFileError naming the path.
 */
#include "platform/audio_file.h"

#include <sndfile.h>

#include <algorithm>

namespace brintle::platform {

namespace {

constexpr size_t kBlockFrames = 4096;

class SndfileStream : public AudioFileStream {
 public:
  SndfileStream(std::string path, SNDFILE* file, const SF_INFO& info)
      : path_(std::move(path)), file_(file), info_(info), channels_(static_cast<size_t>(info.channels)) {}
  ~SndfileStream() override { sf_close(file_); }

  const std::string& path() const override { return path_; }
  int sampleRate() const override { return info_.samplerate; }
  int64_t claimedFrames() const override { return info_.frames > 0 ? info_.frames : 0; }

  size_t readMono(std::span<float> out) override {
    size_t written = 0;
    while (written < out.size()) {
      const size_t want = std::min(kBlockFrames, out.size() - written);
      // Allocated on the first read and at full block size whatever `want` is, so later, larger
      // requests fit too: stereo takes 4096 * 2 = 8192 floats.
      if (block_.empty()) block_.resize(kBlockFrames * channels_);
      const sf_count_t got = sf_readf_float(file_, block_.data(), static_cast<sf_count_t>(want));
      if (got <= 0) break;
      for (sf_count_t f = 0; f < got; ++f) {
        const float* frame = block_.data() + static_cast<size_t>(f) * channels_;
        float sum = 0;
        for (size_t c = 0; c < channels_; ++c) sum += frame[c];
        out[written++] = channels_ == 1 ? sum : sum / static_cast<float>(channels_);
      }
      if (static_cast<size_t>(got) < want) break;
    }
    // A short read can mean the end of the file or a decoding error, and only this check tells
    // them apart.
    if (sf_error(file_) != SF_ERR_NO_ERROR) {
      throw AudioFileError("Cannot read audio file \"" + path_ + "\": " + sf_strerror(file_));
    }
    total_ += written;
    // total_ spans calls, so 0 after earlier frames is a normal end, while 0 on the very first
    // read means an empty file. An empty `out` proves nothing and is let through.
    if (written == 0 && !out.empty() && total_ == 0) {
      throw AudioFileError("Audio file \"" + path_ + "\" holds no audio frames");
    }
    return written;
  }

 private:
  std::string path_;
  SNDFILE* file_;
  SF_INFO info_;
  size_t channels_;
  std::vector<float> block_;  // one block of interleaved frames
  size_t total_ = 0;
};

}  // namespace

std::unique_ptr<AudioFileStream> openAudioFile(const std::string& path) {
  SF_INFO info{};
  SNDFILE* raw = sf_open(path.c_str(), SFM_READ, &info);
  if (!raw) {
    throw AudioFileError("Cannot read audio file \"" + path + "\": " + sf_strerror(nullptr));
  }
  if (info.channels <= 0 || info.samplerate <= 0) {
    // No stream owns the handle yet, so it is closed by hand before the throw.
    sf_close(raw);
    throw AudioFileError("Cannot read audio file \"" + path + "\": no audio channels or sample rate");
  }
  // Scale integer formats to [-1, 1) and keep floats as stored.
  sf_command(raw, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  return std::make_unique<SndfileStream>(path, raw, info);
}

AudioFileSamples readAudioFileMono(const std::string& path) {
  auto stream = openAudioFile(path);
  AudioFileSamples out;
  out.sampleRate = stream->sampleRate();
  // Grows with the frames read (the vector doubles); the header's count is
  // not used to reserve.
  for (;;) {
    const size_t have = out.samples.size();
    out.samples.resize(have + kBlockFrames);
    const size_t got = stream->readMono(std::span<float>(out.samples).subspan(have));
    out.samples.resize(have + got);
    if (got == 0) break;
  }
  return out;
}

}  // namespace brintle::platform
