#include "speech/speech_program.h"

#include <unistd.h>

#include <functional>
#include <cstdio>
#include <mutex>

#include "audio/device_selection.h"
#include "audio/microphone_access.h"
#include "speech/hotkey_command.h"
#include "speech/overlay_command.h"
#include "speech/paste_command.h"
#include "speech/permissions.h"
#include "platform/pocketsphinx/pocketsphinx_speech.h"
#include "protocol/events.h"
#include "runtime/json_output.h"
#include "runtime/serial_queue.h"
#include "runtime/signal_watcher.h"
#include "runtime/unicode.h"

namespace brintle::speech {

namespace {

// A termination signal taken before the `listen` session could act on it.
// The early handler's action runs on the signal-watcher thread and may still
// be running when the session's own action replaces it, so the two meet
// under one lock: a signal is either remembered (no session yet) or passed
// to the session, never dropped in between.
struct EarlySignal {
  std::mutex lock;
  int signo = 0;                          // taken before the session existed
  std::function<void(int)> sessionStop;  // set once the session exists
};
EarlySignal& earlySignal() {
  static EarlySignal e;
  return e;
}

int runStatus(const SpeechEnvironment& env) {
  runtime::emitJson(currentStatusPayload(env.session.audio.hardware.get(), *env.session.speech));
  return 0;
}

int runRequest(const SpeechEnvironment& env) {
  if (env.session.audio.hardware) (void)audio::requestMicIfNeeded(*env.session.audio.hardware, env.session.permissionTimeout);
  (void)requestSpeechIfNeeded(*env.session.speech, env.session.permissionTimeout);
  return runStatus(env);
}

int runDevices(const SpeechEnvironment& env) {
  const auto& hardware = env.session.audio.hardware;
  env.writeRaw(audio::deviceListingLine(hardware ? audio::listAliveInputDevices(*hardware) : runtime::Json::array()));
  return 0;
}

int runListen(const std::vector<std::string>& args, const SpeechEnvironment& env) {
  const ListenOptions options = parseListenOptions(args);
  auto session = SpeechSession::create(env.session);
  std::weak_ptr<SpeechSession> weak = session;
  // A termination signal aborts the session, and its action (a thread of its
  // own) stays until "end" is out. A host that has stopped reading blocks
  // that line, or one before it, for ever: the abort may then never return,
  // and the process ends without the line instead of waiting for it.
  const auto stop = [weak](int) {
    runtime::runDetached([weak] {
      if (auto s = weak.lock()) s->stop(true);
    });
    runtime::waitUnlessOutputBlocked(
        [weak] {
          auto s = weak.lock();
          return !s || s->ended();
        },
        0);
  };
  if (env.installTerminationHandlers) env.installTerminationHandlers(stop);
  // A signal taken by the early handler: the session ends at once, also when
  // that handler's action runs only now.
  bool early = false;
  {
    EarlySignal& e = earlySignal();
    std::lock_guard g(e.lock);
    e.sessionStop = stop;
    early = e.signo != 0;
  }
  if (early) stop(0);
  return session->run(options.localeTag, options.deviceUID);
}

}  // namespace

SpeechEnvironment systemSpeechEnvironment() {
  SpeechEnvironment env;
  env.session.audio = platform::systemAudioServices();
  env.session.speech = platform::makePocketSphinxSpeechService(platform::pocketSphinxSettingsFromEnvironment());
  env.session.openInput = [] { return lineSourceFromFd(STDIN_FILENO); };
  env.installTerminationHandlers = [](std::function<void(int)> action) {
    runtime::installTerminationHandlers(std::move(action));
  };
  env.writeRaw = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  return env;
}

void takeOverTerminationSignalsEarly(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "listen") return;
  runtime::installTerminationHandlers([](int signo) {
    EarlySignal& e = earlySignal();
    std::function<void(int)> stop;
    {
      std::lock_guard g(e.lock);
      if (!e.sessionStop) {
        e.signo = signo;
        return;
      }
      stop = e.sessionStop;
    }
    stop(signo);
  });
}

ListenOptions parseListenOptions(const std::vector<std::string>& args) {
  ListenOptions o;
  size_t i = 1;
  while (i < args.size()) {
    if (args[i] == "--locale" && i + 1 < args.size()) {
      o.localeTag = args[i + 1];
      i += 2;
    } else if (args[i] == "--device" && i + 1 < args.size()) {
      o.deviceUID = args[i + 1];
      i += 2;
    } else {
      i += 1;
    }
  }
  return o;
}

int runSpeechProgram(const std::vector<std::string>& args, const SpeechEnvironment& env) {
  const std::string cmd = args.empty() ? "status" : args[0];
  if (cmd == "status") return runStatus(env);
  if (cmd == "request") return runRequest(env);
  if (cmd == "devices") return runDevices(env);
  if (cmd == "hotkey") return runHotkeyCommand(args);
  if (cmd == "overlay") return runOverlayCommand(args);
  if (cmd == "paste") return runPasteCommand(args, systemPasteEnvironment(args));
  if (cmd == "listen") return runListen(args, env);
  // Arguments are bytes; the event carries them as text (invalid UTF-8
  // repaired) so it can always be written.
  runtime::emitJson(protocol::unknownCommandEvent(runtime::repairUtf8(cmd)));
  return 2;
}

}  // namespace brintle::speech
