// `brintle-speech listen` dictation timing: a private PulseAudio server with a
// pipe source fed at real-time pace with a LibriVox recording (1 s of silence
// before and after the words), the program as the host runs it. Reports per
// run: first partial result after the speech starts, final result after
// "stop", the CPU share of one core while dictating (from "start" to "stop"),
// and the peak resident set size.
//
//   helper_listen_bench [path/to/brintle-speech] [runs]
//
// The program defaults to $BRINTLE_HELPER_BIN, then ../brintle-speech next
// to this benchmark's folder.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "platform/audio_file.h"
#include "process_stats.h"
#include "pulse/program_child.h"
#include "pulse/pulse_server.h"
#include "support/librivox.h"

namespace {

using namespace std::chrono;
using brintle::testing::PaceWriter;
using brintle::testing::ProgramChild;
using brintle::testing::PulseServer;

const std::string kClip = "sense_and_sensibility_01_austen_64kb-0870";

int countType(const std::vector<nlohmann::json>& ev, const char* type, std::optional<bool> isFinal = {}) {
  int n = 0;
  for (const auto& e : ev)
    if (e.value("type", "") == type && (!isFinal || e.value("isFinal", !*isFinal) == *isFinal)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin;
  if (argc > 1) bin = argv[1];
  else if (const char* e = std::getenv("BRINTLE_HELPER_BIN")) bin = e;
  else bin = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "brintle-speech").string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!std::filesystem::exists(bin)) {
    std::fprintf(stderr, "no program at %s\n", bin.c_str());
    return 1;
  }

  const auto audio = brintle::platform::readAudioFileMono(brintle::testing::librivoxWav(kClip).string());
  std::vector<int16_t> pcm(16000, 0);  // 1 s of silence, the words, 1 s of silence
  for (float s : audio.samples) pcm.push_back(static_cast<int16_t>(std::lrint(std::clamp(s, -1.0f, 1.0f) * 32767)));
  pcm.resize(pcm.size() + 16000, 0);
  // Speech onset: the first 10 ms frame of the recording above -30 dBFS.
  size_t onset = 0;
  for (size_t at = 0; at + 160 <= audio.samples.size(); at += 160) {
    double sum = 0;
    for (size_t i = 0; i < 160; ++i) sum += audio.samples[at + i] * audio.samples[at + i];
    if (std::sqrt(sum / 160) > 0.0316) {
      onset = at;
      break;
    }
  }
  const double onsetSeconds = 1.0 + static_cast<double>(onset) / 16000.0;
  const auto reference = *brintle::testing::librivoxTranscript(kClip);

  double loads[3] = {0, 0, 0};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &loads[0], &loads[1], &loads[2]) != 3) loads[0] = -1;
    std::fclose(f);
  }
  std::printf("clip %s: %.2f s of audio, speech from %.2f s; %u cores; load average %.2f %.2f %.2f\n", kClip.c_str(),
              static_cast<double>(pcm.size()) / 16000.0, onsetSeconds, std::thread::hardware_concurrency(), loads[0],
              loads[1], loads[2]);

  for (int run = 0; run < runs; ++run) {
    PulseServer server([](const std::string& dir) {
      return std::vector<std::string>{"load-module module-pipe-source source_name=mic file=" + dir +
                                          "/mic.fifo format=s16le rate=16000 channels=1",
                                      "set-default-source mic"};
    });
    const auto launched = steady_clock::now();
    ProgramChild child(bin, {"listen", "--locale", "en_US"});
    if (!child.waitForType("start", seconds(60))) {
      std::fprintf(stderr, "no start:\n%s\n", child.err().c_str());
      return 1;
    }
    const double startup = duration<double>(steady_clock::now() - launched).count();
    const double cpuAtStart = brintle::bench::processCpuSeconds(child.pid());
    const auto startedAt = steady_clock::now();

    std::optional<double> firstPartial;  // seconds after the speech onset
    long peak = 0;
    double cpuAtStop = 0;
    steady_clock::time_point stoppedAt;
    {
      PaceWriter writer(server.path("mic.fifo"), pcm, 16000, 1);
      while (!writer.finished()) {
        if (!firstPartial && countType(child.events(), "result", false) > 0)
          firstPartial = duration<double>(steady_clock::now() - writer.startTime()).count() - onsetSeconds;
        peak = std::max(peak, brintle::bench::peakRssKiB(child.pid()));
        std::this_thread::sleep_for(milliseconds(2));
      }
      cpuAtStop = brintle::bench::processCpuSeconds(child.pid());
      stoppedAt = steady_clock::now();
      child.write("stop\n");
    }
    std::optional<double> finalAfterStop;
    while (steady_clock::now() - stoppedAt < seconds(10)) {
      peak = std::max(peak, brintle::bench::peakRssKiB(child.pid()));
      if (countType(child.events(), "result", true) > 0) {
        finalAfterStop = duration<double>(steady_clock::now() - stoppedAt).count();
        break;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    const int status = child.wait(seconds(10));
    std::string finalText;
    for (const auto& e : child.events())
      if (e.value("type", "") == "result" && e.value("isFinal", false)) finalText = e.value("text", "");
    const double dictating = duration<double>(stoppedAt - startedAt).count();
    std::printf(
        "run %d: start after %.2f s; first partial %.0f ms after speech onset; final %.0f ms after stop; "
        "CPU %.0f %% of one core while dictating; peak RSS %.1f MiB; word overlap %.0f %%; exit %d\n",
        run + 1, startup, firstPartial ? *firstPartial * 1000 : -1.0, finalAfterStop ? *finalAfterStop * 1000 : -1.0,
        100.0 * (cpuAtStop - cpuAtStart) / dictating, static_cast<double>(peak) / 1024.0,
        100 * brintle::testing::wordOverlap(finalText, reference), status);
  }
  return 0;
}
