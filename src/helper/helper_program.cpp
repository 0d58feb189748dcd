/*
 * Maps a command word to one function and gives that function's result as the exit status. The
 * status, request, devices and listen commands work through the HelperEnvironment passed in, which
 * systemHelperEnvironment fills with the real services. For listen,
 * takeOverTerminationSignalsEarly has to run before the session is built: it records a signal in
 * g_earlySignal, and runListen looks at that value once its own handler is in place.
 */
#include "helper/helper_program.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "audio/device_selection.h"
#include "audio/microphone_access.h"
#include "helper/hotkey_command.h"
#include "helper/overlay_command.h"
#include "helper/paste_command.h"
#include "helper/permissions.h"
#include "platform/pocketsphinx/pocketsphinx_speech.h"
#include "runtime/json_output.h"
#include "runtime/signal_watcher.h"
#include "runtime/unicode.h"

namespace brintle::helper {

namespace {

// The signal taken before the `listen` session existed (0: none).
std::atomic<int> g_earlySignal{0};

int runStatus(const HelperEnvironment& env) {
  runtime::emitJson(currentStatusPayload(env.session.audio.hardware.get(), *env.session.speech));
  return 0;
}

// The permission answers are dropped because the status line written afterwards is built from the
// state they left.
int runRequest(const HelperEnvironment& env) {
  if (env.session.audio.hardware) (void)audio::requestMicIfNeeded(*env.session.audio.hardware, env.session.permissionTimeout);
  (void)requestSpeechIfNeeded(*env.session.speech, env.session.permissionTimeout);
  return runStatus(env);
}

int runDevices(const HelperEnvironment& env) {
  const auto& hardware = env.session.audio.hardware;
  // Without audio hardware the listing is made from an empty array, and the exit status is still
  // 0.
  env.writeRaw(audio::deviceListingLine(hardware ? audio::listAliveInputDevices(*hardware) : runtime::Json::array()));
  return 0;
}

int runListen(const std::vector<std::string>& args, const HelperEnvironment& env) {
  const ListenOptions options = parseListenOptions(args);
  auto session = SpeechSession::create(env.session);
  // The handler may outlive this call, so it holds the session weakly; a signal after the session
  // is gone does nothing.
  std::weak_ptr<SpeechSession> weak = session;
  // Install first, then look at g_earlySignal: in the reverse order a signal landing between the
  // two would be recorded but never acted on. If both paths fire, the second stop does nothing.
  if (env.installTerminationHandlers) {
    env.installTerminationHandlers([weak](int) {
      if (auto s = weak.lock()) s->stop(true);
    });
  }
  // A signal before the handler above was in place: the session ends at once.
  if (g_earlySignal.load() != 0) session->stop(true);
  return session->run(options.localeTag, options.deviceUID);
}

}  // namespace

HelperEnvironment systemHelperEnvironment() {
  HelperEnvironment env;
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

// For a command other than listen this installs nothing, since only runListen reads the recorded
// value.
void takeOverTerminationSignalsEarly(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "listen") return;
  runtime::installTerminationHandlers([](int signo) { g_earlySignal.store(signo); });
}

// Unknown words are stepped over one at a time, and so is an option in last place with no value. A
// repeated option keeps its last value: `listen --locale en --locale de` gives "de".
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

int runHelperProgram(const std::vector<std::string>& args, const HelperEnvironment& env) {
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
  runtime::emitJson({{"type", "error"}, {"code", "unknown_command"}, {"command", runtime::repairUtf8(cmd)}});
  return 2;
}

}  // namespace brintle::helper
