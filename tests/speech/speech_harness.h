// In-process harness for brintle-speech commands: fakes for the audio
// hardware, the capture and the speech service; standard input as a line
// queue the test writes to and closes; a settable clock; the JSON output
// captured by an EventLog. `listen` runs on a thread of its own.
#pragma once

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "speech/speech_program.h"
#include "support/event_log.h"
#include "support/fake_audio_hardware.h"
#include "support/fake_capture.h"
#include "support/fake_speech_service.h"

namespace brintle::speech::testsupport {

// Standard input: lines pushed by the test; closing it is the end of input.
class InputLines {
 public:
  void push(const std::string& line) {
    std::lock_guard g(m_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  void close() {
    std::lock_guard g(m_);
    closed_ = true;
    cv_.notify_all();
  }
  static LineSource source(const std::shared_ptr<InputLines>& self) {
    return [self]() -> std::optional<std::string> {
      std::unique_lock g(self->m_);
      self->cv_.wait(g, [&] { return !self->lines_.empty() || self->closed_; });
      if (self->lines_.empty()) return std::nullopt;
      std::string l = self->lines_.front();
      self->lines_.pop_front();
      return l;
    };
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

class HelperHarness {
 public:
  HelperHarness() {
    hardware->setDevices({{1, "mic", "USB Mic", platform::TransportCode::usb}});
    hardware->setDefaultInput(1);
  }
  ~HelperHarness() {
    input->close();
    if (status_.valid()) status_.wait();
  }

  SpeechEnvironment environment() {
    SpeechEnvironment env;
    env.session.audio = capture->services(hardware);
    env.session.speech = speech;
    env.session.openInput = [in = input] { return InputLines::source(in); };
    // Shared: a thread of the session may still read it after the harness.
    env.session.now = [clock = clock_] {
      return std::chrono::steady_clock::time_point(std::chrono::microseconds(clock->load()));
    };
    env.session.permissionTimeout = std::chrono::milliseconds(30);
    env.session.stopGrace = std::chrono::milliseconds(100);
    env.session.stopCeiling = stopCeiling;
    if (pause) env.session.pause = pause;
    env.installTerminationHandlers = [this](std::function<void(int)> action) {
      std::lock_guard g(m_);
      signalAction_ = std::move(action);
    };
    env.writeRaw = [this](const std::string& text) {
      std::lock_guard g(m_);
      raw_ += text;
    };
    return env;
  }

  // Runs a command on a thread of its own.
  void start(std::vector<std::string> args) {
    status_ = std::async(std::launch::async, [this, args, env = environment()] { return runSpeechProgram(args, env); });
  }
  // Waits until the recognizer's task has started (the recognizer is ready).
  bool waitForTask(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!speech->lastTask()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // "start" written and the recognizer's task started.
  bool waitForStart() { return log.waitForType("start") && waitForTask(); }
  // The command's exit status, or -1 when it has not ended within the limit.
  int status(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (status_.wait_for(limit) != std::future_status::ready) return -1;
    return status_.get();
  }
  // Delivers SIGTERM/SIGINT as the signal watcher would; false when no
  // handler is installed.
  bool signal(int signo) {
    std::function<void(int)> a;
    {
      std::lock_guard g(m_);
      a = signalAction_;
    }
    if (!a) return false;
    a(signo);
    return true;
  }
  std::string raw() {
    std::lock_guard g(m_);
    return raw_;
  }
  void setClockSeconds(double s) { *clock_ = std::llround(s * 1e6); }
  void advanceClock(std::chrono::microseconds d) { *clock_ += d.count(); }

  testing::EventLog log;
  std::shared_ptr<testing::FakeAudioHardware> hardware = std::make_shared<testing::FakeAudioHardware>();
  std::shared_ptr<testing::FakeCapture> capture = testing::FakeCapture::create();
  std::shared_ptr<testing::FakeSpeechService> speech = testing::FakeSpeechService::create();
  std::shared_ptr<InputLines> input = std::make_shared<InputLines>();
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(1000000000);
  // Limit of the wait for the final result after a stop.
  std::chrono::milliseconds stopCeiling{60000};
  // Replaces the session's pause between looks at the recognizer's progress.
  std::function<void(std::chrono::milliseconds)> pause;

 private:
  std::mutex m_;
  std::function<void(int)> signalAction_;
  std::string raw_;
  std::future<int> status_;
};

}  // namespace brintle::speech::testsupport
