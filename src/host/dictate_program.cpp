/*
 * Runs the dictation host: one loop that moves lines between child processes and a
 * DictationController. runDictateProgram settles the configuration, the display, the programs and
 * the instance lock, then opens the wake pipe before it installs the signal handler that writes to
 * it. runLoop waits in poll and feeds the controller with shutdown requests, control words, child
 * output, child exits and the passing of time. The controller is given ProcessChildren to act on,
 * whose slots the loop also reads and reaps. A control word as first argument is sent on instead,
 * without starting a host.
 */
#include "host/dictate_program.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "host/control_socket.h"
#include "host/dictate_config.h"
#include "host/dictation_controller.h"
#include "runtime/child_process.h"
#include "runtime/diagnostics.h"
#include "runtime/signal_watcher.h"

#ifndef BRINTLE_VERSION
#define BRINTLE_VERSION "0.0.0"
#endif

namespace brintle::host {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPrefix = "[brintle-dictate] ";

void logLine(const std::string& text) { runtime::writeStderrLine(kPrefix, text); }

bool isExecutable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

// The program given, else the one beside brintle-dictate, else one on PATH.
std::optional<std::string> findProgram(const std::string& given, const std::string& name) {
  // A program that was given is final: if it cannot be run, the result is nullopt and no other
  // place is searched.
  if (!given.empty()) return isExecutable(given) ? std::optional(given) : std::nullopt;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && isExecutable(self.parent_path() / name)) return (self.parent_path() / name).string();
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      // Empty PATH entries are skipped, not read as the current directory.
      if (!dir.empty() && isExecutable(fs::path(dir) / name)) return (fs::path(dir) / name).string();
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

// The children as processes, one per role.
class ProcessChildren : public ChildControl {
 public:
  ProcessChildren(std::string speechProgram, std::string mlxProgram)
      : speech_(std::move(speechProgram)), mlx_(std::move(mlxProgram)) {}

  bool start(ChildRole role, const std::vector<std::string>& args, std::string& error) override {
    runtime::ChildLaunch launch;
    launch.program = role == ChildRole::Serve ? mlx_ : speech_;
    launch.args = args;
    launch.ownProcessGroup = true;  // a terminal's Ctrl-C reaches the host only
    try {
      at(role) = runtime::ChildProcess::spawn(launch);
      return true;
    } catch (const runtime::ChildProcessError& e) {
      error = e.what();
      return false;
    }
  }
  void send(ChildRole role, const std::string& bytes) override {
    if (auto& c = at(role)) c->write(bytes);
  }
  void closeInput(ChildRole role) override {
    if (auto& c = at(role)) c->closeInput();
  }
  // Only sends the signal. The slot stays filled until runLoop sees the output end and reaps the
  // child.
  void kill(ChildRole role) override {
    if (auto& c = at(role)) c->sendSignal(SIGKILL);
  }

  std::unique_ptr<runtime::ChildProcess>& at(ChildRole role) { return children_[size_t(role)]; }

