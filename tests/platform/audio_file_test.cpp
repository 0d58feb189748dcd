#include "platform/audio_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "support/audio_file_fixtures.h"

// libsndfile leaks the Vorbis stream information of an OGG file it rejects
// part-way through opening (inside libvorbis, beyond our reach); the leak
// checker of the sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:vorbis_info_init\n"; }

namespace brintle::platform {
namespace {

namespace fs = std::filesystem;

class AudioFile : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("brintle-audiofile-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  // Channel c carries a sine of 300·(c+1) Hz at amplitude 0.2·(c+1).
  std::string write(const std::string& name, int format, int rate, int channels, int frames) {
    const std::string path = (dir / name).string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> data(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c) data[i * channels + c] = expected(i, c, rate);
    sf_writef_float(f, data.data(), frames);
    sf_close(f);
    return path;
  }
  static float expected(int i, int c, int rate) {
    return static_cast<float>(0.2 * (c + 1) * std::sin(2 * std::numbers::pi * 300 * (c + 1) * i / rate));
  }
};

TEST_F(AudioFile, ReadsWavFlacAndOggAsMonoAtTheirOwnRate) {
  struct Case {
    const char* name;
    int format, rate, channels;
    double tolerance;
  } cases[] = {
      {"s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 1e-4},
      {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, 1e-7},
      {"s24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 3, 1e-6},
      {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 2, 0.05},
  };
  for (const auto& c : cases) {
    const int frames = c.rate / 2;
    auto read = readAudioFileMono(write(c.name, c.format, c.rate, c.channels, frames));
    EXPECT_EQ(read.sampleRate, c.rate) << c.name;
    ASSERT_EQ(read.samples.size(), static_cast<size_t>(frames)) << c.name;
    double maxErr = 0;
    for (int i = 1000; i < frames - 1000; ++i) {
      float mono = 0;
      for (int ch = 0; ch < c.channels; ++ch) mono += expected(i, ch, c.rate);
      mono /= static_cast<float>(c.channels);
      maxErr = std::max(maxErr, std::abs(double(read.samples[i]) - mono));
    }
    EXPECT_LT(maxErr, c.tolerance) << c.name;
  }
}

TEST_F(AudioFile, UnreadableFilesGiveAClearErrorNamingTheFile) {
  const std::string garbage = (dir / "garbage.wav").string();
  {
    std::ofstream out(garbage, std::ios::binary);
    out << "RIFF\x10\0\0\0WAVEfmt this is not audio at all";
    for (int i = 0; i < 1000; ++i) out.put(static_cast<char>(i * 31));
  }
  const std::string empty = (dir / "empty.flac").string();
  std::ofstream(empty).close();
  const std::string noFrames = write("noframes.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 0);
  for (const auto& path : {garbage, empty, noFrames, (dir / "missing.ogg").string(), dir.string()}) {
    try {
      readAudioFileMono(path);
      ADD_FAILURE() << "read " << path;
    } catch (const AudioFileError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

// Damaged files behind real container headers: an error or a result, never
// a crash (run under the sanitizers too).
TEST_F(AudioFile, SurvivesDamagedFilesBehindRealHeaders) {
  const std::string good = write("good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 2, 4000);
  const std::string flac = write("good.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, 4000);
  const std::string ogg = write("good.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 16000, 1, 4000);
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  int errors = 0;
  for (const auto& source : {good, flac, ogg}) {
    std::ifstream in(source, std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), {});
    for (int round = 0; round < 60; ++round) {
      std::string bytes = original;
      if (round % 3 == 0) bytes.resize(next() % bytes.size());            // truncated
      for (int k = 0; k < 1 + round % 7; ++k) bytes[next() % bytes.size()] = static_cast<char>(next());  // flipped
      const std::string path = (dir / ("damaged-" + std::to_string(round) + fs::path(source).extension().string())).string();
      std::ofstream(path, std::ios::binary) << bytes;
      try {
        auto r = readAudioFileMono(path);
        EXPECT_GT(r.sampleRate, 0);
        EXPECT_FALSE(r.samples.empty());
      } catch (const AudioFileError&) {
        ++errors;
      }
    }
  }
  EXPECT_GT(errors, 0);
}

TEST_F(AudioFile, StreamsMonoBlocksOfAnySize) {
  const std::string path = write("stereo.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 30001);
  const AudioFileSamples whole = readAudioFileMono(path);
  ASSERT_EQ(whole.samples.size(), 30001u);
  for (size_t piece : {size_t{1}, size_t{1000}, size_t{4096}, size_t{9000}}) {
    auto stream = openAudioFile(path);
    EXPECT_EQ(stream->sampleRate(), 48000);
    EXPECT_EQ(stream->claimedFrames(), 30001);
    std::vector<float> got, block(piece);
    for (size_t n; (n = stream->readMono(block)) > 0;) {
      EXPECT_LE(n, piece);
      got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(got, whole.samples) << piece;
    EXPECT_EQ(stream->readMono(block), 0u);  // stays at the end
  }
}

// A FLAC whose header claims 2^32 - 16 frames but holds one second: the claim
// is reported, nothing is sized by it, and the second is read. Read in a child
// process under a 1 GiB address-space limit (where sizing by the claim, 16 GiB
// of samples, cannot even be reserved); the sanitizer builds reserve far more
// address space for themselves, so there the limit is left out.
TEST_F(AudioFile, AFalseFrameCountInTheHeaderIsNotTrusted) {
  const std::string path = (dir / "claims-hours.flac").string();
  testing::writeToneFile(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, 1.0);
  testing::claimFlacFrames(path, (uint64_t{1} << 32) - 16);
  EXPECT_EQ(openAudioFile(path)->claimedFrames(), (int64_t{1} << 32) - 16);
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool limitAddressSpace = false;
#else
  constexpr bool limitAddressSpace = true;
#endif
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (limitAddressSpace) {
      rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    }
    try {
      ::_exit(readAudioFileMono(path).samples.size() == 16000 ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong length, 2: error, 3: no limit";
}

}  // namespace
}  // namespace brintle::platform
