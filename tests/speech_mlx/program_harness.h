// In-process harness for brintle-speech-mlx commands: a ProgramEnvironment
// made of fakes (audio hardware, capture, compute device, scripted
// recognizer), standard input as a pipe the test writes to, recorded exits
// and termination handlers, and the captured JSON output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "speech_mlx/speech_mlx_program.h"
#include "support/event_log.h"
#include "support/fake_audio_hardware.h"
#include "support/fake_capture.h"
#include "support/fake_recognizer.h"

namespace brintle::speech_mlx::testsupport {

// Keeps the name and the kernel flag independent, so a test can model a machine with a device but
// no kernels, or the reverse. An empty name stands for no device.
class FakeComputeDevice : public platform::ComputeDevice {
 public:
  FakeComputeDevice(std::optional<std::string> name, bool kernels) : name_(std::move(name)), kernels_(kernels) {}
  std::optional<std::string> deviceName() override { return name_; }
  bool kernelsAvailable() override { return kernels_; }

 private:
  std::optional<std::string> name_;
  bool kernels_;
};

// Runs one command per instance, because env() gives away the read end of the pipe. Tests set the
// public fields first, then call run() or start(), then inspect what the callbacks recorded.
class ProgramHarness {
 public:
  ProgramHarness() {
    hardware = std::make_shared<testing::FakeAudioHardware>(
        std::vector<testing::FakeDevice>{{3, "mic-uid", "Desk Mic", platform::TransportCode::usb, true, 1}}, 3);
    capture = testing::FakeCapture::create();
    model = std::make_shared<testing::ScriptedRecognizer>();
    compute = std::make_shared<FakeComputeDevice>(std::string("Test CPU (4 threads)"), true);
    // A constructor has no status to return, and without the pipe no later step could work, so it
    // aborts.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
    // The process id separates parallel test processes, the counter separates harnesses within one
    // process.
    modelDir = std::filesystem::temp_directory_path() /
               ("brintle-front-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(modelDir);
  }
  ~ProgramHarness() {
    // Input is closed before waiting: a command blocked on reading sees end of input and can
    // return, where the opposite order could wait forever.
    closeInput();
    if (runner.valid()) runner.wait();
    std::error_code ec;
    std::filesystem::remove_all(modelDir, ec);
  }

  ProgramEnvironment env() {
    ProgramEnvironment e;
    e.audio = capture->services(hardware);
    e.computeDevice = compute;
    // The load is recorded before either failure is applied, so tests can count attempts that
    // fail.
    e.loadModel = [this](const std::filesystem::path& dir, const std::string& id) -> std::shared_ptr<asr::SpeechRecognizer> {
      std::lock_guard g(m);
      loads.emplace_back(dir, id);
      if (loadError) throw std::runtime_error(*loadError);
      if (loadReturnsNothing) return nullptr;
      return model;
    };
    e.listDevices = [this](platform::AudioHardware&) { return devicesReply; };
    int readFd = pipeFds[0];
    pipeFds[0] = -1;  // the reader owns it now
    e.openInput = [readFd] { return runtime::LineReader::fromFd(readFd, /*closeWhenDone=*/true); };
    // Records the status and returns, so code after an exit call still runs here, as it would not
    // in a process that ends.
    e.exitProcess = [this](int status) {
      std::lock_guard g(m);
      exits.push_back(status);
    };
    e.installTerminationHandlers = [this](std::function<void(int)> action) {
      std::lock_guard g(m);
      terminationAction = std::move(action);
    };
    e.writeRaw = [this](const std::string& text) {
      std::lock_guard g(m);
      raw += text;
    };
    // Bounds the wait for a permission prompt nobody answers to 20 ms.
    e.micRequestTimeout = std::chrono::milliseconds(20);
    e.engineWaitTimeout = std::chrono::milliseconds(5);
    return e;
  }

  // Runs a command on its own thread (listen and serve block).
  void start(std::vector<std::string> args) {
    // Stored in a member because the new thread uses it after start() has returned.
    environment = env();
    runner = std::async(std::launch::async, [this, args] { return runSpeechMlxProgram(args, environment); });
  }
  int run(std::vector<std::string> args) {
    start(std::move(args));
    return runner.get();
  }
  // The exit status, or -1 when the command has not returned in time.
  int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (runner.wait_for(limit) != std::future_status::ready) return -1;
    return runner.get();
  }

  // Loops because a pipe may accept part of the text; gives up quietly on an error, including
  // after closeInput().
  void write(const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(pipeFds[1], text.data() + off, text.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Can be called repeatedly, since -1 marks an end as closed or handed over.
  void closeInput() {
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    pipeFds[1] = -1;
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    pipeFds[0] = -1;
  }
  // Copies the action under the lock but runs it outside, on its own thread: the action may reach
  // exitProcess, which takes the same non-recursive mutex.
  void signal(int signo) {
    std::function<void(int)> action;
    {
      std::lock_guard g(m);
      action = terminationAction;
    }
    if (action) std::thread([action, signo] { action(signo); }).detach();
  }
  bool hasTerminationAction() {
    std::lock_guard g(m);
    return static_cast<bool>(terminationAction);
  }
  std::vector<int> exitCalls() {
    std::lock_guard g(m);
    return exits;
  }

  std::vector<std::string> modelArgs() { return {"--model-dir", modelDir.string()}; }

  testing::EventLog log;
  std::shared_ptr<testing::FakeAudioHardware> hardware;
  std::shared_ptr<testing::FakeCapture> capture;
  std::shared_ptr<testing::ScriptedRecognizer> model;
  std::shared_ptr<FakeComputeDevice> compute;
  std::filesystem::path modelDir;
  runtime::Json devicesReply = runtime::Json::array();

  // Guards what the callbacks record, as they may run on the command's thread or a signal thread.
  std::mutex m;
  std::optional<std::string> loadError;
  bool loadReturnsNothing = false;
  std::vector<std::pair<std::filesystem::path, std::string>> loads;
  std::vector<int> exits;
  std::function<void(int)> terminationAction;
  std::string raw;

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
  int pipeFds[2] = {-1, -1};
  ProgramEnvironment environment;
  std::future<int> runner;
};

}  // namespace brintle::speech_mlx::testsupport
