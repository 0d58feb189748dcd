// Peak memory of `brintle-speech-mlx transcribe` against the length of the
// file: silent 48 kHz stereo WAVs of 10 minutes, 1 hour and 2 hours (sparse
// files: the data is a hole, so they take no disk space) and 30 minutes of
// real speech at 16 kHz (the LibriVox recordings of pocketsphinx-testdata,
// repeated end to end). Each file is transcribed by the program as a child
// process with a generated random-weight model and a small --max-tokens (the
// texts are garbage; the audio path, the segments and the encoder are real).
// Reports per file: peak resident set size (from the kernel at exit), wall
// time and real-time factor. A report, never a pass or fail.
//
// With --audio-path the recognizer is left out: a child process reads,
// resamples and segments each file as `transcribe` does and hands the
// segments to a recognizer that does nothing; with --whole-file the child
// instead reads the whole file and resamples it in one call (the way files
// were read before they were streamed), for comparison. These take seconds,
// where the program with the generated model takes about a second of CPU
// per 13.5 s segment.
//
// With --for SECONDS each program run is stopped after that much wall time
// and the peak so far is reported (a whole file read up front shows at once).
//
//   speech_mlx_transcribe_memory_bench [path/to/brintle-speech-mlx ...] [--only NAME] [--for SECONDS]
//   speech_mlx_transcribe_memory_bench --audio-path [--whole-file] [--only NAME]
//
// Every program named is run on every file, interleaved (to compare builds).
// The program defaults to $BRINTLE_MLX_BIN, then ../brintle-speech-mlx next to
// this benchmark's folder. Files go to $TMPDIR (or /tmp) and are removed.
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "audio/resampler.h"
#include "generated_model.h"
#include "platform/audio_file.h"
#include "process_stats.h"
#include "session/file_transcription.h"
#include "support/audio_file_fixtures.h"
#include "support/librivox.h"
#include "support/program_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 30 minutes of the LibriVox recordings, one after another, repeated.
bool writeSpeech(const std::string& path, double seconds) {
  std::vector<std::vector<float>> clips;
  for (const auto& entry : fs::directory_iterator(brintle::testing::kLibrivoxDir)) {
    if (entry.path().extension() != ".wav") continue;
    auto a = brintle::platform::readAudioFileMono(entry.path().string());
    if (a.sampleRate == 16000) clips.push_back(std::move(a.samples));
  }
  if (clips.empty()) return false;
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const auto total = static_cast<size_t>(seconds * 16000);
  for (size_t written = 0, k = 0; written < total; ++k) {
    const auto& clip = clips[k % clips.size()];
    const size_t n = std::min(clip.size(), total - written);
    sf_writef_float(f, clip.data(), static_cast<sf_count_t>(n));
    written += n;
  }
  sf_close(f);
  return true;
}

// Counts the samples it is handed; transcribes nothing.
class SilentRecognizer : public brintle::asr::SpeechRecognizer {
 public:
  uint64_t samples = 0;
  brintle::asr::SegmentTranscription transcribeSegmentWithCancellation(
      std::span<const float> audio, int, const brintle::asr::Qwen3DecodingOptions&, const std::vector<int32_t>&,
      const brintle::runtime::CancellationCheck&) override {
    samples += audio.size();
    return {};
  }
  std::vector<int32_t> safePrefixTokensForRollback(const std::vector<int32_t>& t, int64_t, bool) override { return t; }
  void unload() override {}
};

// Runs the audio path on `path` in a child process; its peak RSS in bytes
// (-1 when the child failed) and the 16 kHz length it produced.
long audioPathPeak(const std::string& path, bool wholeFile, uint64_t& samples16k) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    uint64_t n = 0;
    try {
      if (wholeFile) {
        auto a = brintle::platform::readAudioFileMono(path);
        n = brintle::audio::resample(a.samples, a.sampleRate, 16000).size();
      } else {
        SilentRecognizer recognizer;
        auto file = brintle::platform::openAudioFile(path);
        brintle::session::transcribeAudioFile(recognizer, *file, {});
        n = recognizer.samples;
      }
    } catch (...) {
      ::_exit(1);
    }
    const bool ok = ::write(fds[1], &n, sizeof n) == static_cast<ssize_t>(sizeof n);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  uint64_t n = 0;
  const bool got = ::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !got)
    return -1;
  samples16k = n;
  return usage.ru_maxrss * 1024;
}

