// Reading audio files (libsndfile underneath): WAV, FLAC, OGG/Vorbis and the
// other formats libsndfile knows, any rate and channel count, returned as mono
// 32-bit float samples at the file's own rate (channels averaged).
// Stateless and thread-safe.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace brintle::platform {

// Why a file could not be read; what() is a sentence naming the file.
class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AudioFileSamples {
  std::vector<float> samples;  // mono, nominally in [-1, 1]
  int sampleRate = 0;          // the file's rate in Hz
};

// Throws AudioFileError when the file is missing, unreadable, not audio,
// empty of frames, or damaged.
AudioFileSamples readAudioFileMono(const std::string& path);

}  // namespace brintle::platform
