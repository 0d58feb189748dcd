// The machine's ProgramEnvironment and the session platform taken from one.
#include "speech_mlx/program_environment.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "audio/device_selection.h"
#include "compute/kernel_set.h"
#include "runtime/json_output.h"
#include "runtime/signal_watcher.h"

namespace brintle::speech_mlx {

// Copies just the audio services, the clock and the engine wait; other settings of the session
// platform keep their own defaults.
session::SessionPlatform ProgramEnvironment::sessionPlatform() const {
  session::SessionPlatform p;
  p.audio = audio;
  p.now = now;
  p.engineWaitTimeout = engineWaitTimeout;
  return p;
}

// Leaves `now` empty and both timeouts at their defaults.
ProgramEnvironment systemEnvironment(ModelLoader loader) {
  ProgramEnvironment env;
  env.audio = platform::systemAudioServices();
  // Kernel availability is looked up once, here, and handed to the device.
  env.computeDevice = platform::systemComputeDevice(compute::kernelSetAvailable());
  env.loadModel = std::move(loader);
  env.listDevices = [](platform::AudioHardware& hw) { return audio::listAliveInputDevices(hw); };
  env.openInput = [] { return runtime::LineReader::fromFd(STDIN_FILENO); };
  env.exitProcess = [](int status) { runtime::exitProcessNow(status); };
  env.installTerminationHandlers = [](std::function<void(int)> action) {
    runtime::installTerminationHandlers(std::move(action));
  };
  // The explicit length keeps NUL bytes in the text, and the flush is needed because standard
  // output is normally fully buffered when it is a pipe.
  env.writeRaw = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  return env;
}

}  // namespace brintle::speech_mlx
