#include "dictate/dictate_program.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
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

#include "dictate/control_socket.h"
#include "dictate/dictate_config.h"
#include "dictate/dictation_controller.h"
#include "platform/desktop/display_server.h"
#include "platform/session/desktop_session.h"
#include "runtime/child_process.h"
#include "runtime/diagnostics.h"
#include "runtime/signal_watcher.h"
#include "runtime/unicode.h"

#ifndef BRINTLE_VERSION
#define BRINTLE_VERSION "0.0.0"
#endif

namespace brintle::dictate {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPrefix = "[brintle-dictate] ";

void logLine(const std::string& text) { runtime::writeStderrLine(kPrefix, text); }

bool isExecutable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findProgram(const std::string& given, const std::string& name) {
  if (!given.empty()) return isExecutable(given) ? std::optional(given) : std::nullopt;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && isExecutable(self.parent_path() / name)) return (self.parent_path() / name).string();
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      if (!dir.empty() && isExecutable(fs::path(dir) / name)) return (fs::path(dir) / name).string();
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

namespace {

// The children as processes, one per role. Each runs in a process group of
// its own, and `kill` ends the whole group: a child started through a
// wrapper script whose own child holds the output open still ends. A
// child's exit is seen through a pidfd, so it is reaped even while a
// leftover grandchild holds its output open. Input beyond what a pipe
// queue holds (a long text for paste) waits here and is fed as the child
// reads.
class ProcessChildren : public ChildControl {
 public:
  ProcessChildren(std::string speechProgram, std::string mlxProgram)
      : speech_(std::move(speechProgram)), mlx_(std::move(mlxProgram)) {}
  ~ProcessChildren() override {
    for (size_t i = 0; i < kChildRoleCount; ++i) release(ChildRole(i));
  }

  bool start(ChildRole role, const std::vector<std::string>& args, std::string& error) override {
    runtime::ChildLaunch launch;
    launch.program = role == ChildRole::Serve ? mlx_ : speech_;
    launch.args = args;
    launch.ownProcessGroup = true;  // a terminal's Ctrl-C reaches the host only
    try {
      release(role);
      Entry& e = entries_[size_t(role)];
      e.child = runtime::ChildProcess::spawn(launch);
      e.pidfd = int(syscall(SYS_pidfd_open, e.child->pid(), 0));
      return true;
    } catch (const runtime::ChildProcessError& e) {
      error = e.what();
      return false;
    }
  }
  void send(ChildRole role, const std::string& bytes) override {
    Entry& e = entries_[size_t(role)];
    if (!e.child || e.closeWhenFed) return;
    e.backlog += bytes;
    feed(role);
  }
  void closeInput(ChildRole role) override {
    Entry& e = entries_[size_t(role)];
    if (!e.child) return;
    e.closeWhenFed = true;
    feed(role);
  }
  void kill(ChildRole role) override {
    Entry& e = entries_[size_t(role)];
    if (e.child && !e.child->exitStatus()) ::kill(-e.child->pid(), SIGKILL);
  }

  // Moves waiting input into the child's pipe queue as it empties.
  void feed(ChildRole role) {
    Entry& e = entries_[size_t(role)];
    if (!e.child) return;
    e.child->flushInput();
    while (!e.backlog.empty() && !e.child->hasPendingInput() && e.child->inputFd() >= 0) {
      const size_t n = std::min(e.backlog.size(), runtime::ChildProcess::kMaxPendingInput / 2);
      if (!e.child->write(std::string_view(e.backlog).substr(0, n))) {
        e.backlog.clear();  // the child stopped reading
        break;
      }
      e.backlog.erase(0, n);
    }
    if (e.child->inputFd() < 0) e.backlog.clear();
    if (e.closeWhenFed && e.backlog.empty()) e.child->closeInput();
  }