 private:
  std::string speech_, mlx_;
  std::array<std::unique_ptr<runtime::ChildProcess>, kChildRoleCount> children_;
};

// One brintle-dictate per user and display (the autostart entry and the
// systemd unit may both be enabled; two hosts would type every text twice):
// a lock file in the user's runtime directory. Returns the held descriptor,
// -1 when another instance holds the lock, -2 when no lock could be taken
// (the host then runs without one).
int takeInstanceLock(const std::string& display, std::string& path) {
  std::string name;
  // Characters other than letters and digits become '_', which keeps a '/' in a Wayland path out
  // of the file name: display ":0" of user 1000 gives brintle-dictate-1000-_0.lock.
  for (char ch : display) name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtimeDir && *runtimeDir ? runtimeDir : "/tmp";
  path = dir + "/brintle-dictate-" + std::to_string(getuid()) + "-" + name + ".lock";
  // O_CLOEXEC matters for the lock: a child program that inherited the descriptor would keep it
  // held after the host has ended.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -2;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  const int err = errno;
  close(fd);
  return err == EWOULDBLOCK ? -1 : -2;
}

// Whether an X server listens on this socket (a crashed server leaves the
// file behind, so the file alone does not tell). The connection is closed at
// once, before any request.
bool acceptsConnections(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: assume the session goes on
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const int err = errno;
  close(fd);
  // Only a missing file or a refusal counts as a server that is gone; another error, such as
  // EACCES, counts as alive.
  return ok || (err != ENOENT && err != ECONNREFUSED);
}

// Termination signals arrive on the signal watcher's thread and are passed
// to the loop through this pipe, one byte per signal.
int g_wake[2] = {-1, -1};

// A request from the control socket: "toggle" acts as the Shift double tap,
// "start" and "stop" only when they change something.
void onControlRequest(DictationController& controller, ControlServer& control) {
  const std::optional<std::string> word = control.accept();
  if (!word) return;
  const auto phase = controller.phase();
  // The accepted words all become the same double_tap line. "start" while listening and "stop"
  // while idle send nothing, but the caller still gets "ok".
  if (*word == "toggle" || (*word == "start" && phase == DictationController::Phase::Idle) ||
      (*word == "stop" && phase == DictationController::Phase::Listening))
    controller.onLine(ChildRole::Hotkey, R"({"type":"double_tap"})", Clock::now());
  control.answer("ok");
}

int runLoop(DictationController& controller, ProcessChildren& children, ControlServer* control) {
  controller.begin(Clock::now());
  while (!controller.finished()) {
    // poll skips a negative descriptor, so without a control socket slot 1 stays in place and
    // fds[1] keeps its meaning.
    std::vector<pollfd> fds{{g_wake[0], POLLIN, 0}, {control ? control->fd() : -1, POLLIN, 0}};
    bool reaping = false;  // a child closed its output but is not reaped yet
    for (size_t i = 0; i < kChildRoleCount; ++i) {
      auto& c = children.at(ChildRole(i));
      if (!c) continue;
      if (c->outputFd() >= 0) fds.push_back({c->outputFd(), POLLIN, 0});
      else reaping = true;
      // Asked for only while bytes wait: an idle pipe is nearly always writable, and poll would
      // return at once in a busy loop.
      if (c->hasPendingInput() && c->inputFd() >= 0) fds.push_back({c->inputFd(), POLLOUT, 0});
    }
    int timeoutMs = -1;
    if (auto deadline = controller.nextDeadline()) {
      // Rounded up so the loop does not wake just before the deadline: 0.4 ms left gives 1, where
      // truncation would give 0 and spin. A passed deadline gives 0; a far one is capped at 60 s
      // and computed afresh in the next round.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeoutMs = int(std::clamp<long long>(left, 0, 60'000));
    }
    // No descriptor here reports the exit of a child whose output has closed, so the loop looks
    // again after 20 ms at most.
    if (reaping && (timeoutMs < 0 || timeoutMs > 20)) timeoutMs = 20;
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
      logLine(std::string("poll failed: ") + std::strerror(errno));
      return 1;
    }

    if (fds[0].revents & POLLIN) {
      unsigned char b[16];
      const ssize_t n = read(g_wake[0], b, sizeof b);
      // Two signals that arrived together give two calls, so a repeated signal is not merged into
      // one. A failed read gives -1 and no call.
      for (ssize_t k = 0; k < n; ++k) controller.requestShutdown(Clock::now());
    }
    if (control && (fds[1].revents & POLLIN)) onControlRequest(controller, *control);
    for (size_t i = 0; i < kChildRoleCount; ++i) {
      const ChildRole role = ChildRole(i);
      runtime::ChildProcess* c = children.at(role).get();
      if (!c) continue;
      for (const std::string& line : c->readLines()) controller.onLine(role, line, Clock::now());
    }
    for (size_t i = 0; i < kChildRoleCount; ++i) {
      const ChildRole role = ChildRole(i);
      auto& c = children.at(role);
      if (!c) continue;
      c->flushInput();
      // The exit waits for the end of output, so the controller gets the child's last lines before
      // onExit.
      if (!c->outputEnded()) continue;
      if (auto status = c->tryWait()) {
        // Emptied before onExit: if the controller starts the same role again from there, a later
        // reset would destroy the new child.
        c.reset();
        controller.onExit(role, *status, Clock::now());
      }
    }
    controller.tick(Clock::now());
  }
  return 0;
}

}  // namespace

