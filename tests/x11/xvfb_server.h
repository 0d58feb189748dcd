// XvfbServer: a private X server for one test. Xvfb picks a free display
// itself (-displayfd), so tests running in parallel never collide; the test
// process's DISPLAY is pointed at it, so programs started as children use it.
// The server dies with the test process (parent-death signal) and is stopped
// by the destructor.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "../support/eventually.h"
#include "../support/server_process.h"

namespace brintle::testing {

class XvfbServer {
 public:
  explicit XvfbServer(const std::string& geometry = "1280x800x24") {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      close(p[0]);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      const std::string fd = std::to_string(p[1]);
      // -br: black root window, so everything drawn on it stands out.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-br", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    std::string number;
    char c;
    // Xvfb writes the display number once it accepts connections.
    while (read(p[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(p[0]);
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~XvfbServer() { stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }

  // Kills the server at once, as a crash would.
  void kill() { killServerProcess(pid_); }
  void stop() { stopServerProcess(pid_, std::chrono::seconds(5)); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Runs xdotool with these arguments against the current DISPLAY; its exit status.
inline int xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); }

}  // namespace brintle::testing