  runtime::ChildProcess* at(ChildRole role) { return entries_[size_t(role)].child.get(); }
  int pidfd(ChildRole role) const { return entries_[size_t(role)].pidfd; }
  bool wantsToWrite(ChildRole role) const {
    const Entry& e = entries_[size_t(role)];
    return e.child && e.child->inputFd() >= 0 && (e.child->hasPendingInput() || !e.backlog.empty());
  }
  // The child's exit once it has ended, with what it wrote up to then; its
  // process group's leftovers are killed.
  std::optional<runtime::ExitStatus> reap(ChildRole role, std::vector<std::string>& lastLines) {
    Entry& e = entries_[size_t(role)];
    if (!e.child) return std::nullopt;
    // Without a pidfd, the exit is looked for once the output has ended.
    if (e.pidfd < 0 && !e.child->outputEnded()) return std::nullopt;
    // Peek first (the child stays a zombie, so its pid and group id are not
    // reused meanwhile); whatever it left running in its group goes before
    // the rest of the output is read, so that the output has an end.
    siginfo_t info{};
    if (waitid(P_PID, id_t(e.child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
      return std::nullopt;
    }
    ::kill(-e.child->pid(), SIGKILL);
    const std::optional<runtime::ExitStatus> status = e.child->tryWait();
    if (!status) return std::nullopt;
    for (std::string& l : e.child->readLines(runtime::ChildProcess::kMaxLineBytes * 2)) {
      lastLines.push_back(std::move(l));
    }
    release(role);
    return status;
  }
  bool anyRunning() const {
    for (const Entry& e : entries_)
      if (e.child) return true;
    return false;
  }

 private:
  struct Entry {
    std::unique_ptr<runtime::ChildProcess> child;
    int pidfd = -1;
    std::string backlog;
    bool closeWhenFed = false;
  };
  void release(ChildRole role) {
    Entry& e = entries_[size_t(role)];
    if (e.child && !e.child->exitStatus()) ::kill(-e.child->pid(), SIGKILL);
    e.child.reset();  // reaps it
    if (e.pidfd >= 0) close(e.pidfd);
    e = Entry{};
  }

  std::string speech_, mlx_;
  std::array<Entry, kChildRoleCount> entries_;
};

// One brintle-dictate per user and display (the autostart entry and the
// systemd unit may both be enabled; two hosts would type every text twice):
// a lock file in the user's runtime directory. Returns the held descriptor,
// -1 when another instance holds the lock, -2 when no lock could be taken
// (the host then runs without one).
int takeInstanceLock(const std::string& display, std::string& path) {
  std::string name;
  for (char ch : display) name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  std::string why;
  const std::optional<std::string> dir =
      privateRuntimeDir(std::getenv("XDG_RUNTIME_DIR"), "/tmp/brintle-dictate-" + std::to_string(getuid()), why);
  if (!dir) {
    path = why;
    return -2;
  }
  path = *dir + "/brintle-dictate-" + std::to_string(getuid()) + "-" + name + ".lock";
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
  if (*word == "toggle" || (*word == "start" && phase == DictationController::Phase::Idle) ||
      (*word == "stop" && phase == DictationController::Phase::Listening))
    controller.onLine(ChildRole::Hotkey, protocol::typedEvent(protocol::type::doubleTap).dump(), Clock::now());
  control.answer("ok");
}

// Watches the model directory and the configuration file while a model that
// failed to load waits for a change (inotify; nothing is watched otherwise).
class ModelWatch {
 public:
  explicit ModelWatch(const DictateConfig& c) : config_(c) {}
  ~ModelWatch() { stop(); }
  void want(bool on) {
    if (on && fd_ < 0) start();
    if (!on && fd_ >= 0) stop();
  }
  int fd() const { return fd_; }
  // Reads the pending events; true when one concerns the model or the file.
  bool changed() {
    alignas(inotify_event) char buf[8192];
    bool any = false;
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        const bool ofConfig = ev->wd == configWd_;
        if (!ofConfig || (ev->len > 0 && configName_ == ev->name)) any = true;
        at += ssize_t(sizeof(inotify_event) + ev->len);
      }
    }
    return any;
  }

