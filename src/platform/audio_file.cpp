#include "platform/audio_file.h"

#include <sndfile.h>

#include <memory>

namespace brintle::platform {

AudioFileSamples readAudioFileMono(const std::string& path) {
  SF_INFO info{};
  SNDFILE* raw = sf_open(path.c_str(), SFM_READ, &info);
  if (!raw) {
    throw AudioFileError("Cannot read audio file \"" + path + "\": " + sf_strerror(nullptr));
  }
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(raw, sf_close);
  if (info.channels <= 0 || info.samplerate <= 0) {
    throw AudioFileError("Cannot read audio file \"" + path + "\": no audio channels or sample rate");
  }
  // Scale integer formats to [-1, 1) and keep floats as stored.
  sf_command(raw, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);

  AudioFileSamples out;
  out.sampleRate = info.samplerate;
  const size_t channels = static_cast<size_t>(info.channels);
  if (info.frames > 0 && info.frames < (int64_t{1} << 32)) out.samples.reserve(static_cast<size_t>(info.frames));
  std::vector<float> block(4096 * channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(raw, block.data(), 4096);
    if (got <= 0) break;
    for (sf_count_t f = 0; f < got; ++f) {
      const float* frame = block.data() + static_cast<size_t>(f) * channels;
      float sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += frame[c];
      out.samples.push_back(channels == 1 ? sum : sum / static_cast<float>(channels));
    }
  }
  if (sf_error(raw) != SF_ERR_NO_ERROR) {
    throw AudioFileError("Cannot read audio file \"" + path + "\": " + sf_strerror(raw));
  }
  if (out.samples.empty()) throw AudioFileError("Audio file \"" + path + "\" holds no audio frames");
  return out;
}

}  // namespace brintle::platform
