// SwayServer: a private headless sway compositor for one test. Sway refuses
// to run as root, so when the test runs as root the compositor runs as the
// unprivileged user "brintle-test" (created on first use) with a runtime
// folder of its own; root may still connect to its socket. The test process's
// WAYLAND_DISPLAY (an absolute socket path) and SWAYSOCK point at it, so
// programs started as children use it. The compositor dies with the test
// process (parent-death signal) and is stopped by the destructor.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace brintle::testing {

template <class F>
bool waitUntil(F condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class SwayServer {
 public:
  // `extraConfig`: lines appended to the compositor's configuration.
  explicit SwayServer(const std::string& extraConfig = "") {
    char tmpl[] = "/tmp/brintle-sway-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    runDir_ = dir_ + "/run";
    mkdir(runDir_.c_str(), 0700);
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (geteuid() == 0) {
      if (!getpwnam("brintle-test") &&
          std::system("useradd --system --no-create-home --shell /usr/sbin/nologin brintle-test") != 0)
        throw std::runtime_error("cannot create the user brintle-test");
      const passwd* pw = getpwnam("brintle-test");
      if (!pw) throw std::runtime_error("no user brintle-test");
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      if (chown(runDir_.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed");
    }
    const std::string config = dir_ + "/config";
    {
      std::ofstream c(config);
      c << "output * bg #000000 solid_color\n"
        << "output * resolution 1280x720\n"
        << "default_border none\n"
        << "focus_follows_mouse no\n"
        << extraConfig << "\n";
    }
    chmod(config.c_str(), 0644);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int log = open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(log, 1);
      dup2(log, 2);
      if (geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
      }
      clearenv();
      setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
      setenv("HOME", dir_.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", runDir_.c_str(), 1);
      setenv("WLR_BACKENDS", "headless", 1);
      setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
      setenv("WLR_RENDERER", "pixman", 1);
      setenv("WLR_HEADLESS_OUTPUTS", "1", 1);
      execlp("sway", "sway", "-c", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Sway makes its IPC socket after the Wayland socket, once configured.
    if (!waitUntil([&] { return !socketNamed("wayland-").empty() && !socketNamed("sway-ipc").empty(); })) {
      stop();
      throw std::runtime_error("sway did not start: " + log());
    }
    wayland_ = runDir_ + "/" + socketNamed("wayland-");
    ipc_ = runDir_ + "/" + socketNamed("sway-ipc");
    // Answered only once sway's event loop runs (a SIGTERM before that is
    // lost: it ends a loop that has not begun).
    if (wl_display* d = wl_display_connect(wayland_.c_str())) {
      wl_display_roundtrip(d);
      wl_display_disconnect(d);
    }
    setenv("WAYLAND_DISPLAY", wayland_.c_str(), 1);
    setenv("SWAYSOCK", ipc_.c_str(), 1);
    unsetenv("DISPLAY");
  }
  ~SwayServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SwayServer(const SwayServer&) = delete;
  SwayServer& operator=(const SwayServer&) = delete;

  const std::string& socket() const { return wayland_; }
  // Sends a signal to the compositor (SIGSTOP and SIGCONT stall and resume
  // it, SIGKILL ends it at once).
  void signal(int signo) { if (pid_ > 0) ::kill(pid_, signo); }
  const std::string& dir() const { return dir_; }
  std::string log() const {
    std::ifstream f(dir_ + "/log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::string socketNamed(const std::string& prefix) const {
    DIR* d = opendir(runDir_.c_str());
    if (!d) return {};
    std::string found;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind(prefix, 0) == 0 && name.find(".lock") == std::string::npos) found = name;
    }
    closedir(d);
    return found;
  }
  // SIGTERM, then SIGKILL when sway has not ended within 10 s: a SIGTERM
  // that arrives while sway is still starting can be lost (it ends the
  // event loop before the loop has begun).
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a stalled compositor must go on to see the SIGTERM
    int status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string dir_, runDir_, wayland_, ipc_;
};

}  // namespace brintle::testing
