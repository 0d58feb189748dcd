#include "platform/session/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/session/wayland_focus.h"
#include "platform/session/x11_focus.h"
#include "runtime/child_process.h"

namespace brintle::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Whether something accepts connections on this Unix socket.
bool socketAccepts(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return false;
  }
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The desktop as the controller sees it.
class DesktopSession : public DesktopSessionServices {
 public:
  DesktopSession(std::string display, std::optional<std::string> stateFile, bool wayland)
      : display_(std::move(display)), stateFile_(std::move(stateFile)), wayland_(wayland) {
    // Watched from the start, so the windows are known by the first stop.
    if (wayland_) waylandFocus_ = std::make_unique<WaylandFocus>();
  }

  std::optional<std::string> focusedWindow() override {
    if (waylandFocus_) return waylandFocus_->token();
    if (display_.empty()) return std::nullopt;
    return x11FocusToken(display_);
  }
  std::optional<FocusedWindow> focusedWindowWithClass() override {
    if (waylandFocus_) {
      // The same token as focusedWindow(); the application id stands for
      // the class (a terminal is told by it alike).
      std::optional<std::string> token = waylandFocus_->token();
      if (!token) return std::nullopt;
      return FocusedWindow{*token, waylandFocus_->appId(), waylandFocus_->appId()};
    }
    if (display_.empty()) return std::nullopt;
    return x11FocusedWindow(display_);
  }

  // xclip (X11) and wl-copy (Wayland) take the text on their standard
  // input and keep serving it from a process of their own after they
  // return, so the text stays on the clipboard after we exit.
  bool copyToClipboard(const std::string& text, std::string& error) override {
    if (wayland_) {
      return runCopier("wl-copy", {}, {}, "wl-clipboard", text, error) &&
             runCopier("wl-copy", {"--primary"}, {}, "wl-clipboard", text, error);
    }
    for (const char* selection : {"clipboard", "primary"}) {
      if (!runCopier("xclip", {"-selection", selection, "-i"}, {{"DISPLAY", display_}}, "xclip", text, error))
        return false;
    }
    return true;
  }

  void notify(const std::string& title, const std::string& body) override {
    if (notifier_) notifier_->notify(title, body);
  }

  bool audioServerRunning() override {
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server) {
      const std::string s(server);
      if (s.rfind("unix:", 0) == 0) return socketAccepts(s.substr(5));
      return true;  // a network server: cannot tell cheaply
    }
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir = runtimeDir && *runtimeDir ? runtimeDir : "/run/user/" + std::to_string(getuid());
    return socketAccepts(dir + "/pulse/native");
  }

  bool firstStart() override {
    if (!stateFile_) return true;
    struct stat st {};
    if (lstat(stateFile_->c_str(), &st) == 0) return false;
    std::error_code ec;
    fs::create_directories(fs::path(*stateFile_).parent_path(), ec);
    const int fd = open(stateFile_->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) close(fd);
    return true;
  }

  void setNotifier(DesktopNotifier* n) override { notifier_ = n; }

 private:
  // Runs one copying program with the text on its standard input (never on
  // its command line) and waits, within a limit, only for the program
  // itself: the process it leaves behind to serve the selection is not
  // waited for.
  bool runCopier(const std::string& program, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> environment, const std::string& package,
                 const std::string& text, std::string& error) {
    runtime::ChildLaunch launch;
    launch.program = program;
    launch.args = std::move(args);
    launch.environment = std::move(environment);
    launch.errorOutput = runtime::ChildLaunch::ErrorOutput::Discard;
    launch.ownProcessGroup = true;
    std::unique_ptr<runtime::ChildProcess> c;
    try {
      c = runtime::ChildProcess::spawn(launch);
    } catch (const runtime::ChildProcessError& e) {
      error = std::string(e.what()) + " (install " + package + ")";
      return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (size_t at = 0; at < text.size() || c->hasPendingInput();) {
      if (!c->hasPendingInput()) {
        const size_t n = std::min(text.size() - at, runtime::ChildProcess::kMaxPendingInput / 2);
        if (!c->write(std::string_view(text).substr(at, n))) break;
        at += n;
        continue;
      }
      if (c->inputFd() < 0 || Clock::now() > deadline) break;
      pollfd p{c->inputFd(), POLLOUT, 0};
      poll(&p, 1, 100);
      c->flushInput();
    }
    c->closeInput();
    // It returns once it has the text and serves the selection on.
    const auto status = c->waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - Clock::now(), Clock::duration(std::chrono::milliseconds(500)))));
    if (!status) {
      ::kill(-c->pid(), SIGKILL);
      error = program + " did not take the text in time";
      return false;
    }
    if (!status->success()) {
      error = program + " failed (" + status->describe() + ")";
      return false;
    }
    return true;
  }

  std::string display_;
  std::optional<std::string> stateFile_;
  bool wayland_;
  std::unique_ptr<WaylandFocus> waylandFocus_;
  DesktopNotifier* notifier_ = nullptr;
};


}  // namespace

std::unique_ptr<DesktopSessionServices> openDesktopSession(std::string x11Display, std::optional<std::string> stateFile,
                                                           bool wayland) {
  return std::make_unique<DesktopSession>(std::move(x11Display), std::move(stateFile), wayland);
}

bool sessionBusAvailable() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  return runtimeDir && *runtimeDir && socketAccepts(std::string(runtimeDir) + "/bus");
}

}  // namespace brintle::platform