// Only displays on this machine have a socket path: ":0.0" and "unix:0" give /tmp/.X11-unix/X0,
// while "localhost:10.0" gives nullopt, as does a display without a colon or a number.
std::optional<std::string> localDisplaySocket(const std::string& display) {
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return "/tmp/.X11-unix/X" + number;
}

int runDictateProgram(const std::vector<std::string>& args) {
  if (!args.empty() && isControlRequest(args[0])) return sendControlRequest(args[0]);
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
      return 2;
    case ConfigOutcome::Action::Run:
      break;
  }
  const DictateConfig& config = outcome.config;

  // The session: X11 by DISPLAY, Wayland by WAYLAND_DISPLAY (the children
  // choose their display server themselves).
  const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  const bool wayland = waylandDisplay && *waylandDisplay;
  const char* display = std::getenv("DISPLAY");
  // DISPLAY wins when both are set; the Wayland name stands in only when DISPLAY is missing or
  // empty.
  if (!display || !*display) display = wayland ? waylandDisplay : nullptr;
  if (!display) {
    logLine("no desktop session: DISPLAY is not set (nor WAYLAND_DISPLAY)");
    return 1;
  }
  if (wayland)
    logLine("Wayland session: where the Shift double tap cannot be read (not in the input group), bind a key to "
            "`brintle-dictate toggle`, e.g. for sway: bindsym $mod+Shift+d exec brintle-dictate toggle");
  const auto speech = findProgram(config.speechProgram, "brintle-speech");
  // Without a model directory the empty string stands for "not needed", so !mlx means wanted but
  // not found.
  const auto mlx = config.modelDir ? findProgram(config.mlxProgram, "brintle-speech-mlx") : std::optional<std::string>("");
  if (!speech || !mlx) {
    logLine(std::string("cannot find ") + (!speech ? "brintle-speech" : "brintle-speech-mlx") +
            " (beside brintle-dictate or on PATH)");
    return 1;
  }

  std::string lockPath;
  // The descriptor is not closed in this function: the lock lasts until the process ends.
  const int lock = takeInstanceLock(display, lockPath);
  if (lock == -1) {
    logLine(std::string("already running for display ") + display + " (" + lockPath + ")");
    return 0;
  }
  if (lock == -2) logLine("cannot take the instance lock " + lockPath + "; running without it");

  // Non-blocking on both ends: the read in runLoop and the write in the handler return at once
  // instead of hanging.
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    logLine(std::string("pipe failed: ") + std::strerror(errno));
    return 1;
  }
  runtime::installTerminationHandlers([](int) {
    const unsigned char b = 1;
    ssize_t r = write(g_wake[1], &b, 1);
    (void)r;
  });

  std::optional<std::string> socket = localDisplaySocket(display);
  // A pointer comparison: true only when the fallback above chose the Wayland name. "wayland-1"
  // under /run/user/1000 then gives /run/user/1000/wayland-1; an absolute name is taken as it is.
  if (wayland && display == waylandDisplay) {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (waylandDisplay[0] == '/') socket = waylandDisplay;
    else if (runtimeDir && *runtimeDir) socket = std::string(runtimeDir) + "/" + waylandDisplay;
  }
  // With no local socket to try, the session counts as active, so a remote display is not taken
  // for a closed one.
  auto desktopActive = [socket] { return !socket || acceptsConnections(*socket); };
  logLine(std::string("starting: ") + (config.modelDir ? "model " + *config.modelDir + " (" + config.variant + ")"
                                                        : std::string("system recogniser")) +
          ", display " + display);

  // Built before the controller, which is given a reference to it, and so destroyed after it.
  ProcessChildren children(*speech, *mlx);
  DictationController controller(config, children, logLine, desktopActive);
  std::unique_ptr<ControlServer> control;
  // The control socket is optional: on failure the pointer stays null and runLoop polls without
  // it.
  if (const auto path = controlSocketPath()) {
    std::string error;
    control = ControlServer::open(*path, error);
    if (!control) logLine("no control socket: " + error);
  }
  const int status = runLoop(controller, children, control.get());
  logLine("stopped");
  return status;
}

}  // namespace brintle::host
