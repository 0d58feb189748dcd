#include "dictate/model_load_check.h"

#include <poll.h>

#include <chrono>
#include <csignal>

#include "protocol/events.h"
#include "runtime/child_process.h"
#include "runtime/json_input.h"
#include "runtime/json_output.h"

namespace brintle::dictate {

namespace fs = std::filesystem;
using runtime::Json;

// Loads the model with `brintle-speech-mlx serve` and ends it again: a
// "ready" event means it loaded; an "error" event carries the reason.
std::optional<std::string> loadCheck(const std::string& program, const fs::path& dir, const std::string& variant) {
  runtime::ChildLaunch launch;
  launch.program = program;
  launch.args = {"serve", "--model-dir", dir.string(), "--variant", variant};
  launch.errorOutput = runtime::ChildLaunch::ErrorOutput::Discard;
  std::unique_ptr<runtime::ChildProcess> child;
  try {
    child = runtime::ChildProcess::spawn(launch);
  } catch (const runtime::ChildProcessError& e) {
    return std::string("cannot run ") + program + ": " + e.what();
  }
  child->closeInput();  // the end of input ends serve once it is ready
  bool ready = false;
  std::string error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!child->outputEnded()) {
    if (std::chrono::steady_clock::now() > deadline) {
      child->sendSignal(SIGKILL);
      return "loading took longer than 10 minutes";
    }
    pollfd p{child->outputFd(), POLLIN, 0};
    poll(&p, 1, 1000);
    for (const std::string& line : child->readLines()) {
      const std::optional<protocol::Event> ev = protocol::parseEvent(line);
      if (!ev) continue;
      if (ev->kind == protocol::Event::Kind::Ready) ready = true;
      if (ev->kind == protocol::Event::Kind::Error && error.empty()) {
        error = ev->object.value(protocol::key::message, ev->object.value(protocol::key::code, std::string("error")));
        // The loader names the model by an identifier of its own; the
        // reason after it is what tells the user something.
        if (error.rfind("Failed to load model '", 0) == 0) {
          if (const size_t at = error.find("': "); at != std::string::npos) error = error.substr(at + 3);
        }
      }
    }
  }
  const auto status = child->waitFor(std::chrono::seconds(30));
  if (!ready) return error.empty() ? "brintle-speech-mlx ended (" + (status ? status->describe() : std::string("still running")) + ") before the model was ready" : error;
  return std::nullopt;
}

}  // namespace brintle::dictate
