// Reading audio files (libsndfile underneath): WAV, FLAC, OGG/Vorbis and the
// other formats libsndfile knows, any rate and channel count, delivered as
// mono 32-bit float samples at the file's own rate (channels averaged).
//
// Files are read as a stream of blocks: memory grows with what the caller
// keeps, never with what a header claims. The frame count in a header is only
// a hint (progress display); buffers are sized by the frames that arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace brintle::platform {

// Why a file could not be read; what() is a sentence naming the file.
class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open audio file read front to back. One thread at a time.
class AudioFileStream {
 public:
  virtual ~AudioFileStream() = default;
  virtual const std::string& path() const = 0;
  // The file's rate in Hz, as stored (may be absurd; callers check it).
  virtual int sampleRate() const = 0;
  // The frame count the header claims, 0 when it claims none. Not trusted
  // for any size.
  virtual int64_t claimedFrames() const = 0;
  // Fills `out` from the front with the next mono frames and returns how
  // many it wrote; 0 only at the end of the file. Throws AudioFileError when
  // the file is damaged, or when it ends before its first frame.
  virtual size_t readMono(std::span<float> out) = 0;
};

using AudioFileOpener = std::function<std::unique_ptr<AudioFileStream>(const std::string& path)>;

// Opens a file with libsndfile. Throws AudioFileError when the file is
// missing, unreadable or not audio.
std::unique_ptr<AudioFileStream> openAudioFile(const std::string& path);

struct AudioFileSamples {
  std::vector<float> samples;  // mono, nominally in [-1, 1]
  int sampleRate = 0;          // the file's rate in Hz
};

// The whole file at once (for short files). Throws AudioFileError when the
// file is missing, unreadable, not audio, empty of frames, or damaged.
AudioFileSamples readAudioFileMono(const std::string& path);

}  // namespace brintle::platform
