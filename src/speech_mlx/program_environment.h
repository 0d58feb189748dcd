// ProgramEnvironment: everything brintle-speech-mlx takes from the machine
// (audio services, the compute device, the model loader, standard input and
// output, process exit and signals, clocks), so tests run whole commands
// in-process with fakes; systemEnvironment() is the real machine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "runtime/line_reader.h"
#include "speech_mlx/runtime_checks.h"
#include "platform/audio_services.h"
#include "platform/compute_device.h"
#include "runtime/json_output.h"
#include "session/streaming_session.h"

namespace brintle::speech_mlx {

struct ProgramEnvironment {
  platform::AudioServices audio;
  std::shared_ptr<platform::ComputeDevice> computeDevice;
  ModelLoader loadModel;
  // The `devices` reply.
  std::function<runtime::Json(platform::AudioHardware&)> listDevices;
  // Standard input.
  std::function<std::shared_ptr<runtime::LineReader>()> openInput;
  // Ends the process with a status; the program's never returns. When a test's
  // returns, the command returns its status instead.
  std::function<void(int status)> exitProcess;
  // Makes SIGTERM and SIGINT run the action instead of ending the process.
  std::function<void(std::function<void(int)> action)> installTerminationHandlers;
  // Writes raw text to standard output without the output lock (the
  // `devices` reply).
  std::function<void(const std::string& text)> writeRaw;
  std::chrono::milliseconds micRequestTimeout{30000};
  std::chrono::milliseconds engineWaitTimeout{250};
  // Clock for level metering; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;

  session::SessionPlatform sessionPlatform() const;
};

// The machine's environment: PulseAudio services, the CPU compute device,
// standard input, the process signals, and an exit that flushes standard
// output under the output lock before ending the process.
ProgramEnvironment systemEnvironment(ModelLoader loader);


}  // namespace brintle::speech_mlx
