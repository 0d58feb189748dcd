// The download's progress as the user sees it: a bar on a terminal
// (`progressLine`), and the dictation panel (`brintle-speech overlay`) when
// there is a desktop. Internal to the fetch command; one thread.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "dictate/model_fetch.h"
#include "runtime/child_process.h"
#include "runtime/json_output.h"

namespace brintle::dictate {

// "[#########.........]  45%  312.0 MiB / 688.1 MiB  model.safetensors"
std::string progressLine(const FetchProgress& p);

// The download on the dictation panel (`brintle-speech overlay`) when there
// is a desktop; nothing happens without one or when the panel cannot start.
class PanelProgress {
 public:
  PanelProgress(const std::optional<std::string>& speechProgram) {
    const char* display = std::getenv("DISPLAY");
    if (!speechProgram || !display || !*display) return;
    runtime::ChildLaunch launch;
    launch.program = *speechProgram;
    launch.args = {"overlay"};
    launch.errorOutput = runtime::ChildLaunch::ErrorOutput::Discard;
    launch.ownProcessGroup = true;
    try {
      overlay_ = runtime::ChildProcess::spawn(launch);
    } catch (const runtime::ChildProcessError&) {
    }
  }
  ~PanelProgress() {
    if (!overlay_) return;
    overlay_->writeLine(runtime::Json{{"cmd", "hide"}}.dump());
    overlay_->closeInput();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (overlay_->hasPendingInput() && overlay_->inputFd() >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{overlay_->inputFd(), POLLOUT, 0};
      poll(&p, 1, 100);
      overlay_->flushInput();
    }
    overlay_->waitFor(std::chrono::seconds(3));  // then the destructor ends it
  }
  // At most four times a second, except when `force`.
  void show(const std::string& title, const std::string& text, std::optional<double> level, bool force) {
    if (!overlay_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    runtime::Json cmd = {{"cmd", "show"}, {"state", "loading"}, {"title", title}, {"text", text}};
    if (level) cmd["level"] = std::clamp(*level, 0.0, 1.0);
    overlay_->writeLine(cmd.dump());
    overlay_->flushInput();
  }

 private:
  std::unique_ptr<runtime::ChildProcess> overlay_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace brintle::dictate
