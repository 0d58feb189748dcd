// The machine's ProgramEnvironment and the session platform taken from one.
#include "front/program_environment.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audio/device_selection.h"
#include "runtime/signal_watcher.h"

namespace brintle::front {

session::SessionPlatform ProgramEnvironment::sessionPlatform() const {
  session::SessionPlatform p;
  p.audio = audio;
  p.now = now;
  p.engineWaitTimeout = engineWaitTimeout;
  return p;
}

void exitProcessNow(int status) {
  // A writer blocked on a full pipe (a host that stopped reading) holds the
  // output lock, and stdio's own lock, for ever: after a short wait the
  // process ends without flushing. Every line is flushed as it is written,
  // so only such a blocked line is lost. Standard error is unbuffered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (!runtime::outputLock().try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) std::_Exit(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fflush(stdout);
  std::_Exit(status);
}

ProgramEnvironment systemEnvironment(ModelLoader loader) {
  ProgramEnvironment env;
  env.audio = platform::systemAudioServices();
  env.computeDevice = platform::systemComputeDevice();
  env.loadModel = std::move(loader);
  env.listDevices = [](platform::AudioHardware& hw) { return audio::listAliveInputDevices(hw); };
  env.openInput = [] { return LineReader::fromFd(STDIN_FILENO); };
  env.exitProcess = [](int status) { exitProcessNow(status); };
  env.installTerminationHandlers = [](std::function<void(int)> action) {
    runtime::installTerminationHandlers(std::move(action));
  };
  env.writeRaw = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  return env;
}

}  // namespace brintle::front
