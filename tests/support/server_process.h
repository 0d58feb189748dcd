// Ending a server that a test started as its child process: at once with
// SIGKILL (as a crash would), or in order with SIGTERM and, if it has not
// exited within the grace time, SIGKILL. Both reap the child and set the pid
// to -1; a pid of -1 or less is left alone. Header-only.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace brintle::testing {

inline void killServerProcess(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

inline void stopServerProcess(pid_t& pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  killServerProcess(pid);
}

}  // namespace brintle::testing
