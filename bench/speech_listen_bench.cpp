// `brintle-speech listen` dictation timing: a private PulseAudio server with a
// pipe source fed at real-time pace with a LibriVox recording, the program as
// the host runs it. Reports per run: "start" after the launch (capture
// running), first partial result after the speech starts, final result after
// "stop" (waited for up to 90 s, the host's own limit), the CPU share of one
// core while dictating, the peak resident set size, and how many of the first
// words of the recording the final text kept.
//
//   speech_listen_bench [path/to/brintle-speech] [runs] [options]
//     --busy N        pin the program to one core beside N busy processes
//                     pinned to the same core (the loaded machine)
//     --from-launch   the speech starts right at the launch (no silence
//                     before it, played from the moment the program is
//                     started): what a user who speaks at once loses
//     --serve MODEL_DIR [--mlx BIN]
//                     instead: `brintle-speech-mlx serve` on that model, the
//                     time from the "start" command to its "start" event
//                     (capture running), per run
//
// The program defaults to $BRINTLE_HELPER_BIN, then ../brintle-speech next
// to this benchmark's folder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <thread>

#include "platform/audio_file.h"
#include "process_stats.h"
#include "support/program_child.h"
#include "pulse/pulse_server.h"
#include "support/librivox.h"

namespace {

using namespace std::chrono;
using brintle::testing::PaceWriter;
using brintle::testing::ProgramChild;
using brintle::testing::PulseServer;

const std::string kClip = "sense_and_sensibility_01_austen_64kb-0870";

// A process that spins on one core until killed.
pid_t busyProcess(int core) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string c = std::to_string(core);
    execlp("taskset", "taskset", "-c", c.c_str(), "python3", "-c", "while 1: pass", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int countType(const std::vector<nlohmann::json>& ev, const char* type, std::optional<bool> isFinal = {}) {
  int n = 0;
  for (const auto& e : ev)
    if (e.value("type", "") == type && (!isFinal || e.value("isFinal", !*isFinal) == *isFinal)) ++n;
  return n;
}

}  // namespace

// `serve`: "start" command -> "start" event (capture running), `runs` times
// on one process; the audio source plays silence.
int benchServe(const std::string& mlx, const std::string& modelDir, int runs, int busy) {
  PulseServer server([](const std::string& dir) {
    return std::vector<std::string>{"load-module module-pipe-source source_name=mic file=" + dir +
                                        "/mic.fifo format=s16le rate=16000 channels=1",
                                    "set-default-source mic"};
  });
  const int core = static_cast<int>(std::thread::hardware_concurrency()) - 1;
  std::vector<pid_t> spinners;
  for (int i = 0; i < busy; ++i) spinners.push_back(busyProcess(core));
  std::optional<ProgramChild> child;
  if (busy > 0) {
    child.emplace("/usr/bin/taskset", std::vector<std::string>{"-c", std::to_string(core), mlx, "serve", "--model-dir", modelDir});
  } else {
    child.emplace(mlx, std::vector<std::string>{"serve", "--model-dir", modelDir});
  }
  if (!child->waitForType("ready", seconds(300))) {
    std::fprintf(stderr, "no ready:\n%s\n", child->err().c_str());
    return 1;
  }
  PaceWriter writer(server.path("mic.fifo"), std::vector<int16_t>(16000 * 600, 0), 16000, 1);
  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    const size_t starts = countType(child->events(), "start");
    const size_t ends = countType(child->events(), "end");
    const auto sent = steady_clock::now();
    child->write("{\"type\":\"start\",\"locale\":\"en-US\"}\n");
    while (countType(child->events(), "start") <= static_cast<int>(starts) && steady_clock::now() - sent < seconds(60))
      std::this_thread::sleep_for(microseconds(200));
    ms.push_back(duration<double, std::milli>(steady_clock::now() - sent).count());
    std::this_thread::sleep_for(milliseconds(300));
    child->write("{\"type\":\"abort\"}\n");
    if (!child->waitFor([&](const auto& ev) {
          int n = 0;
          for (const auto& e : ev) n += e.value("type", "") == "end";
          return n > static_cast<int>(ends);
        }, seconds(120))) {
      std::fprintf(stderr, "no end:\n%s\n", child->rawOut().c_str());
      return 1;
    }
    std::printf("serve run %d: start command -> start event %.1f ms\n", run + 1, ms.back());
  }
  child->write("{\"type\":\"shutdown\"}\n");
  child->wait(seconds(60));
  for (pid_t p : spinners) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("serve start -> capture running: median %.1f ms, max %.1f ms over %d runs\n", ms[ms.size() / 2],
              ms.back(), runs);
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int busy = 0;
  bool fromLaunch = false;
  std::string serveModel;
  std::string mlx = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "brintle-speech-mlx").string();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) busy = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--from-launch") == 0) fromLaunch = true;
    else if (std::strcmp(argv[i], "--serve") == 0 && i + 1 < argc) serveModel = argv[++i];
    else if (std::strcmp(argv[i], "--mlx") == 0 && i + 1 < argc) mlx = argv[++i];
    else positional.emplace_back(argv[i]);
  }
  if (!serveModel.empty()) {
    double loads[3] = {0, 0, 0};
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fscanf(f, "%lf %lf %lf", &loads[0], &loads[1], &loads[2]) != 3) loads[0] = -1;
      std::fclose(f);
    }
    std::printf("serve %s; load average %.2f %.2f %.2f%s\n", serveModel.c_str(), loads[0], loads[1], loads[2],
                busy > 0 ? (" (pinned beside " + std::to_string(busy) + " busy processes)").c_str() : "");
    return benchServe(mlx, serveModel, positional.size() > 1 ? std::atoi(positional[1].c_str()) : 10, busy);
  }
  std::string bin;
  if (!positional.empty()) bin = positional[0];
  else if (const char* e = std::getenv("BRINTLE_HELPER_BIN")) bin = e;
  else bin = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "brintle-speech").string();
  const int runs = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 3;
  if (!std::filesystem::exists(bin)) {
    std::fprintf(stderr, "no program at %s\n", bin.c_str());
    return 1;
  }

  const auto audio = brintle::platform::readAudioFileMono(brintle::testing::librivoxWav(kClip).string());
  // 1 s of silence (none when the speech starts at the launch), the words,
  // 1 s of silence.
  const size_t lead = fromLaunch ? 0 : 16000;
  std::vector<int16_t> pcm(lead, 0);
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
  const double onsetSeconds = static_cast<double>(lead + onset) / 16000.0;
  const auto reference = *brintle::testing::librivoxTranscript(kClip);

  double loads[3] = {0, 0, 0};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &loads[0], &loads[1], &loads[2]) != 3) loads[0] = -1;
    std::fclose(f);
  }
  const int core = static_cast<int>(std::thread::hardware_concurrency()) - 1;
  std::printf("clip %s: %.2f s of audio, speech from %.2f s%s; %u cores; load average %.2f %.2f %.2f\n",
              kClip.c_str(), static_cast<double>(pcm.size()) / 16000.0, onsetSeconds,
              fromLaunch ? " (played from the launch)" : "", std::thread::hardware_concurrency(), loads[0], loads[1],
              loads[2]);
  if (busy > 0) std::printf("pinned to core %d beside %d busy processes on that core\n", core, busy);

  std::vector<pid_t> spinners;
  for (int i = 0; i < busy; ++i) spinners.push_back(busyProcess(core));
  if (busy > 0) std::this_thread::sleep_for(milliseconds(500));

  int delivered = 0;
  for (int run = 0; run < runs; ++run) {
    PulseServer server([](const std::string& dir) {
      return std::vector<std::string>{"load-module module-pipe-source source_name=mic file=" + dir +
                                          "/mic.fifo format=s16le rate=16000 channels=1",
                                      "set-default-source mic"};
    });
    const auto launched = steady_clock::now();
    std::optional<ProgramChild> child;
    if (busy > 0) {
      child.emplace("/usr/bin/taskset", std::vector<std::string>{"-c", std::to_string(core), bin, "listen", "--locale", "en_US"});
    } else {
      child.emplace(bin, std::vector<std::string>{"listen", "--locale", "en_US"});
    }
    std::optional<PaceWriter> writer;
    std::optional<double> playedAfter;  // --from-launch: the speech began this long after the launch
    if (fromLaunch) {
      // The pipe source takes data only while it is open for reading: the
      // speech begins as soon as it can be written.
      while (!writer && steady_clock::now() - launched < seconds(60)) {
        try {
          writer.emplace(server.path("mic.fifo"), pcm, 16000, 1);
          playedAfter = duration<double>(steady_clock::now() - launched).count();
        } catch (const std::runtime_error&) {
          std::this_thread::sleep_for(microseconds(200));
        }
      }
    }
    if (!child->waitForType("start", seconds(60))) {
      std::fprintf(stderr, "no start:\n%s\n", child->err().c_str());
      return 1;
    }
    const double startup = duration<double>(steady_clock::now() - launched).count();
    const double cpuAtStart = brintle::bench::processCpuSeconds(child->pid());
    const auto startedAt = steady_clock::now();
    if (!writer) writer.emplace(server.path("mic.fifo"), pcm, 16000, 1);

    std::optional<double> firstPartial;  // seconds after the speech onset
    long peak = 0;
    double cpuAtStop = 0;
    steady_clock::time_point stoppedAt;
    while (!writer->finished()) {
      if (!firstPartial && countType(child->events(), "result", false) > 0)
        firstPartial = duration<double>(steady_clock::now() - writer->startTime()).count() - onsetSeconds;
      peak = std::max(peak, brintle::bench::peakRssKiB(child->pid()));
      std::this_thread::sleep_for(milliseconds(2));
    }
    cpuAtStop = brintle::bench::processCpuSeconds(child->pid());
    stoppedAt = steady_clock::now();
    child->write("stop\n");
    writer.reset();
    std::optional<double> finalAfterStop;
    while (steady_clock::now() - stoppedAt < seconds(90)) {
      peak = std::max(peak, brintle::bench::peakRssKiB(child->pid()));
      if (countType(child->events(), "result", true) > 0) {
        finalAfterStop = duration<double>(steady_clock::now() - stoppedAt).count();
        break;
      }
      if (countType(child->events(), "end") > 0) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
    const int status = child->wait(seconds(90));
    std::string finalText;
    std::string errors;
    for (const auto& e : child->events()) {
      if (e.value("type", "") == "result" && e.value("isFinal", false)) finalText = e.value("text", "");
      if (e.value("type", "") == "error") errors += " " + e.dump();
    }
    delivered += finalAfterStop ? 1 : 0;
    // The first words of the recording found at the start of the final text
    // (the first five reference words among its first eight).
    const auto said = brintle::testing::wordsOf(finalText);
    std::string opening;
    for (size_t i = 0; i < std::min<size_t>(8, said.size()); ++i) opening += said[i] + " ";
    const std::vector<std::string> firstFive(reference.begin(), reference.begin() + std::min<size_t>(5, reference.size()));
    const size_t firstKept = static_cast<size_t>(std::lround(brintle::testing::wordOverlap(opening, firstFive) * 5));
    const double dictating = duration<double>(stoppedAt - startedAt).count();
    std::printf(
        "run %d: start after %.0f ms%s; first partial %.0f ms after speech onset; final %s; "
        "CPU %.0f %% of one core while dictating; peak RSS %.1f MiB; word overlap %.0f %%; first 5 words kept %zu (\"%s...\"); "
        "exit %d%s\n",
        run + 1, startup * 1000,
        playedAfter ? (" (speech played from " + std::to_string(std::lround(*playedAfter * 1000)) + " ms)").c_str() : "",
        firstPartial ? *firstPartial * 1000 : -1.0,
        finalAfterStop ? (std::to_string(std::lround(*finalAfterStop * 1000)) + " ms after stop").c_str() : "NONE",
        100.0 * (cpuAtStop - cpuAtStart) / dictating, static_cast<double>(peak) / 1024.0,
        100 * brintle::testing::wordOverlap(finalText, reference), firstKept, opening.c_str(), status, errors.c_str());
    std::fflush(stdout);
  }
  for (pid_t p : spinners) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  std::printf("final delivered in %d of %d runs\n", delivered, runs);
  return 0;
}
