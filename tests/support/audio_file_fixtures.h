// Audio files for tests and benchmarks, written with libsndfile: a tone file
// at any rate and channel count, a FLAC whose header claims a false frame
// count, and a sparse silent WAV of any length (the data is a hole in the
// file, so hours of audio take no disk space). Header-only.
#pragma once

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace brintle::testing {

// `seconds` of a 440 Hz tone at amplitude 0.3 on every channel.
inline void writeToneFile(const std::string& path, int format, int rate, int channels, double seconds) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  const auto frames = static_cast<size_t>(std::llround(seconds * rate));
  std::vector<float> block(4096 * static_cast<size_t>(channels));
  for (size_t at = 0; at < frames;) {
    const size_t n = std::min<size_t>(4096, frames - at);
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c)
        block[i * channels + c] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * double(at + i) / rate));
    sf_writef_float(f, block.data(), static_cast<sf_count_t>(n));
    at += n;
  }
  sf_close(f);
}

// Rewrites the total-samples field of a FLAC file's STREAMINFO block (36 bits
// at byte 18 of the file: "fLaC", the block header, then 10 bytes of block
// and frame sizes and 28 bits of rate, channels and sample size).
inline void claimFlacFrames(const std::string& path, uint64_t frames) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char b[26];
  if (!f.read(reinterpret_cast<char*>(b), sizeof b) || std::memcmp(b, "fLaC", 4) != 0 || (b[4] & 0x7f) != 0)
    throw std::runtime_error(path + " does not start with a FLAC STREAMINFO block");
  uint64_t field = 0;
  for (int i = 18; i < 26; ++i) field = field << 8 | b[i];
  field = (field & ~((uint64_t{1} << 36) - 1)) | (frames & ((uint64_t{1} << 36) - 1));
  for (int i = 25; i >= 18; --i, field >>= 8) b[i] = static_cast<unsigned char>(field & 0xff);
  f.seekp(18);
  f.write(reinterpret_cast<const char*>(b + 18), 8);
  if (!f) throw std::runtime_error("cannot patch " + path);
}

// A 16-bit PCM WAV of `frames` silent frames whose data is a hole (sparse).
inline void writeSparseSilentWav(const std::string& path, int rate, int channels, uint64_t frames) {
  const uint64_t dataBytes = frames * static_cast<uint64_t>(channels) * 2;
  if (dataBytes + 36 > 0xffffffffu) throw std::runtime_error("too long for a WAV file");
  auto le32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xff));
  };
  auto le16 = [](std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
  };
  std::string h = "RIFF";
  le32(h, static_cast<uint32_t>(36 + dataBytes));
  h += "WAVEfmt ";
  le32(h, 16);
  le16(h, 1);  // PCM
  le16(h, static_cast<uint16_t>(channels));
  le32(h, static_cast<uint32_t>(rate));
  le32(h, static_cast<uint32_t>(rate * channels * 2));
  le16(h, static_cast<uint16_t>(channels * 2));
  le16(h, 16);
  h += "data";
  le32(h, static_cast<uint32_t>(dataBytes));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  const bool ok = ::write(fd, h.data(), h.size()) == static_cast<ssize_t>(h.size()) &&
                  ::ftruncate(fd, static_cast<off_t>(h.size() + dataBytes)) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace brintle::testing