struct Input {
  std::string name;
  double seconds;
  bool speech;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> programs;
  std::string only;
  bool audioPath = false, wholeFile = false;
  double forSeconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--audio-path") audioPath = true;
    else if (a == "--whole-file") wholeFile = true;
    else if (a == "--for" && i + 1 < argc) forSeconds = std::atof(argv[++i]);
    else programs.push_back(a);
  }
  if (programs.empty()) {
    if (const char* e = std::getenv("BRINTLE_MLX_BIN")) programs.push_back(e);
    else programs.push_back((fs::canonical("/proc/self/exe").parent_path().parent_path() / "brintle-speech-mlx").string());
  }
  const std::string model = audioPath ? "" : brintle::bench::generatedModelDir("small", 4);
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp ? tmp : "/tmp") / ("brintle-transcribe-memory-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  const std::vector<Input> inputs = {
      {"silence-10min-48k-stereo.wav", 600, false},
      {"silence-1h-48k-stereo.wav", 3600, false},
      {"silence-2h-48k-stereo.wav", 7200, false},
      {"speech-30min-16k.wav", 1800, true},
  };
  double load[3] = {0, 0, 0};
  std::printf("%-30s %10s %9s %7s %-12s %s\n", "file", "peak RSS", "wall", "rtf", "load avg", "program");
  for (const auto& in : inputs) {
    if (!only.empty() && in.name.find(only) == std::string::npos) continue;
    const std::string path = (dir / in.name).string();
    if (in.speech) {
      if (!writeSpeech(path, in.seconds)) {
        std::printf("%-30s skipped: no LibriVox recordings\n", in.name.c_str());
        continue;
      }
    } else {
      brintle::testing::writeSparseSilentWav(path, 48000, 2, static_cast<uint64_t>(in.seconds * 48000));
    }
    if (audioPath) {
      getloadavg(load, 3);
      const auto started = steady_clock::now();
      uint64_t samples = 0;
      const long peak = audioPathPeak(path, wholeFile, samples);
      const double wall = duration<double>(steady_clock::now() - started).count();
      std::printf("%-30s %7.0f MB %8.1fs %7.4f %-12.1f %s, %.2f s at 16 kHz\n", in.name.c_str(),
                  static_cast<double>(peak) / 1e6, wall, wall / in.seconds, load[0],
                  wholeFile ? "audio path, whole file" : "audio path, streamed", static_cast<double>(samples) / 16000);
      std::fflush(stdout);
      fs::remove(path);
      continue;
    }
    for (const auto& program : programs) {
      getloadavg(load, 3);
      const double loadBefore = load[0];
      const auto started = steady_clock::now();
      brintle::testing::ProgramChild child(program, {"transcribe", "--model-dir", model, "--max-tokens", "4", path});
      child.closeInput();
      int status = -1;
      long peak = 0;
      bool stopped = false;
      if (forSeconds > 0) {
        // The peak so far, read just before the run is stopped.
        while (duration<double>(steady_clock::now() - started).count() < forSeconds &&
               (status = child.wait(milliseconds(0))) < 0) {
          peak = std::max(peak, brintle::bench::peakRssKiB(child.pid()) * 1024);
          std::this_thread::sleep_for(milliseconds(200));
        }
        if (status < 0) {
          stopped = true;
          child.signal(SIGKILL);
          status = child.wait(hours(1));
        }
        peak = std::max(peak, child.peakRssBytes());
      } else {
        status = child.wait(hours(6));
        peak = child.peakRssBytes();
      }
      const double wall = duration<double>(steady_clock::now() - started).count();
      getloadavg(load, 3);
      char loads[32];
      std::snprintf(loads, sizeof loads, "%.1f-%.1f", loadBefore, load[0]);
      std::printf("%-30s %7.0f MB %8.0fs %7.3f %-12s %s%s\n", in.name.c_str(),
                  static_cast<double>(peak) / 1e6, wall, wall / in.seconds, loads, program.c_str(),
                  stopped ? "  (stopped: peak of the first seconds)"
                  : status == 0  ? ""
                                 : ("  exit " + std::to_string(status)).c_str());
      std::fflush(stdout);
    }
    fs::remove(path);
  }
  fs::remove_all(dir);
  return 0;
}
