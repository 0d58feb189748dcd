// The brintle-speech-mlx program: command dispatch, probe, devices, and the
// start-up of listen and serve.
#include "speech_mlx/speech_mlx_program.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "asr/recognizer.h"
#include "audio/device_selection.h"
#include "audio/microphone_access.h"
#include "speech_mlx/model_args.h"
#include "speech_mlx/serve_runner.h"
#include "speech_mlx/transcribe_command.h"
#include "protocol/events.h"
#include "runtime/signal_watcher.h"
#include "runtime/unicode.h"

namespace brintle::speech_mlx {

namespace {

using session::QwenStreamingSession;

// Both listen and serve create their decode queue under this label.
constexpr const char* kDecodeQueueLabel = "com.brintle.pc-app.qwen3asr";

int runProbe(const ProgramEnvironment& env) {
  runtime::emitJson(probePayload(*env.computeDevice));
  return 0;
}

// Having no hardware, no listing function or a listing that throws all lead to an empty array, so
// the host still gets its one line and status 0.
int runDevices(const ProgramEnvironment& env) {
  runtime::Json devices = runtime::Json::array();
  try {
    if (env.listDevices && env.audio.hardware) devices = env.listDevices(*env.audio.hardware);
  } catch (const std::exception&) {
    // Assigned again so that nothing but an empty list is written after a failure.
    devices = runtime::Json::array();
  }
  env.writeRaw(audio::deviceListingLine(devices));
  return 0;
}

// stdin lines "stop" / "abort" / end of input end the listen session.
void listenControlReader(std::weak_ptr<QwenStreamingSession> weak, std::shared_ptr<runtime::LineReader> input) {
  // Lines are compared exactly, without trimming, and any other text is skipped. End of input, or
  // having no reader at all, counts as "stop" rather than "abort", so closing stdin ends the
  // session in the ordinary way.
  for (;;) {
    std::optional<std::string> line = input ? input->readLine() : std::nullopt;
    bool abort;
    if (!line) {
      abort = false;
    } else if (*line == "stop") {
      abort = false;
    } else if (*line == "abort") {
      abort = true;
    } else {
      continue;
    }
    // The thread is detached and may outlive the session, hence the weak pointer: once the session
    // is gone, the command has no effect. One command is enough, so the reader then returns.
    if (auto session = weak.lock()) session->stop(abort);
    return;
  }
}

// The long-running commands take over SIGTERM and SIGINT before anything
// else. Until the command's own action is in place (the session's stop, the
// runner's shutdown) nothing runs that needs ending in order: a request ends
// the process at once with status 0 (a model being loaded is dropped with it).
void takeOverTerminationSignals(const ProgramEnvironment& env) {
  if (!env.installTerminationHandlers) return;
  // Copied so that the handler holds its own function and does not refer to env, which it might
  // outlive.
  std::function<void(int)> exitProcess = env.exitProcess;
  env.installTerminationHandlers([exitProcess](int) {
    if (exitProcess) exitProcess(0);
  });
}

bool hasModelDir(const ModelArgs& a) {
  // An empty path counts as missing, the same as no option at all. Both callers turn false into
  // status 2, the usage error, while later start-up failures give 1.
  if (a.modelDirPath && !a.modelDirPath->empty()) return true;
  runtime::emitJson(protocol::errorEvent(protocol::code::missingModelDir));
  return false;
}

int runListen(const std::vector<std::string>& args, const ProgramEnvironment& env) {
  takeOverTerminationSignals(env);
  const ModelArgs a = parseModelArgs(args);
  if (!hasModelDir(a)) return 2;
  if (!checkMlxRuntimeAvailable(*env.computeDevice)) return 1;
  // Asked before the model is loaded, so a refusal is reported without the cost of a load. Absent
  // hardware is treated as a refusal.
  const platform::MicAuthorization mic = env.audio.hardware
                                             ? audio::requestMicIfNeeded(*env.audio.hardware, env.micRequestTimeout)
                                             : platform::MicAuthorization::NotDetermined;
  if (mic != platform::MicAuthorization::Authorized) {
    runtime::emitJson(protocol::micDeniedEvent());
    return 1;
  }

  const std::filesystem::path modelDir = modelDirectoryLocation(*a.modelDirPath);
  auto decodeQueue = std::make_shared<runtime::SerialQueue>(kDecodeQueueLabel, runtime::QueuePriority::UserInteractive);
  std::shared_ptr<asr::SpeechRecognizer> model = loadMlxModel(modelDir, a.variant, *decodeQueue, env.loadModel);
  if (!model) return 1;
  const std::optional<std::string> hotwords = readHotwords(modelDir);

  // This process runs a single session, so the session itself unloads the model when it finishes;
  // serve passes false here because it reuses the model.
  auto session = QwenStreamingSession::create(model, hotwords, decodeQueue, /*unloadOnFinish=*/true,
                                              env.sessionPlatform());
  std::weak_ptr<QwenStreamingSession> weak = session;
  if (env.installTerminationHandlers) {
    // Takes the place of the immediate exit once there is a session to end in order. It is
    // installed before start, so a signal during start already reaches the session. The weak
    // pointer keeps the handler from prolonging the session's life.
    env.installTerminationHandlers([weak](int) {
      if (auto s = weak.lock()) s->stop(true);
    });
  }

  if (!session->start(a.localeTag, a.deviceUID, /*emitEndOnStartFailure=*/false, {}, nullptr)) {
    // Released on the decode queue, like every other use of the model, and sync waits for it, so
    // the model is unloaded before the status is returned.
    decodeQueue->sync([&] { asr::releaseRecognizer(*model); });
    return 1;
  }

  std::shared_ptr<runtime::LineReader> input = env.openInput ? env.openInput() : nullptr;
  // The lambda holds the reader by shared pointer, which keeps it valid for the detached thread
  // even after this function has returned. The session is held weakly, so the strong reference
  // here remains the one that decides.
  runtime::runDetached([weak, input] { listenControlReader(weak, input); });
  session->waitUntilDone();
  return 0;
}

int runServe(const std::vector<std::string>& args, const ProgramEnvironment& env) {
  takeOverTerminationSignals(env);
  const ModelArgs a = parseModelArgs(args);
  if (!hasModelDir(a)) return 2;
  if (!checkMlxRuntimeAvailable(*env.computeDevice)) return 1;

  const std::filesystem::path modelDir = modelDirectoryLocation(*a.modelDirPath);
  auto decodeQueue = std::make_shared<runtime::SerialQueue>(kDecodeQueueLabel, runtime::QueuePriority::UserInteractive);
  std::shared_ptr<asr::SpeechRecognizer> model = loadMlxModel(modelDir, a.variant, *decodeQueue, env.loadModel);
  if (!model) return 1;
  // Sent only after a successful load, so the host can take it as the sign that sessions may be
  // started. The variant comes from the command line as raw bytes and is repaired to be writable
  // as JSON.
  runtime::emitJson(protocol::readyEvent(runtime::repairUtf8(a.variant)));
  const std::optional<std::string> hotwords = readHotwords(modelDir);

  ServeRunnerDependencies deps;
  deps.sessionPlatform = env.sessionPlatform();
  std::shared_ptr<platform::AudioHardware> hardware = env.audio.hardware;
  const auto timeout = env.micRequestTimeout;
  // Unlike listen, serve does not ask for the microphone at start-up: the runner calls this at
  // each "start" command, so a permission granted later is noticed. Hardware and timeout are
  // captured by value because the call comes long after this setup.
  deps.requestMic = [hardware, timeout] {
    return hardware ? audio::requestMicIfNeeded(*hardware, timeout) : platform::MicAuthorization::NotDetermined;
  };
  deps.exitProcess = env.exitProcess;
  auto runner = QwenServeRunner::create(model, hotwords, decodeQueue, std::move(deps));
  std::weak_ptr<QwenServeRunner> weakRunner = runner;
  if (env.installTerminationHandlers) {
    // From here on a signal goes through the runner's shutdown, which aborts the session and
    // unloads the model before exiting; a second signal exits at once.
    env.installTerminationHandlers([weakRunner](int) {
      if (auto r = weakRunner.lock()) r->shutdown();
    });
  }
  // Without an input source an empty reader stands in, so run sees the end of input immediately
  // and shuts down.
  std::shared_ptr<runtime::LineReader> input = env.openInput ? env.openInput() : runtime::LineReader::fromString("");
  return runner->run(*input);
}

}  // namespace

int runSpeechMlxProgram(const std::vector<std::string>& args, const ProgramEnvironment& env) {
  // No arguments at all means "probe". The command name stays in args[0] when args is passed on to
  // the commands.
  const std::string cmd = args.empty() ? "probe" : args[0];
  if (cmd == "probe") return runProbe(env);
  if (cmd == "devices") return runDevices(env);
  if (cmd == "listen") return runListen(args, env);
  if (cmd == "serve") return runServe(args, env);
  if (cmd == "transcribe") return runTranscribeCommand(args, env);  // file transcription (not a host command)
  // Arguments are bytes; the event carries them as text (invalid UTF-8
  // repaired) so it can always be written.
  runtime::emitJson(protocol::unknownCommandEvent(runtime::repairUtf8(cmd)));
  return 2;
}

}  // namespace brintle::speech_mlx
