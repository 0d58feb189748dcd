// The parts of the brintle-dictate end-to-end tests shared by the desktops:
// the recording played into a private PulseAudio pipe source, the generated
// model, and DictateHost, brintle-dictate as a child whose log (standard
// error, with the children's diagnostics) is collected by a thread of its own.
#pragma once

#include <poll.h>
#include <pwd.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio_file.h"
#include "runtime/child_process.h"
#include "../support/eventually.h"
#include "../support/librivox.h"
#include "../support/temp_dir.h"

namespace brintle::testing {

inline const std::string kClip = "sense_and_sensibility_01_austen_64kb-0870";

// A text as a text field shows it once typed: each line break (CR LF, CR or
// LF) is one Return, which the field stores as LF.
inline std::string asTyped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::vector<std::string> micServer(const std::string& dir) {
  return {"load-module module-pipe-source source_name=mic file=" + dir +
              "/mic.fifo format=s16le rate=16000 channels=1 "
              "source_properties=\"device.bus=usb device.description='USB Mic'\"",
          "set-default-source mic"};
}

// The recording as 16-bit samples with half a second of silence after it.
inline std::vector<int16_t> recording() {
  const platform::AudioFileSamples a = platform::readAudioFileMono(librivoxWav(kClip).string());
  std::vector<int16_t> s(a.samples.size() + 8000, 0);
  for (size_t i = 0; i < a.samples.size(); ++i)
    s[i] = static_cast<int16_t>(std::lrint(std::clamp(a.samples[i], -1.0f, 1.0f) * 32767.0f));
  return s;
}

// The generated 0.6B 4-bit model of the end-to-end tests (built once under
// the build tree by tests/e2e/e2e_common.py).
inline std::string generatedModel() {
  const std::string cmd = "PYTHONPATH='" + env("BRINTLE_SOURCE_DIR") +
                          "/tests/e2e' /usr/bin/python3 -c 'import e2e_common; print(e2e_common.model_dir())'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[4096];
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
}

// brintle-dictate as a child; a thread collects its standard error (its log,
// with the children's diagnostics) and reaps it.
class DictateHost {
 public:
  // `runAs`: a user name; the host runs as that user (the test runs as root).
  explicit DictateHost(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> environment = {},
                       const std::string& runAs = "") {
    runtime::ChildLaunch launch;
    launch.program = env("BRINTLE_DICTATE_BIN");
    launch.args = std::move(args);
    if (!runAs.empty()) {
      const passwd* pw = getpwnam(runAs.c_str());
      if (!pw) throw std::runtime_error("no user " + runAs);
      launch.args.insert(launch.args.begin(), {"--reuid=" + std::to_string(pw->pw_uid),
                                               "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", "--",
                                               launch.program});
      launch.program = "setpriv";
    }
    launch.environment = std::move(environment);
    launch.errorOutput = runtime::ChildLaunch::ErrorOutput::Capture;
    proc_ = runtime::ChildProcess::spawn(launch);
    pid_ = proc_->pid();
    thread_ = std::thread([this] { run(); });
  }
  ~DictateHost() {
    if (!exited()) ::kill(pid_, SIGKILL);
    thread_.join();
  }
  std::string log() {
    std::lock_guard g(m_);
    return err_;
  }
  bool waitForLog(const std::string& part, std::chrono::seconds limit) {
    return eventually([&] { return log().find(part) != std::string::npos || exited(); }, limit) &&
           log().find(part) != std::string::npos;
  }
  // The final text the host logged (with --verbose).
  std::optional<std::string> finalText() {
    const std::string key = "[brintle-dictate] final text: ";
    const std::string l = log();
    const size_t at = l.find(key);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = l.find('\n', at);
    return nlohmann::json::parse(l.substr(at + key.size(), end - at - key.size())).get<std::string>();
  }
  // Every final text the host logged, in order.
  std::vector<std::string> finalTexts() {
    const std::string key = "[brintle-dictate] final text: ";
    const std::string l = log();
    std::vector<std::string> out;
    for (size_t at = l.find(key); at != std::string::npos; at = l.find(key, at + 1)) {
      const size_t end = l.find('\n', at);
      out.push_back(nlohmann::json::parse(l.substr(at + key.size(), end - at - key.size())).get<std::string>());
    }
    return out;
  }
  size_t count(const std::string& part) {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(part); at != std::string::npos; at = l.find(part, at + 1)) ++n;
    return n;
  }
  // The pid of the running child whose command line holds `word`.
  std::optional<pid_t> childPid(const std::string& word) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid != pid_) continue;
      std::ifstream cmd(e.path() / "cmdline");
      std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
      std::replace(args.begin(), args.end(), '\0', ' ');
      if (args.find(" " + word) != std::string::npos) return pid_t(std::stoi(name));
    }
    return std::nullopt;
  }
  void signal(int signo) { ::kill(pid_, signo); }
  bool exited() { return done_; }
  std::optional<int> status(std::chrono::seconds limit) {
    eventually([&] { return exited(); }, limit);
    std::lock_guard g(m_);
    return status_;
  }

 private:
  void run() {
    while (!proc_->outputEnded() || proc_->errorFd() >= 0) {
      std::vector<pollfd> fds;
      if (proc_->errorFd() >= 0) fds.push_back({proc_->errorFd(), POLLIN, 0});
      if (proc_->outputFd() >= 0) fds.push_back({proc_->outputFd(), POLLIN, 0});
      poll(fds.data(), fds.size(), 100);
      std::string e = proc_->takeError();
      proc_->readLines();
      std::lock_guard g(m_);
      err_ += e;
    }
    auto s = proc_->waitFor(std::chrono::seconds(60));
    std::lock_guard g(m_);
    if (s) status_ = s->shellStatus();
    done_ = true;
  }

  std::unique_ptr<runtime::ChildProcess> proc_;
  pid_t pid_ = -1;
  std::mutex m_;
  std::string err_;
  std::optional<int> status_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The stand-in children (speaking the back ends' protocol) and what they
// recorded in their folder (FAKE_DIR).
inline std::string fakeChildren() { return env("BRINTLE_SOURCE_DIR") + "/tests/dictate/fake_children.py"; }
inline std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A recogniser that fails mid-dictation after partial results, as the
// stand-in children play it: the fault ("audio_engine_failed": that error
// and "end", as when the audio server dies; "crash": killed by a signal),
// the back end, and the first words of the notice the host gives.
struct RecogniserFault {
  const char* fault;
  bool model;  // serve, else listen
  const char* notice;
};
inline const RecogniserFault kRecogniserFaults[] = {
    {"audio_engine_failed", true, "Audio stopped — the text so far was copied"},
    {"crash", false, "The recogniser stopped — the text so far was copied"},
    {"audio_engine_failed", false, "Audio stopped — the text so far was copied"},
    {"crash", true, "The recogniser stopped — the text so far was copied"},
};
// The last partial text the stand-ins send before failing.
inline const std::string kTextSoFar = "the words so far";

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("brintle-dictate-e2e") {}
};

}  // namespace brintle::testing