 private:
  void start() {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ATTRIB |
                               IN_DELETE_SELF | IN_MOVE_SELF;
    if (config_.modelDir) inotify_add_watch(fd_, config_.modelDir->c_str(), kMask);
    if (config_.configFile) {
      const fs::path f(*config_.configFile);
      configName_ = f.filename().string();
      configWd_ = inotify_add_watch(fd_, f.parent_path().c_str(), kMask);
    }
  }
  void stop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    configWd_ = -1;
  }
  const DictateConfig& config_;
  int fd_ = -1;
  int configWd_ = -1;
  std::string configName_;
};

// At most this much of one child's output is handled per turn of the loop,
// so a child that floods its output cannot starve the others, the signals
// or the timers.
constexpr size_t kReadPerTurn = 256u << 10;

int runLoop(DictationController& controller, ProcessChildren& children, ModelWatch& watch, ControlServer* control) {
  controller.begin(Clock::now());
  while (!controller.finished()) {
    watch.want(controller.waitingForModelChange());
    std::vector<pollfd> fds{{g_wake[0], POLLIN, 0}, {control ? control->fd() : -1, POLLIN, 0}};
    if (watch.fd() >= 0) fds.push_back({watch.fd(), POLLIN, 0});
    bool reaping = false;  // a child without a pidfd closed its output but is not reaped yet
    for (size_t i = 0; i < kChildRoleCount; ++i) {
      const ChildRole role = ChildRole(i);
      runtime::ChildProcess* c = children.at(role);
      if (!c) continue;
      if (c->outputFd() >= 0) fds.push_back({c->outputFd(), POLLIN, 0});
      if (children.pidfd(role) >= 0) fds.push_back({children.pidfd(role), POLLIN, 0});
      else if (c->outputEnded()) reaping = true;
      if (children.wantsToWrite(role)) fds.push_back({c->inputFd(), POLLOUT, 0});
    }
    int timeoutMs = -1;
    if (auto deadline = controller.nextDeadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeoutMs = int(std::clamp<long long>(left, 0, 60'000));
    }
    if (reaping && (timeoutMs < 0 || timeoutMs > 20)) timeoutMs = 20;
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
      logLine(std::string("poll failed: ") + std::strerror(errno));
      return 1;
    }

    if (fds[0].revents & POLLIN) {
      unsigned char b[16];
      const ssize_t n = read(g_wake[0], b, sizeof b);
      for (ssize_t k = 0; k < n; ++k) controller.requestShutdown(Clock::now());
    }
    if (watch.fd() >= 0 && watch.changed()) controller.onModelSourcesChanged(Clock::now());
    if (control && (fds[1].revents & POLLIN)) onControlRequest(controller, *control);
    for (size_t i = 0; i < kChildRoleCount; ++i) {
      const ChildRole role = ChildRole(i);
      runtime::ChildProcess* c = children.at(role);
      if (!c) continue;
      for (const std::string& line : c->readLines(kReadPerTurn)) controller.onLine(role, line, Clock::now());
    }
    for (size_t i = 0; i < kChildRoleCount; ++i) {
      const ChildRole role = ChildRole(i);
      if (!children.at(role)) continue;
      children.feed(role);
      std::vector<std::string> last;
      if (auto status = children.reap(role, last)) {
        for (const std::string& line : last) controller.onLine(role, line, Clock::now());
        controller.onExit(role, *status, Clock::now());
      }
    }
    controller.tick(Clock::now());
  }
  return 0;
}

// Where the host remembers that it has shown the first-start hint.
std::optional<std::string> stateFilePath() {
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') {
    return std::string(s) + "/brintle-dictate/hint-shown";
  }
  if (const char* h = std::getenv("HOME"); h && *h == '/') {
    return std::string(h) + "/.local/state/brintle-dictate/hint-shown";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> privateRuntimeDir(const char* xdgRuntimeDir, const std::string& fallback,
                                             std::string& why) {
  const uid_t uid = getuid();
  auto ours = [&](const std::string& dir, bool mustBePrivate) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
    return !mustBePrivate || (st.st_mode & 077) == 0;
  };
  if (xdgRuntimeDir && *xdgRuntimeDir == '/' && ours(xdgRuntimeDir, false)) return std::string(xdgRuntimeDir);
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    why = fallback + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!ours(fallback, true)) {
    why = fallback + " is not a private folder of this user";
    return std::nullopt;
  }
  return fallback;
}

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

  ProcessChildren children(*speech, *mlx);
  // The focus check reads X11's focus; on a Wayland session it is not
  // done (typing goes to whichever window has the focus, as before).
  const auto desktop =
      platform::openDesktopSession(x11 && !wayland ? display : std::string(), stateFilePath(), wayland);
  desktop->setNotifier(notifier.get());
  ModelWatch watch(config);
  DictationController controller(config, children, *desktop, logLine, desktopActive);
  controller.setWaylandSession(wayland);
  std::unique_ptr<ControlServer> control;
  if (const auto path = controlSocketPath()) {
    std::string error;
    control = ControlServer::open(*path, error);
    if (!control) logLine("no control socket: " + error);
  }
  const int status = runLoop(controller, children, watch, control.get());
  logLine("stopped");
  return status;
}

}  // namespace brintle::dictate
