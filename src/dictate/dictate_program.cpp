#include "dictate/dictate_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "dictate/control_socket.h"
#include "dictate/dictate_config.h"
#include "dictate/dictate_loop.h"
#include "dictate/dictation_controller.h"
#include "dictate/first_start_hint.h"
#include "dictate/instance_lock.h"
#include "dictate/model_watch.h"
#include "platform/desktop/display_server.h"
#include "platform/session/desktop_session.h"
#include "runtime/diagnostics.h"
#include "runtime/signal_watcher.h"
#include "runtime/unicode.h"

#ifndef BRINTLE_VERSION
#define BRINTLE_VERSION "0.0.0"
#endif

namespace brintle::dictate {

namespace {

constexpr const char* kPrefix = "[brintle-dictate] ";

void logLine(const std::string& text) { runtime::writeStderrLine(kPrefix, text); }

// Termination signals arrive on the signal watcher's thread and are passed
// to the loop through this pipe, one byte per signal.
int g_wake[2] = {-1, -1};

}  // namespace

int runDictateProgram(const std::vector<std::string>& args) {
  if (!args.empty() && isControlRequest(args[0])) return sendControlRequest(args[0]);

  // Notifications tell what the panel cannot show; without a session bus
  // there is no one to tell (and none is started for us).
  std::unique_ptr<platform::DesktopNotifier> notifier;
  if (platform::sessionBusAvailable()) notifier = std::make_unique<platform::DesktopNotifier>("Brintle Dictation", "brintle-dictate");
  auto tellAndLeave = [&](const std::string& title, const std::string& body, int status) {
    if (notifier) {
      notifier->notifyAndWait(title, body, platform::DesktopNotifier::Urgency::Critical, std::chrono::seconds(3));
    }
    return status;
  };

  const ConfigOutcome outcome = loadDictateConfig(args, [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  switch (outcome.action) {
    case ConfigOutcome::Action::Help:
      std::cout << dictateUsage() << std::flush;
      return 0;
    case ConfigOutcome::Action::Version:
      std::cout << "brintle-dictate " << BRINTLE_VERSION << std::endl;
      return 0;
    case ConfigOutcome::Action::Invalid:
      logLine(outcome.message);
      logLine("see brintle-dictate --help");
      return tellAndLeave("Dictation not started: configuration error", outcome.message, 2);
    case ConfigOutcome::Action::Run:
      break;
  }
  const DictateConfig& config = outcome.config;

  // The session's display server, by the rule the children use too; the
  // display's name keys the instance lock (DISPLAY where set, as XWayland
  // sets it on a Wayland desktop).
  const bool wayland = platform::desktop::sessionDisplayServer() == platform::desktop::DisplayServer::Wayland;
  const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  const char* displayVar = std::getenv("DISPLAY");
  const bool x11 = displayVar && *displayVar;
  if (!x11) displayVar = waylandDisplay && *waylandDisplay ? waylandDisplay : nullptr;
  if (!displayVar) {
    logLine("no desktop session: DISPLAY is not set (nor WAYLAND_DISPLAY)");
    return 1;
  }
  const std::string display = displayVar;
  // The socket whose end means the end of the session: the compositor's on
  // Wayland, the X server's otherwise.
  std::optional<std::string> socket = wayland ? std::nullopt : localDisplaySocket(display);
  if (wayland || !x11) {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (waylandDisplay[0] == '/') socket = std::string(waylandDisplay);
    else if (runtimeDir && *runtimeDir) socket = std::string(runtimeDir) + "/" + waylandDisplay;
  }
  if (socket && !acceptsConnections(*socket)) {
    logLine(std::string(!wayland && x11 ? "cannot reach the X display " : "cannot reach the Wayland display ") +
            printable(wayland || !x11 ? std::string(waylandDisplay) : display) + " (nothing listens on " + *socket + ")");
    return 1;
  }
  if (wayland)
    logLine("Wayland session: where the Shift double tap cannot be read (not in the input group), bind a key to "
            "`brintle-dictate toggle`, e.g. for sway: bindsym $mod+Shift+d exec brintle-dictate toggle");
  const auto speech = findProgram(config.speechProgram, "brintle-speech");
  const auto mlx = config.modelDir ? findProgram(config.mlxProgram, "brintle-speech-mlx") : std::optional<std::string>("");
  if (!speech || !mlx) {
    const std::string which = !speech ? "brintle-speech" : "brintle-speech-mlx";
    const std::string given = !speech ? config.speechProgram : config.mlxProgram;
    const std::string message = given.empty() ? "cannot find " + which + " (beside brintle-dictate or on PATH)"
                                              : "cannot run " + which + " " + printable(given) + " (not an executable file)";
    logLine(message);
    return tellAndLeave("Dictation not started", message + ". Reinstall brintle-speech.", 1);
  }

  // The host's own program, noted now: once it is replaced, this process's
  // link names the deleted file.
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();

  std::string lockPath;
  const int lock = takeInstanceLock(display, lockPath);
  if (lock == -1) {
    logLine("already running for display " + printable(display) + " (" + printable(lockPath) + ")");
    return 0;
  }
  if (lock == -2) logLine("cannot take the instance lock (" + printable(lockPath) + "); running without it");

  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    logLine(std::string("pipe failed: ") + std::strerror(errno));
    return 1;
  }
  runtime::installTerminationHandlers([](int) {
    const unsigned char b = 1;
    ssize_t r = write(g_wake[1], &b, 1);
    (void)r;
  });

  auto desktopActive = [socket] { return !socket || acceptsConnections(*socket); };
  logLine(std::string("starting: ") +
          (config.modelDir ? "model " + printable(*config.modelDir) + " (" + config.variant + ")"
                           : std::string("system recogniser")) +
          ", display " + printable(display));

  int status = 0;
  bool restart = false;
  {
    ProcessChildren children(*speech, *mlx, self);
    // The focus check reads X11's focus, or on a Wayland session the
    // compositor's list of windows where it offers one (wlroots); elsewhere
    // it cannot tell, and typing goes to whichever window has the focus.
    const auto desktop =
        platform::openDesktopSession(x11 && !wayland ? display : std::string(), stateFilePath(), wayland);
    desktop->setNotifier(notifier.get());
    ModelWatch watch(config);
    DictationController controller(config, children, *desktop, logLine, desktopActive);
    controller.setWaylandSession(wayland);
    std::unique_ptr<ControlServer> control;
    std::string error;
    if (const auto path = controlSocketPath(error)) {
      control = ControlServer::open(*path, error);
      if (!control) logLine("no control socket: " + error);
    }
    status = runLoop(g_wake[0], controller, children, watch, control.get(), logLine);
    restart = controller.restartWanted();
  }
  logLine("stopped");
  if (restart && !self.empty()) {
    // Replaced by an update: the new program, with the same arguments, once
    // the children have ended and the socket and the lock are released
    // (the lock's descriptor closes on exec).
    std::vector<std::string> argv{self};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    execv(self.c_str(), pointers.data());
    logLine("cannot start " + printable(self) + " again: " + std::strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace brintle::dictate
